#pragma once
// FaultInjector: for tests only. Makes a chosen database statement fail, so a test can walk a
// piece of work through a failure at every statement it runs. Inert unless a test arms it: each
// statement then costs one counter increment and one comparison.
//
// A statement is every call that reaches an engine: DBEngine::run and DBEngine::execScript,
// BEGIN, COMMIT and ROLLBACK included (the schema script at connect is one statement). The
// injected statement is not run; instead
//   error           it fails as a database error would (on PostgreSQL the server raises the
//                   error, so an open transaction is aborted there as by a real one);
//   dropConnection  PostgreSQL: the server ends the session first (pg_terminate_backend of the
//                   connection's own backend), so the statement fails with the connection lost
//                   and an open transaction is gone; SQLite has no connection to lose, so it
//                   fails as `error` does.
//
//   const unsigned long before = FaultInjector::statements();
//   ... the work, unarmed ...
//   const unsigned long total = FaultInjector::statements() - before;   // N runs 1..total
//   FaultInjector::arm(n, FaultInjector::Fault::error);   // the nth statement from now fails
//   ... the work again ...
//   bool hit = FaultInjector::fired();
//   FaultInjector::disarm();
//
// Single process; the counter and the setting are atomics so an agent thread may run the work
// while the test thread arms and reads.

#include <atomic>
#include <cstdint>

class FaultInjector {
 public:
  enum class Fault : uint8_t { none, error, dropConnection };

  // The theNth statement from now (1: the next one) gets theFault, and so do the theCount - 1
  // statements after it (theCount 0: every statement from then on, until disarm()). Clears fired().
  static void arm(unsigned long theNth, Fault theFault, unsigned long theCount = 1) noexcept;
  static void disarm() noexcept;
  // Whether an armed fault has been injected since the last arm().
  static bool fired() noexcept { return iFired.load(std::memory_order_relaxed); }
  // Statements run since the process started (injected ones included); tests take differences.
  static unsigned long statements() noexcept { return iStatements.load(std::memory_order_relaxed); }

  // For the engines: counts one statement and tells which fault, if any, to inject into it.
  static Fault next() noexcept {
    const unsigned long n = iStatements.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n < iFirst.load(std::memory_order_relaxed)) return Fault::none;  // unarmed: iFirst is the maximum
    return slowPath(n);
  }

  // The message of an injected error, so a test can tell it in a log.
  static constexpr const char* kErrorText = "injected fault";

 private:
  static Fault slowPath(unsigned long theStatement) noexcept;

  static inline std::atomic<unsigned long> iStatements{0};
  static inline std::atomic<unsigned long> iFirst{~0UL};  // first statement to fail
  static inline std::atomic<unsigned long> iLast{0};      // last statement to fail (inclusive)
  static inline std::atomic<Fault> iFault{Fault::none};
  static inline std::atomic<bool> iFired{false};
};
