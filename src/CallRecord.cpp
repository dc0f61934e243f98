/*
 * Follows one dispatched call from receipt to end and reports that end once. Construction begins
 * the call in its method's metrics and, when hooks exist, fills in the description they receive.
 * The dispatch then runs the before-hooks, which may refuse the call, and later calls End, which
 * closes the metrics entry and tells the after-hooks. mLive carries the duty to end: a move hands
 * it over, End clears it, and Release uses it to end a call that is dropped or overwritten.
 */
#include "CallRecord.h"

#include "MethodMetricsTable.h"

#include <quillmarshal/ErrorCodes.h>

#include <quillcore/WString.h>

#include <chrono>
#include <exception>
#include <string>

namespace quillmarshal {

quilltransport::TaskRunner::Clock::time_point NowOn(quilltransport::TaskRunner* runner) {
  return runner ? runner->Now() : quilltransport::TaskRunner::Clock::now();
}

CallRecord::CallRecord(LiveMethodMetrics* metrics, boost::shared_ptr<const HookList> hooks,
                       CallKind kind, const WString& method, std::int64_t id,
                       std::uint64_t sessionID, Clock::time_point received)
    : mMetrics(metrics), mHooks(std::move(hooks)), mReceived(received) {
  // Only hooks read mCall, so a call that is merely counted skips the UTF-8 conversion of its
  // name.
  if (mHooks) {
    mCall.mKind = kind;
    mCall.mMethod = quillcore::UTF16to8(method);
    mCall.mID = id;
    mCall.mSessionID = sessionID;
  }
  mLive = mMetrics != nullptr || mHooks != nullptr;
  // Each Begin is matched by one End, which mLive guards.
  if (mMetrics) mMetrics->Begin();
}

CallRecord::~CallRecord() { Release(); }

CallRecord::CallRecord(CallRecord&& other) noexcept
    : mMetrics(other.mMetrics),
      mHooks(std::move(other.mHooks)),
      mCall(std::move(other.mCall)),
      mReceived(other.mReceived),
      mLive(other.mLive) {
  // The source keeps its mMetrics pointer, so this flag alone stops its destructor from ending the
  // call a second time.
  other.mLive = false;
}

CallRecord& CallRecord::operator=(CallRecord&& other) noexcept {
  if (this != &other) {
    // The call held so far ends here, before its metrics and hooks are overwritten.
    Release();
    mMetrics = other.mMetrics;
    mHooks = std::move(other.mHooks);
    mCall = std::move(other.mCall);
    mReceived = other.mReceived;
    mLive = other.mLive;
    other.mLive = false;
  }
  return *this;
}

void CallRecord::Release() noexcept {
  if (!mLive) return;
  // Ended by nobody (given up on the way): counted with no duration, as no clock is at hand.
  End(CallEnd::kUnanswered, 0, mReceived);
}

std::optional<HookRefusal> CallRecord::RunBeforeHooks() const {
  if (!mHooks) return std::nullopt;
  for (const auto& entry : mHooks->mHooks) {
    const ServerHook& hook = entry.second;
    if (!hook.mBefore) continue;
    try {
      std::optional<HookRefusal> refusal = hook.mBefore(mCall);
      // Later before-hooks do not run. The record stays live, so the caller must still end it, and
      // then every after-hook is told, even one whose before-hook was not reached.
      if (refusal) return refusal;
    } catch (const std::exception& failure) {
      return HookRefusal{kErrorHandlerException,
                         std::string("Got std::exception '") + failure.what() + "'"};
    } catch (...) {
      return HookRefusal{kErrorHandlerException, "Got unknown exception"};
    }
  }
  return std::nullopt;
}

void CallRecord::End(CallEnd end, std::int32_t code, Clock::time_point now) noexcept {
  if (!mLive) return;
  // Cleared before anything is called, so an End made from inside an after-hook returns at once.
  mLive = false;
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - mReceived);
  // A `now` earlier than the receipt counts as 0; cast to unsigned below, -1 would become a huge
  // duration.
  const std::chrono::microseconds duration =
      elapsed.count() > 0 ? elapsed : std::chrono::microseconds(0);
  const bool failed = end == CallEnd::kFailed || end == CallEnd::kCancelled;
  if (mMetrics) {
    mMetrics->End(failed, code, static_cast<std::uint64_t>(duration.count()));
  }
  if (!mHooks) return;
  CallOutcome outcome;
  outcome.mEnd = end;
  // Hooks see code 0 for a call that did not fail, while the metrics get the code as passed.
  outcome.mCode = failed ? code : 0;
  outcome.mDuration = duration;
  for (const auto& entry : mHooks->mHooks) {
    const ServerHook& hook = entry.second;
    if (!hook.mAfter) continue;
    try {
      hook.mAfter(mCall, outcome);
    } catch (...) {
      // An after-hook's failure is its own; the call has ended.
    }
  }
}

}  // namespace quillmarshal
