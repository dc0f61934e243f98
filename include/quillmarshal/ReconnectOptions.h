#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace quillmarshal {

/// How a ReconnectingClient spaces its connection attempts. The first attempt runs at once;
/// after a failed attempt, and after a session is lost, the next one waits a delay. The delay
/// starts at mFirstDelay, is multiplied by mMultiplier each time one is waited, never grows past
/// mMaxDelay, and goes back to mFirstDelay once a session is open. Each delay waited is the
/// current one spread by the jitter: delay * (1 + mJitter * (2 * r - 1)), r from mRandom,
/// rounded to whole milliseconds, so between delay * (1 - mJitter) and delay * (1 + mJitter).
///
/// Values out of range count as the nearest one in range: delays below zero as zero, a cap
/// below the first delay as the first delay, a multiplier below 1 as 1, a jitter outside [0, 1]
/// as 0 or 1, r outside [0, 1] as 0 or 1.
/// Plain data: copy it freely, from any thread; mRandom is called on the client's own thread.
struct ReconnectOptions {
  std::chrono::milliseconds mFirstDelay{100};
  std::chrono::milliseconds mMaxDelay{30000};
  double mMultiplier = 2.0;
  /// A fraction of the delay, 0.2 for +-20 %.
  double mJitter = 0.2;
  /// Failed attempts in a row after which the client gives up; 0: it never does.
  std::size_t mGiveUpAfter = 0;
  /// A number in [0, 1] for each delay. Empty: a generator of the client's own, seeded from
  /// std::random_device.
  std::function<double()> mRandom;
};

}  // namespace quillmarshal
