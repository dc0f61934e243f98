/*
 * Turns pairs of option and value into a BenchArguments, starting from the struct's defaults.
 * Problems found on the way go to Usage, which does not return, so code after a check can rely on
 * it having passed. The spec is checked last, once the loop has seen all the options.
 */
#include "BenchArguments.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quillbench {

namespace {

[[noreturn]] void Usage(const char* program, const char* problem) {
  std::fprintf(stderr,
               "%s: %s\n"
               "usage: %s (--connect SPEC | --listen SPEC) [--sessions N] [--inflight K]\n"
               "       [--seconds S] [--warmup W] [--payload BYTES] [--api sync|callback]\n"
               "       [--threads N]\n"
               "SPEC: unix:PATH or tcp:HOST:PORT\n",
               program, problem, program);
  std::exit(2);
}

// Accepts the text only when strtod consumes all of it, so "5x" and an empty string fail, and when
// the value is at least `least`, which may be 0.
double PositiveNumber(const char* program, const char* option, const char* text, double least) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  // Written as !(value >= least) because strtod accepts "nan" and comparing NaN this way is false;
  // value < least would let it through.
  if (end == text || *end != '\0' || !(value >= least)) {
    Usage(program, (std::string("bad value for ") + option + ": " + text).c_str());
  }
  return value;
}

}  // namespace

BenchArguments ParseBenchArguments(int argc, char** argv, bool listen) {
  const char* program = argv[0];
  const char* specOption = listen ? "--listen" : "--connect";
  BenchArguments arguments;
  arguments.mListen = listen;
  for (int at = 1; at < argc; ++at) {
    const char* option = argv[at];
    // Each option takes a value, so this test comes before the name is looked at.
    if (at + 1 >= argc) Usage(program, (std::string("missing value for ") + option).c_str());
    const char* value = argv[++at];
    // Only the option for the caller's side matches; the other one ends up as an unknown option.
    if (std::strcmp(option, specOption) == 0) {
      arguments.mSpec = value;
    } else if (std::strcmp(option, "--sessions") == 0) {
      // The cast drops a fraction: 2.7 gives 2 sessions.
      arguments.mSessions = static_cast<int>(PositiveNumber(program, option, value, 1));
    } else if (std::strcmp(option, "--inflight") == 0) {
      arguments.mInFlight = static_cast<int>(PositiveNumber(program, option, value, 1));
    } else if (std::strcmp(option, "--seconds") == 0) {
      arguments.mSeconds = PositiveNumber(program, option, value, 0.001);
    } else if (std::strcmp(option, "--warmup") == 0) {
      arguments.mWarmupSeconds = PositiveNumber(program, option, value, 0);
    } else if (std::strcmp(option, "--payload") == 0) {
      arguments.mPayloadBytes = static_cast<std::size_t>(PositiveNumber(program, option, value, 1));
    } else if (std::strcmp(option, "--api") == 0) {
      arguments.mAPI = value;
      if (arguments.mAPI != "sync" && arguments.mAPI != "callback") {
        Usage(program, (std::string("unknown --api ") + value).c_str());
      }
    } else if (std::strcmp(option, "--threads") == 0) {
      arguments.mThreads = static_cast<std::size_t>(PositiveNumber(program, option, value, 0));
    } else {
      Usage(program, (std::string("unknown option ") + option).c_str());
    }
  }
  if (arguments.mSpec.empty()) Usage(program, (std::string(specOption) + " is required").c_str());
  const std::string kind = SocketKind(arguments.mSpec);
  if (kind != "unix" && kind != "tcp") {
    Usage(program, ("not a unix: or tcp: spec: " + arguments.mSpec).c_str());
  }
  return arguments;
}

// Cuts at the first colon, so tcp:HOST:80 gives "tcp".
std::string SocketKind(const std::string& spec) { return spec.substr(0, spec.find(':')); }

}  // namespace quillbench
