// Benchmark entry point. Every benchmark that names an anchor in its label
// ("vs <anchor name>", optionally "per <records>") is also printed as a ratio to that
// anchor's time from the same run, which keeps the figures comparable on a noisy machine.
// With repetitions, each figure is the best repetition: other load only ever adds time.
// Last comes the table of performance targets, per record in X25519 units.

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
      const auto [it, first] =
          measured_.try_emplace(run.benchmark_name(), Measured{seconds, run.report_label});
      if (first) {
        order_.push_back(run.benchmark_name());
      } else if (seconds < it->second.seconds_per_iteration) {
        it->second.seconds_per_iteration = seconds;
      }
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
    print_targets();
  }

 private:
  // Per record (the protocol benchmarks run 10^4 records), one thread.
  void print_targets() {
    static constexpr struct {
      const char* name;
      double records;
      double target;
    } kTargets[] = {
        {"group/mul_point", 1, 0.6},
        {"group/mul_base", 1, 0.25},
        {"protocol/decrypt/10000", 1e4, 0.7},
        {"protocol/finish/10000", 1e4, 1.0},
        {"protocol/combine/10000", 1e4, 0.9},
        {"protocol/randomize/10000", 1e4, 2.4},
        {"protocol/initiate_queries/10000", 1e4, 2.2},
        {"protocol/build_okvs/10000", 1e4, 1.8},
    };
    const auto x25519 = measured_.find("sodium/scalarmult_curve25519");
    if (x25519 == measured_.end()) {
      return;
    }
    std::printf("\ntargets, per record in X25519 units (X25519 = %.1f us)\n",
                x25519->second.seconds_per_iteration * 1e6);
    std::printf("%-44s %10s %10s  %s\n", "measure", "units", "target", "met");
    for (const auto& t : kTargets) {
      const auto found = measured_.find(t.name);
      if (found == measured_.end()) {
        continue;
      }
      const double units =
          found->second.seconds_per_iteration / t.records / x25519->second.seconds_per_iteration;
      std::printf("%-44s %10.3f %10.2f  %s\n", t.name, units, t.target,
                  units <= t.target ? "yes" : "NO");
    }
    // What one operation costs beyond another, per record: the masks on top of decrypt.
    static constexpr struct {
      const char* name;
      const char* base;
      const char* shown;
      double records;
      double target;
    } kAdded[] = {
        {"protocol/decrypt_masked/10000", "protocol/decrypt/10000",
         "masks (decrypt_masked - decrypt)", 1e4, 0.15},
    };
    for (const auto& t : kAdded) {
      const auto found = measured_.find(t.name);
      const auto base = measured_.find(t.base);
      if (found == measured_.end() || base == measured_.end()) {
        continue;
      }
      const double units =
          (found->second.seconds_per_iteration - base->second.seconds_per_iteration) / t.records /
          x25519->second.seconds_per_iteration;
      std::printf("%-44s %10.3f %10.2f  %s\n", t.shown, units, t.target,
                  units <= t.target ? "yes" : "NO");
    }
  }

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
