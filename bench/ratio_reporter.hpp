// Runs the registered benchmarks and prints, after the usual table, the ratio
// of each pair's times ("ours / plain"), so one run answers "within 2x?".
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios(const std::vector<std::pair<std::string, std::string>>& pairs) const {
    for (const auto& [ours, plain] : pairs) {
      auto a = times_.find(ours), b = times_.find(plain);
      if (a == times_.end() || b == times_.end() || b->second == 0) continue;
      std::printf("%s / %s = %.2f\n", ours.c_str(), plain.c_str(), a->second / b->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

inline int run_with_ratios(int argc, char** argv,
                           const std::vector<std::pair<std::string, std::string>>& pairs) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios(pairs);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
