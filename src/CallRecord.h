#pragma once

#include <quillmarshal/ServerHooks.h>
#include <quillmarshal/ValueTree.h>

#include <quilltransport/TaskRunner.h>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quillmarshal {

class LiveMethodMetrics;

// A server's hooks as a dispatch sees them: a list that never changes once published, so
// that a call keeps the hooks it began with.
struct HookList {
  std::vector<std::pair<std::uint64_t, ServerHook>> mHooks;  // in the order they were added
};

// The time on `runner`'s clock (a test's runner keeps its own), or the steady clock's.
quilltransport::TaskRunner::Clock::time_point NowOn(quilltransport::TaskRunner* runner);

// What becomes of one dispatched call, from its receipt to its end: counted into its method's
// metrics (when it has an entry) and told to the server's after-hooks (when there are any).
//
// Ends once: the first End counts and tells, later ones do nothing; a record destroyed before
// it ended ends kUnanswered. An inert record (no metrics, no hooks) does nothing at all.
// Owns: a reference to the hook list; `metrics` must outlive it (the server's table does).
// Threads: one at a time; the hooks run on the thread that calls End, with no lock held.
class CallRecord {
 public:
  typedef quilltransport::TaskRunner::Clock Clock;

  CallRecord() = default;
  // Begins the call in `metrics` (may be null). `hooks` may be empty; with hooks, `method`
  // names the call for them.
  CallRecord(LiveMethodMetrics* metrics, boost::shared_ptr<const HookList> hooks, CallKind kind,
             const WString& method, std::int64_t id, std::uint64_t sessionID,
             Clock::time_point received);
  ~CallRecord();

  CallRecord(CallRecord&& other) noexcept;
  CallRecord& operator=(CallRecord&& other) noexcept;
  CallRecord(const CallRecord&) = delete;
  CallRecord& operator=(const CallRecord&) = delete;

  // Runs the before-hooks in order, up to the first refusal, which it returns; a hook that
  // throws refuses with -10000 and the exception's text.
  std::optional<HookRefusal> RunBeforeHooks() const;

  // Ends the call at `now`.
  void End(CallEnd end, std::int32_t code, Clock::time_point now) noexcept;

 private:
  void Release() noexcept;

  LiveMethodMetrics* mMetrics = nullptr;
  boost::shared_ptr<const HookList> mHooks;
  DispatchedCall mCall;  // filled only with hooks
  Clock::time_point mReceived;
  bool mLive = false;
};

}  // namespace quillmarshal
