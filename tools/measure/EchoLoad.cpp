/*
 * Runs a closed loop of echo calls: Start launches a fixed number of chains, and the callback of
 * each request either sends that chain's next one or ends the chain through EndOne. mInFlight
 * counts the running chains, so it stays level while they go on and falls by one as each ends.
 * Stop and Fail set mStopping, which the other chains notice at their next answer.
 */
#include "EchoLoad.h"

#include <quillmarshal/ErrorCodes.h>

#include <quillcore/Serialization.h>

#include <boost/make_shared.hpp>

#include <string>
#include <utility>

namespace quillmeasure {

using quillmarshal::Array;
using quillmarshal::Object;
using quillmarshal::Variant;
using quillmarshal::WString;

Variant MakeEchoRequest(const WString& payload) {
  Array params;
  params.push_back(boost::make_shared<boost::any>(payload));
  const Variant message = boost::make_shared<boost::any>(Object());
  quillcore::AddToObject(*message, "method", boost::any(quillcore::AsciiToUTF16(kEchoMethod)));
  quillcore::AddToObject(*message, "params", boost::any(std::move(params)));
  return message;
}

WString MakePayload(std::size_t count) { return WString(count, u'x'); }

bool IsEchoOf(const Variant& result, std::size_t count) {
  // The pointer form of any_cast gives null for another type instead of throwing, so a null or
  // non-string result simply counts as no echo.
  const WString* text = result ? boost::any_cast<WString>(result.get()) : nullptr;
  return text != nullptr && text->size() == count;
}

EchoLoad::EchoLoad(quillmarshal::RPCClient& client, std::size_t payloadBytes,
                   LatencyHistogram& histogram)
    : mClient(client), mHistogram(histogram), mPayload(MakePayload(payloadBytes)) {}

void EchoLoad::Start(int concurrency, Clock::time_point measureFrom,
                     Clock::time_point measureUntil) {
  mMeasureFrom = measureFrom;
  mMeasureUntil = measureUntil;
  // The full count goes in before the first send, because an answer can end its chain on a
  // transport thread while this loop still runs; counting up send by send could touch zero too
  // early.
  mInFlight.store(concurrency);
  for (int i = 0; i < concurrency; ++i) SendOne();
}

void EchoLoad::Stop() { mStopping.store(true); }

bool EchoLoad::WaitIdle(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mIdleMutex);
  return mIdle.wait_until(lock, deadline, [this] { return mInFlight.load() == 0; });
}

void EchoLoad::SendOne() {
  const Clock::time_point start = Clock::now();
  mClient.SendRequest(
      MakeEchoRequest(mPayload), [this, start](const Variant& result) { Finish(start, result); },
      [this](std::int32_t code, const WString& text) { Fail(code, text); });
}

void EchoLoad::Finish(Clock::time_point start, const Variant& result) {
  const Clock::time_point now = Clock::now();
  if (mStopping.load(std::memory_order_relaxed)) {
    EndOne();
    return;
  }
  if (!IsEchoOf(result, mPayload.size())) {
    mMismatched.fetch_add(1, std::memory_order_relaxed);
  } else if (now >= mMeasureFrom && now < mMeasureUntil) {
    const auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);
    mHistogram.Record(static_cast<std::uint64_t>(latency.count()));
    mCompleted.fetch_add(1, std::memory_order_relaxed);
  }
  if (now >= mMeasureUntil) {
    EndOne();
    return;
  }
  SendOne();
}

void EchoLoad::Fail(std::int32_t code, const WString& message) {
  // A lost connection sets only its flag, so FirstError stays empty for it and a caller can tell
  // the two apart.
  if (code == quillmarshal::kErrorConnectionTerminated) {
    mConnectionLost.store(true);
  } else {
    const std::lock_guard<std::mutex> lock(mErrorMutex);
    if (mFirstError.empty()) {
      mFirstError = "error " + std::to_string(code) + ": " + quillcore::UTF16to8(message);
    }
  }
  mStopping.store(true);
  EndOne();
}

void EchoLoad::EndOne() {
  // fetch_sub returns the earlier value: with 8 chains the first seven ends see 8 down to 2 and
  // leave, and the one that sees 1 wakes the waiter.
  if (mInFlight.fetch_sub(1) != 1) return;
  // Taking the mutex orders this end against a waiter that has just checked the count.
  {
    const std::lock_guard<std::mutex> lock(mIdleMutex);
  }
  mIdle.notify_all();
}

std::string EchoLoad::FirstError() {
  const std::lock_guard<std::mutex> lock(mErrorMutex);
  return mFirstError;
}

}  // namespace quillmeasure
