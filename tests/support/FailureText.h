#pragma once

// What a transport call that should fail reports.

#include <quilltransport/TransportFailure.h>

#include <functional>
#include <string>

namespace quilltest {

// The what() of the TransportFailure that `action` throws, or "no TransportFailure" when it
// returns. Other exceptions pass through.
inline std::string FailureText(const std::function<void()>& action) {
  try {
    action();
  } catch (const quilltransport::TransportFailure& failure) {
    return failure.what();
  }
  return "no TransportFailure";
}

}  // namespace quilltest
