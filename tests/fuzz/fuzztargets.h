#pragma once
// Fuzz targets: each takes arbitrary bytes, runs one component and checks an invariant of it, not
// only that nothing crashed. libFuzzer drives them (tools/fuzz-run); the ordinary test run replays
// the seeds and every input that once failed (tests/fuzz/regressions/<target>/).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                          \
  do {                                                                                 \
    if (!(condition)) {                                                                \
      std::fprintf(stderr, "fuzz invariant failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

struct FuzzTarget {
  const char* name;
  int (*run)(const uint8_t* theData, std::size_t theSize);
};

int FuzzMessage(const uint8_t* theData, std::size_t theSize);
int FuzzFramer(const uint8_t* theData, std::size_t theSize);
int FuzzEscape(const uint8_t* theData, std::size_t theSize);
int FuzzIni(const uint8_t* theData, std::size_t theSize);
int FuzzOrder(const uint8_t* theData, std::size_t theSize);
int FuzzAppRequest(const uint8_t* theData, std::size_t theSize);
int FuzzOutbound(const uint8_t* theData, std::size_t theSize);

// Every target, for the replay test and the fuzz driver.
extern const FuzzTarget kFuzzTargets[];
extern const std::size_t kFuzzTargetCount;
