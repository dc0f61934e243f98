/*
 * Drives a fixed number of echo calls through an RPCClient and checks that each ends exactly once
 * with its own payload. Start opens several chains; in each, SendNext sends one call and its
 * callback, Answer or Fail, records the ending and calls SendNext again. A chain ends when the
 * call numbers run out, after Stop, or after any error, and WaitIdle waits for the last one. The
 * callbacks hold `this`, so the object must outlive its chains. Summarise is meant for the idle
 * state.
 */
#include "CountedLoad.h"

#include "EchoLoad.h"

#include <quillmarshal/ErrorCodes.h>

#include <quillcore/WString.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

namespace quillhosts {

using quillmarshal::Variant;
using quillmarshal::WString;

namespace {

std::int64_t WallMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             CountedLoad::WallClock::now().time_since_epoch())
      .count();
}

std::string Fixed(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

}  // namespace

// The empty parentheses after the array zero every counter, and zero means that the call has not
// ended.
CountedLoad::CountedLoad(quillmarshal::RPCClient& client, std::uint64_t calls,
                         std::size_t payloadBytes)
    : mClient(client),
      mCalls(calls),
      mPayloadBytes(payloadBytes),
      mEndings(new std::atomic<std::uint8_t>[calls]()) {}

void CountedLoad::Start(int concurrency) {
  // Set before the first send: a chain may end while the loop is still running, and the count must
  // already include those to come.
  mChains.store(concurrency);
  for (int i = 0; i < concurrency; ++i) SendNext();
}

void CountedLoad::Stop() { mStopping.store(true); }

bool CountedLoad::WaitIdle(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mIdleMutex);
  // True once no chain is left, false when the deadline passes first.
  return mIdle.wait_until(lock, deadline, [this] { return mChains.load() == 0; });
}

// The number makes each payload unique, so an answer that belongs to another call shows as a
// mismatch. Call 7 with a size of 6 gives "7:xxxx"; a prefix longer than the size is kept whole.
WString CountedLoad::PayloadOf(std::uint64_t call) const {
  WString payload = quillcore::AsciiToUTF16(std::to_string(call) + ":");
  if (payload.size() < mPayloadBytes) payload.resize(mPayloadBytes, u'x');
  return payload;
}

void CountedLoad::SendNext() {
  // Once stopping, a chain takes mCalls as its number and leaves mNext alone, so mNext does not
  // count calls that were never sent.
  const std::uint64_t call = mStopping.load() ? mCalls : mNext.fetch_add(1);
  if (call >= mCalls) {
    // The first chain past the end stops the others from raising mNext further.
    if (call == mCalls) mStopping.store(true);
    EndChain();
    return;
  }
  // Taken before the request is built, so the latency includes building it.
  const Clock::time_point sent = Clock::now();
  mClient.SendRequest(
      quillmeasure::MakeEchoRequest(PayloadOf(call)),
      [this, call, sent](const Variant& result) { Answer(call, sent, result); },
      [this, call](std::int32_t code, const WString&) { Fail(call, code); });
}

bool CountedLoad::End(std::uint64_t call) {
  // fetch_add returns the old count: zero for the first ending, more for a repeated one, which is
  // counted as a duplicate.
  if (mEndings[call].fetch_add(1) == 0) return true;
  mDuplicates.fetch_add(1);
  return false;
}

void CountedLoad::Answer(std::uint64_t call, Clock::time_point sent, const Variant& result) {
  // Read first, to keep the payload check out of the latency.
  const Clock::time_point now = Clock::now();
  if (End(call)) {
    // Null for an empty result or one that is not a WString; both then count as mismatched.
    const WString* text = result ? boost::any_cast<WString>(result.get()) : nullptr;
    if (text != nullptr && *text == PayloadOf(call)) {
      mHistogram.Record(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent).count()));
      mAnswered.fetch_add(1, std::memory_order_relaxed);
      mLastAnswerMilliseconds.store(WallMilliseconds(), std::memory_order_relaxed);
    } else {
      mMismatched.fetch_add(1);
    }
  }
  SendNext();
}

void CountedLoad::Fail(std::uint64_t call, std::int32_t code) {
  // The result is not needed: the error is counted by its code even when the call had already
  // ended.
  End(call);
  {
    const std::lock_guard<std::mutex> lock(mErrorMutex);
    ++mErrors[code];
    // Zero means that no loss was seen yet, so only the first lost call sets the two times.
    if (code == quillmarshal::kErrorConnectionTerminated && mLostMilliseconds == 0) {
      mLostMilliseconds = WallMilliseconds();
      mLastAnswerBeforeLoss = mLastAnswerMilliseconds.load();
    }
  }
  // One error stops the whole load. Other chains still wait for the call they have under way, and
  // SendNext below ends this one.
  mStopping.store(true);
  SendNext();
}

void CountedLoad::EndChain() {
  // fetch_sub returns the old count, so 1 marks the last chain.
  if (mChains.fetch_sub(1) != 1) return;
  {
    // A waiter holds this mutex from testing mChains until it sleeps. Without the lock, the
    // decrement and the notification could both fall in between, and the waiter would sleep on
    // until its deadline.
    const std::lock_guard<std::mutex> lock(mIdleMutex);  // orders this against a waiter
  }
  mIdle.notify_all();
}

// Call it once WaitIdle has returned true: a call still under way counts as unended and makes the
// exactly-once result false.
CountedLoad::Summary CountedLoad::Summarise(Clock::duration elapsed) {
  // Chains that ran past the end may have raised mNext too far: with 100 calls and mNext at 103,
  // 100 were sent.
  const std::uint64_t sent = std::min(mNext.load(), mCalls);
  std::uint64_t unended = 0;
  for (std::uint64_t call = 0; call < sent; ++call) {
    if (mEndings[call].load() == 0) ++unended;
  }
  std::uint64_t errors = 0;
  std::string codes;
  std::int64_t lost = 0;
  std::int64_t lastAnswer = 0;
  Summary summary;
  {
    const std::lock_guard<std::mutex> lock(mErrorMutex);
    for (const auto& [code, count] : mErrors) {
      errors += count;
      // Two errors of code 5 and one of code 7 read "5x2,7x1".
      codes += (codes.empty() ? "" : ",") + std::to_string(code) + "x" + std::to_string(count);
    }
    const auto lostCalls = mErrors.find(quillmarshal::kErrorConnectionTerminated);
    if (lostCalls != mErrors.end()) summary.mLostErrors = lostCalls->second;
    lost = mLostMilliseconds;
    lastAnswer = mLastAnswerBeforeLoss;
  }
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const std::uint64_t answered = Answered();
  // The sum must match as well: 10 sent with 9 answered and 1 error passes, provided the other
  // three counts are zero.
  const bool exactlyOnce = unended == 0 && mDuplicates.load() == 0 && mMismatched.load() == 0 &&
                           answered + errors == sent;
  std::string line = "result sent=" + std::to_string(sent);
  line += " answered=" + std::to_string(answered);
  line += " errors=" + std::to_string(errors);
  line += " error_codes=" + (codes.empty() ? std::string("none") : codes);
  line += " duplicates=" + std::to_string(mDuplicates.load());
  line += " mismatched=" + std::to_string(mMismatched.load());
  line += " unended=" + std::to_string(unended);
  line += " exactly_once=" + std::string(exactlyOnce ? "1" : "0");
  line += " seconds=" + Fixed(seconds);
  // The test avoids a division by zero, and the fraction is cut: 1000 answers in 3 seconds give
  // 333.
  line += " calls_per_s=" + std::to_string(seconds > 0 ? std::uint64_t(answered / seconds) : 0);
  // The histogram holds nanoseconds, so dividing by 1000 gives the microseconds printed.
  line += " p50_us=" + Fixed(mHistogram.Quantile(0.5) / 1000);
  line += " p99_us=" + Fixed(mHistogram.Quantile(0.99) / 1000);
  line += " p999_us=" + Fixed(mHistogram.Quantile(0.999) / 1000);
  line += " lost_at_ms=" + std::to_string(lost);
  line += " last_answer_at_ms=" + std::to_string(lastAnswer);
  summary.mExactlyOnce = exactlyOnce;
  summary.mErrors = errors;
  summary.mLine = std::move(line);
  return summary;
}

}  // namespace quillhosts
