#pragma once

// The one deadline of the tests: every wait for something that should happen ends by it, and
// a wait that reaches it fails its test. It only bounds a hang; no test measures time with it.

#include <chrono>

namespace quilltest {

constexpr std::chrono::seconds kDeadline{20};

}  // namespace quilltest
