#pragma once
// RatioReporter: the console output of Google Benchmark, and after the last run a table that sets
// each figure beside its limit measured in the same run. A loaded or slower machine moves both
// alike, so the ratio, not the absolute figure, is what to compare across machines.
//
//   RatioReporter reporter;
//   reporter.Compare({"codec, 1 KB orders", "Codec/1KB", "MemchrFloor/1KB", RatioReporter::rate, 0.25});
//   benchmark::RunSpecifiedBenchmarks(&reporter);
//
// With --benchmark_repetitions the median of the repetitions is used.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  enum Measure {
    rate,  // items per second; ratio = figure / limit, the goal is a lower bound
    time   // processor seconds per iteration (like the rates, steady on a loaded machine, where wall
           // time also counts the waits for a core); ratio = figure / limit, the goal is an upper bound
  };
  struct Comparison {
    std::string title;
    std::string figure;  // benchmark names as printed
    std::string limit;
    Measure measure;
    double goal;  // 0: no goal
  };

  // Colours only on a terminal, so that piped output can be read by scripts.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void Compare(Comparison theComparison) { itsComparisons.push_back(std::move(theComparison)); }

  void ReportRuns(const std::vector<Run>& theRuns) override {
    ConsoleReporter::ReportRuns(theRuns);
    for (const Run& run : theRuns) {
      if (run.error_occurred) continue;
      std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name != "median") continue;
      } else if (itsFigures.count(name) && itsFigures[name].fromMedian) {
        continue;
      }
      Figure& f = itsFigures[name];
      f.fromMedian = run.run_type == Run::RT_Aggregate;
      const auto items = run.counters.find("items_per_second");
      f.rate = items == run.counters.end() ? 0.0 : double(items->second);
      f.seconds = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    if (itsComparisons.empty()) return;
    std::printf("\n%-40s %14s %14s %8s %8s\n", "figure against its limit (same run)", "figure", "limit", "ratio",
                "goal");
    for (const Comparison& c : itsComparisons) {
      const auto figure = itsFigures.find(c.figure);
      const auto limit = itsFigures.find(c.limit);
      if (figure == itsFigures.end() || limit == itsFigures.end()) {
        std::printf("%-40s %14s\n", c.title.c_str(), "(not run)");
        continue;
      }
      const double a = c.measure == rate ? figure->second.rate : figure->second.seconds * 1e6;
      const double b = c.measure == rate ? limit->second.rate : limit->second.seconds * 1e6;
      const double ratio = b > 0 ? a / b : 0.0;
      const char* unit = c.measure == rate ? "/s" : "us";
      std::string goal = "-";
      if (c.goal > 0) {
        const bool met = c.measure == rate ? ratio >= c.goal : ratio <= c.goal;
        char text[32];
        std::snprintf(text, sizeof text, "%s%.2f %s", c.measure == rate ? ">=" : "<=", c.goal, met ? "met" : "MISSED");
        goal = text;
      }
      std::printf("%-40s %12.1f%s %12.1f%s %8.3f  %s\n", c.title.c_str(), a, unit, b, unit, ratio, goal.c_str());
    }
    std::fflush(stdout);
  }

 private:
  struct Figure {
    double rate = 0;
    double seconds = 0;
    bool fromMedian = false;
  };
  std::vector<Comparison> itsComparisons;
  std::map<std::string, Figure> itsFigures;
};
