#pragma once

// The time budget of the stress loops, and whether the build is instrumented.

#include <chrono>
#include <cstdlib>

namespace quilltest {

using Clock = std::chrono::steady_clock;

// Whether the build is instrumented; memory and throughput figures mean little then.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The seconds a stress loop runs: the environment variable `variable` when it holds a
// positive number, else `fallback`. The loops stop by themselves once it has passed.
inline double BudgetSeconds(double fallback, const char* variable = "QUILL_STRESS_SECONDS") {
  const char* value = std::getenv(variable);
  if (value == nullptr) return fallback;
  char* end = nullptr;
  const double seconds = std::strtod(value, &end);
  return end != value && seconds > 0 ? seconds : fallback;
}

inline Clock::time_point After(double seconds) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace quilltest
