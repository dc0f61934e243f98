#pragma once

// Shared by the benchmark programs that print a summary of their own after Google Benchmark's
// table: the summary is for the console, so it is left out when another format is asked for.

#include <benchmark/benchmark.h>

#include <string>

namespace quillbench {

// True when the command line asks for an output format other than the console's. Call it
// before benchmark::Initialize, which removes the flags it knows from the command line.
inline bool OtherFormatRequested(int argc, char** argv) {
  const std::string prefix = "--benchmark_format=";
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.compare(0, prefix.size(), prefix) == 0 && argument != prefix + "console") {
      return true;
    }
  }
  return false;
}

// True for the runs a summary counts: every successful run without repetitions; with
// repetitions only their median, which Google Benchmark reports after them.
inline bool CountsForSummary(const benchmark::BenchmarkReporter::Run& run) {
  using Run = benchmark::BenchmarkReporter::Run;
  if (run.error_occurred) return false;
  return run.run_type != Run::RT_Aggregate || run.aggregate_name == "median";
}

}  // namespace quillbench
