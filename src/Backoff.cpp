/*
 * Produces reconnect delays that grow by a factor up to a limit, each spread at random around its
 * nominal value. The constructor clamps the options first, and the later calculations rely on
 * those ranges. Next advances the nominal delay, and Reset puts it back to the first one.
 */
#include "Backoff.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quillmarshal {

namespace {

ReconnectOptions Clamped(ReconnectOptions options) {
  options.mFirstDelay = std::max(options.mFirstDelay, std::chrono::milliseconds(0));
  // Uses the first delay as already clamped, so the limit is neither negative nor below the
  // starting value.
  options.mMaxDelay = std::max(options.mMaxDelay, options.mFirstDelay);
  options.mMultiplier = std::max(options.mMultiplier, 1.0);
  options.mJitter = std::clamp(options.mJitter, 0.0, 1.0);
  return options;
}

std::mt19937_64::result_type Seed(const ReconnectOptions& options) {
  // With a random source in the options mEngine is not drawn from, so a constant seed will do.
  if (options.mRandom) return 0;
  std::random_device device;
  return (std::mt19937_64::result_type{device()} << 32U) | device();
}

}  // namespace

Backoff::Backoff(ReconnectOptions options)
    : mOptions(Clamped(std::move(options))),
      mDelay(static_cast<double>(mOptions.mFirstDelay.count())),
      mEngine(Seed(mOptions)) {}

std::chrono::milliseconds Backoff::Next() {
  // Maps a random number in [0, 1] to a factor around 1: a jitter of 0.2 gives 0.8 to 1.2, so 1000
  // ms becomes 800 to 1200 ms. mDelay itself stays without jitter, so the spread does not build up
  // from one call to the next.
  const double spread = 1.0 + mOptions.mJitter * (2.0 * Random() - 1.0);
  const std::chrono::milliseconds delay(std::llround(mDelay * spread));
  mDelay = std::min(mDelay * mOptions.mMultiplier, static_cast<double>(mOptions.mMaxDelay.count()));
  return delay;
}

void Backoff::Reset() { mDelay = static_cast<double>(mOptions.mFirstDelay.count()); }

double Backoff::Random() {
  const double r =
      mOptions.mRandom ? mOptions.mRandom() : std::generate_canonical<double, 64>(mEngine);
  // NaN needs its own test, since clamp would let it through and llround has no meaningful result
  // for it.
  return std::isnan(r) ? 0.0 : std::clamp(r, 0.0, 1.0);
}

}  // namespace quillmarshal
