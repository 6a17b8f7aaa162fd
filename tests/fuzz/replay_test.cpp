// Replays every seed and every input that once broke a target, so a fixed fault stays fixed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzztargets.h"

namespace fs = std::filesystem;

// Collects the regular files under tests/fuzz/seeds/<target> and tests/fuzz/regressions/<target>
// below ORVANE_SOURCE_DIR. A kind without a directory is skipped, so a target with neither gets an
// empty list and its test passes without running anything.
static std::vector<fs::path> inputsOf(const std::string& theTarget) {
  std::vector<fs::path> files;
  for (const char* kind : {"seeds", "regressions"}) {
    const fs::path dir = fs::path(ORVANE_SOURCE_DIR) / "tests/fuzz" / kind / theTarget;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

class FuzzReplay : public ::testing::TestWithParam<FuzzTarget> {};

TEST_P(FuzzReplay, SeedsAndRegressionsHoldTheInvariant) {
  const auto files = inputsOf(GetParam().name);
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    std::ifstream in(file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The return value is ignored: a broken invariant fails through FUZZ_CHECK, which prints the
    // condition and aborts the whole test binary rather than raising a gtest failure.
    GetParam().run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
}

// One test per entry of kFuzzTargets, named by its name field, so each name must be unique and
// usable as a gtest name.
INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(kFuzzTargets, kFuzzTargets + kFuzzTargetCount),
                         [](const auto& info) { return std::string(info.param.name); });
