// Benchmark entry point. Every benchmark that names an anchor in its label
// ("vs <anchor name>", optionally "per <records>") is also printed as a ratio to that
// anchor's time from the same run, which keeps the figures comparable on a noisy machine.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Measured {
  double seconds_per_iteration = 0;
  std::string label;
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) {
        continue;
      }
      double seconds = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      measured_[run.benchmark_name()] = {seconds, run.report_label};
      order_.push_back(run.benchmark_name());
    }
  }

  void Finalize() override {
    benchmark::ConsoleReporter::Finalize();
    std::printf("\n%-44s %14s  %-40s %8s\n", "benchmark", "us per item", "anchor", "ratio");
    for (const std::string& name : order_) {
      const Measured& m = measured_[name];
      std::istringstream words(m.label);
      std::string word, anchor;
      double per = 1;
      while (words >> word) {
        if (word == "vs") {
          words >> anchor;
        } else if (word == "per") {
          words >> per;
        }
      }
      double item = m.seconds_per_iteration / per;
      auto found = measured_.find(anchor);
      if (anchor.empty() || found == measured_.end()) {
        std::printf("%-44s %14.3f\n", name.c_str(), item * 1e6);
        continue;
      }
      std::printf("%-44s %14.3f  %-40s %8.3f\n", name.c_str(), item * 1e6, anchor.c_str(),
                  item / found->second.seconds_per_iteration);
    }
  }

 private:
  std::map<std::string, Measured> measured_;
  std::vector<std::string> order_;
};

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) {
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
