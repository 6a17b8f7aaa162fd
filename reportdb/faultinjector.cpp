#include "reportdb/faultinjector.h"

void FaultInjector::arm(unsigned long theNth, Fault theFault, unsigned long theCount) noexcept {
  iFirst.store(~0UL, std::memory_order_relaxed);  // inert while the rest changes
  const unsigned long first = statements() + (theNth == 0 ? 1 : theNth);
  iFault.store(theFault, std::memory_order_relaxed);
  iLast.store(theCount == 0 ? ~0UL : first + theCount - 1, std::memory_order_relaxed);
  iFired.store(false, std::memory_order_relaxed);
  iFirst.store(theFault == Fault::none ? ~0UL : first, std::memory_order_relaxed);
}

void FaultInjector::disarm() noexcept {
  iFirst.store(~0UL, std::memory_order_relaxed);
  iFault.store(Fault::none, std::memory_order_relaxed);
}

FaultInjector::Fault FaultInjector::slowPath(unsigned long theStatement) noexcept {
  if (theStatement > iLast.load(std::memory_order_relaxed)) {
    disarm();
    return Fault::none;
  }
  const Fault fault = iFault.load(std::memory_order_relaxed);
  if (fault != Fault::none) iFired.store(true, std::memory_order_relaxed);
  return fault;
}
