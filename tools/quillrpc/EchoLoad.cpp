/*
 * Each answer's callback sends the next request, so the load sustains itself without a sending
 * thread. Start opens the chains; Finish records a result and extends its chain, or ends it once
 * the stop flag is set, while Fail sets that flag for all chains and ends its own. The last chain
 * to end wakes WaitIdle, so call Stop first unless an error is expected to end the load.
 */
#include "EchoLoad.h"

#include <quillmarshal/ErrorCodes.h>

#include <quillcore/Serialization.h>

#include <string>

namespace quillrpc {

using quillmarshal::Array;
using quillmarshal::Object;
using quillmarshal::Variant;

EchoLoad::EchoLoad(quillmarshal::RPCClient& client, std::size_t payloadBytes,
                   LatencyHistogram& histogram)
    : mClient(client),
      mHistogram(histogram),
      mMethod(new boost::any(quillcore::AsciiToUTF16("echo"))),
      mParams(new boost::any(Array{
          Variant(new boost::any(quillcore::AsciiToUTF16(std::string(payloadBytes, 'x'))))})) {}

void EchoLoad::Start(int concurrency) {
  // Set in full before the first send: answers may arrive while the loop still runs, and a count
  // raised step by step could touch 0 too early.
  mInFlight.store(concurrency);
  for (int i = 0; i < concurrency; ++i) SendOne();
}

void EchoLoad::Stop() { mStopping.store(true); }

bool EchoLoad::WaitIdle(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mIdleMutex);
  return mIdle.wait_until(lock, deadline, [this] { return mInFlight.load() == 0; });
}

void EchoLoad::SendOne() {
  // A fresh message each time, since the client adds its "id" to it; the method and params
  // nodes are shared by every request.
  const Variant message(new boost::any(Object()));
  quillcore::AddToObject(*message, "method", mMethod);
  quillcore::AddToObject(*message, "params", mParams);
  const Clock::time_point start = Clock::now();
  mClient.SendRequest(
      message, [this, start](const Variant&) { Finish(start); },
      [this](std::int32_t code, const quillmarshal::WString& text) { Fail(code, text); });
}

void EchoLoad::Finish(Clock::time_point start) {
  if (mStopping.load(std::memory_order_relaxed)) {
    EndOne();
    return;
  }
  const auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  mHistogram.Record(static_cast<std::uint64_t>(latency.count()));
  mCompleted.fetch_add(1, std::memory_order_relaxed);
  // The new request takes the place of the answered one, so mInFlight stays as it is.
  SendOne();
}

void EchoLoad::Fail(std::int32_t code, const quillmarshal::WString& message) {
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
  // fetch_sub returns the value before the subtraction: with three chains left the calls see 3, 2
  // and 1, and only the one that sees 1 announces the end.
  if (mInFlight.fetch_sub(1) != 1) return;
  // Taking the mutex orders this end against a waiter that has just checked the count.
  { const std::lock_guard<std::mutex> lock(mIdleMutex); }
  mIdle.notify_all();
}

std::string EchoLoad::FirstError() {
  const std::lock_guard<std::mutex> lock(mErrorMutex);
  return mFirstError;
}

}  // namespace quillrpc
