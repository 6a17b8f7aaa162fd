#pragma once
// Test helper: a test run once per database engine, each with a fresh database made the default.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/testdb.h"

class EngineTest : public ::testing::TestWithParam<TestDb::Engine> {
 protected:
  void SetUp() override { db = std::make_unique<TestDb>(GetParam()); }
  void TearDown() override { db.reset(); }
  std::unique_ptr<TestDb> db;
};

// Names the instances of an engine-parameterised test after their engine.
inline std::string engineName(const ::testing::TestParamInfo<TestDb::Engine>& theInfo) {
  return TestDb::name(theInfo.param);
}
