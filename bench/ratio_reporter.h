// After Google Benchmark's table, prints each measured operation against its floor (measured in
// the same run), with its target when it has one. The body of a benchmark program's main.
// Unless the command line says otherwise, every benchmark runs 20 repetitions interleaved in
// random order with the others, and the ratios compare medians.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/linux/allocator.h"

namespace bench {

struct Ratio {
  std::string what;
  std::string floor;
  double target = 0;  // 0: shown for information
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median")
        seconds_[run.run_name.function_name] = run.GetAdjustedRealTime() * seconds_per(run.time_unit);
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    for (const auto& r : ratios_) {
      auto what = seconds_.find(r.what);
      auto floor = seconds_.find(r.floor);
      if (what == seconds_.end() || floor == seconds_.end()) continue;
      double ratio = what->second / floor->second;
      std::printf("%s: %.0f ns vs %s %.0f ns: ratio %.2fx", r.what.c_str(), what->second * 1e9, r.floor.c_str(),
                  floor->second * 1e9, ratio);
      if (r.target > 0) std::printf(" (target %.2fx%s)", r.target, ratio <= r.target ? "" : ", ABOVE TARGET");
      std::printf("\n");
      table_row(r, what->second, floor->second, ratio);
    }
  }

 private:
  // A row of the table `make bench` ends with (path, measured, floor, ratio, target, verdict), in
  // the file MARLUNE_BENCH_TABLE names.
  static void table_row(const Ratio& r, double what, double floor, double ratio) {
    const char* path = std::getenv("MARLUNE_BENCH_TABLE");
    if (!path || !*path) return;
    std::FILE* file = std::fopen(path, "a");
    if (!file) return;
    char target[32] = "shown for information";
    if (r.target > 0) std::snprintf(target, sizeof target, "≤ %.2f×", r.target);
    std::fprintf(file, "%s\t%.0f ns\t%.0f ns (%s)\t%.2f×\t%s\t%s\n", r.what.c_str(), what * 1e9, floor * 1e9, r.floor.c_str(),
                 ratio, target, r.target <= 0 || ratio <= r.target ? "OK" : "OVER");
    std::fclose(file);
  }

  static double seconds_per(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond: return 1e-9;
      case benchmark::kMicrosecond: return 1e-6;
      case benchmark::kMillisecond: return 1e-3;
      default: return 1.0;
    }
  }

  std::vector<Ratio> ratios_;
  std::map<std::string, double> seconds_;
};

inline int run_with_ratios(int argc, char** argv, std::vector<Ratio> ratios) {
  // The allocator as the application processes set it, for the command paths and their floors.
  platform::keep_large_buffers_mapped();
  std::vector<std::string> flags = {"--benchmark_repetitions=20", "--benchmark_enable_random_interleaving=true",
                                    "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.05"};
  std::vector<char*> args(argv, argv + argc);
  for (auto& flag : flags) {
    const std::string name = flag.substr(0, flag.find('=') + 1);
    bool given = false;
    for (int i = 1; i < argc; ++i) given = given || std::string(argv[i]).starts_with(name);
    if (!given) args.insert(args.begin() + 1, flag.data());
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter(std::move(ratios));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
