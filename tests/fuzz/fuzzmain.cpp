// libFuzzer entry: the target is chosen at build time (ORVANE_FUZZ_TARGET).
#include <cstring>

#include "fuzz/fuzztargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* theData, std::size_t theSize) {
  return ORVANE_FUZZ_TARGET(theData, theSize);
}
