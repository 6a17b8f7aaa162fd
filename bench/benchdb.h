#pragma once
// A fresh database for one benchmark, or the benchmark skipped with the reason (PostgreSQL cases
// need ORVANE_TEST_PG: run them under tools/with-postgres).

#include <benchmark/benchmark.h>

#include <exception>
#include <memory>

#include "support/testdb.h"

inline std::unique_ptr<TestDb> openBenchDb(benchmark::State& theState, TestDb::Engine theEngine,
                                           bool theMakeDefault = true) {
  try {
    return std::make_unique<TestDb>(theEngine, theMakeDefault);
  } catch (const std::exception& e) {
    theState.SkipWithError(e.what());
    return nullptr;
  }
}
