#pragma once

#include <quillmarshal/ReconnectOptions.h>

#include <chrono>
#include <random>

namespace quillmarshal {

// The delays between a ReconnectingClient's attempts, as ReconnectOptions describes them.
//
// Threads: one at a time (the client's own thread).
class Backoff {
 public:
  explicit Backoff(ReconnectOptions options);

  // The next delay to wait, jitter included; the one after it grows by the multiplier.
  std::chrono::milliseconds Next();
  // Back to the first delay.
  void Reset();

 private:
  // A number in [0, 1]: the options' source, else mEngine.
  double Random();

  ReconnectOptions mOptions;  // clamped into range
  double mDelay;              // the current delay in milliseconds, at most mOptions.mMaxDelay
  std::mt19937_64 mEngine;    // seeded from std::random_device when mOptions.mRandom is empty
};

}  // namespace quillmarshal
