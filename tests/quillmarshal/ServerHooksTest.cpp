/*
 * Checks when a server's hooks run around a call and what they are told about its end. Hooks and
 * handlers append to one event list, so a test compares the order in which they ran. A request
 * stays open while the fixture keeps its responder, and the after hooks run once it is answered,
 * cancelled or dropped; exchanges and notifications here end within the call. Further tests let
 * hooks refuse, throw or be removed during a call.
 */
#include <quillmarshal/ServerHooks.h>

#include "support/ScopedHandler.h"
#include "support/ScriptedHandler.h"
#include "support/ServedSession.h"

#include <quillmarshal/ErrorCodes.h>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using quillmarshal::CallEnd;
using quillmarshal::CallOutcome;
using quillmarshal::DispatchedCall;
using quillmarshal::HookRefusal;
using quillmarshal::Pusher;
using quillmarshal::Responder;
using quillmarshal::ServerHook;
using quilltest::ScopedHandler;
using quilltest::ScriptedHandler;

// Gives for example "request echo 5 s11": kind, method, id and session. An exchange shows its xid
// in the place of the id, and a notification shows 0.
std::string Describe(const DispatchedCall& call) {
  return std::string(quillmarshal::CallKindName(call.mKind)) + " " + call.mMethod + " " +
         std::to_string(call.mID) + " s" + std::to_string(call.mSessionID);
}

std::string Describe(const CallOutcome& outcome) {
  // Indexed by the numeric value of CallEnd, so the texts must stay in the order of its
  // enumerators, with one for each.
  static const char* const kEnds[] = {"answered", "failed", "cancelled", "unanswered"};
  return std::string(kEnds[static_cast<int>(outcome.mEnd)]) + " " + std::to_string(outcome.mCode) +
         " " + std::to_string(outcome.mDuration.count()) + "us";
}

class ServerHooksTest : public quilltest::ServedSession {
 protected:
  ServerHooksTest() {
    mEcho->mOnRequest = [this](Responder& responder, quillmarshal::Array&) {
      mEvents.push_back("handler");
      // Keeping a copy holds the request open after the handler has returned, so the test decides
      // when and how it ends.
      mKept.push_back(responder);
    };
    mEcho->mOnExchange = [this](boost::shared_ptr<Pusher> pusher, std::int64_t xid,
                                quillmarshal::Array&) {
      mEvents.push_back("handler");
      // Ends the exchange at once, which is why its after hooks run before the delivery is over.
      pusher->EndExchange(xid);
    };
    mNote->mOnNotification = [this](quillmarshal::Array&) { mEvents.push_back("handler"); };
  }

  // A hook that writes "<label> before <call>" and "<label> after <call>: <outcome>".
  ServerHook Recording(const std::string& label,
                       std::optional<HookRefusal> refusal = std::nullopt) {
    ServerHook hook;
    // Label and refusal are captured by value because the hook outlives this call. An empty
    // refusal lets the call go on to the next hook or the handler.
    hook.mBefore = [this, label, refusal](const DispatchedCall& call) {
      mEvents.push_back(label + " before " + Describe(call));
      return refusal;
    };
    hook.mAfter = [this, label](const DispatchedCall& call, const CallOutcome& outcome) {
      mEvents.push_back(label + " after " + Describe(call) + ": " + Describe(outcome));
    };
    return hook;
  }

  // Declared before mKept and so destroyed after it: dropping an unanswered responder runs the
  // after hooks, and those still append here.
  std::vector<std::string> mEvents;
  std::vector<Responder> mKept;
  boost::shared_ptr<ScriptedHandler> mEcho = boost::make_shared<ScriptedHandler>(false, 0);
  boost::shared_ptr<ScriptedHandler> mNote = boost::make_shared<ScriptedHandler>(true, 0);
  // Registered after the handlers are made and removed before they go, by the order of
  // declaration.
  ScopedHandler mEchoRegistration{"echo", mEcho};
  ScopedHandler mNoteRegistration{"note", mNote};
};

TEST_F(ServerHooksTest, HooksRunInOrderAroundEachCallUntilItEnds) {
  // A and B run in the order they were added, after the call as well as before it; the order is
  // not reversed on the way out.
  const std::uint64_t first = mServer->AddHook(Recording("A"));
  EXPECT_NE(first, mServer->AddHook(Recording("B")));
  Call(R"({"id":5,"method":"echo","params":[]})");
  // The clock moves only here, between call 5 and its answer, so that call lasts 70us and the
  // others 0us.
  Advance(std::chrono::microseconds(70));
  mKept.at(0).SendGeneralResult(quilltest::JSON("{}"));
  Call(R"({"xid":6,"method":"echo","params":[]})");
  Call(R"({"method":"note","params":[]})");
  Call(R"({"id":7,"method":"echo","params":[]})");
  Call(R"({"method":"rpc.cancel","params":[{"id":7}]})");  // the server's own: no hooks
  Call(R"({"id":8,"method":"rpc.ping","params":[]})");
  // The parameter makes the call fail with -10003 before the handler runs. Both hooks still see
  // its start and end, but there is no "handler" line between them.
  Call(R"({"id":9,"method":"echo","params":[1]})");

  EXPECT_EQ(mEvents, (std::vector<std::string>{"A before request echo 5 s11",
                                               "B before request echo 5 s11",
                                               "handler",
                                               "A after request echo 5 s11: answered 0 70us",
                                               "B after request echo 5 s11: answered 0 70us",
                                               "A before exchange echo 6 s11",
                                               "B before exchange echo 6 s11",
                                               "handler",
                                               "A after exchange echo 6 s11: answered 0 0us",
                                               "B after exchange echo 6 s11: answered 0 0us",
                                               "A before notification note 0 s11",
                                               "B before notification note 0 s11",
                                               "handler",
                                               "A after notification note 0 s11: answered 0 0us",
                                               "B after notification note 0 s11: answered 0 0us",
                                               "A before request echo 7 s11",
                                               "B before request echo 7 s11",
                                               "handler",
                                               "A after request echo 7 s11: cancelled -10006 0us",
                                               "B after request echo 7 s11: cancelled -10006 0us",
                                               "A before request rpc.ping 8 s11",
                                               "B before request rpc.ping 8 s11",
                                               "A after request rpc.ping 8 s11: answered 0 0us",
                                               "B after request rpc.ping 8 s11: answered 0 0us",
                                               "A before request echo 9 s11",
                                               "B before request echo 9 s11",
                                               "A after request echo 9 s11: failed -10003 0us",
                                               "B after request echo 9 s11: failed -10003 0us"}));
  mEvents.clear();
  // The kept responders belong to calls that have already ended, one answered and one cancelled,
  // so dropping them must not run the after hooks a second time.
  mKept.clear();  // 7 ended when it was cancelled
  EXPECT_TRUE(mEvents.empty());
}

TEST_F(ServerHooksTest, ARefusalAnswersInsteadOfTheHandler) {
  // A refuses first, so B's before hook is skipped. The after hooks of both still run, which gives
  // three events for each case.
  mServer->AddHook(Recording("A", HookRefusal{-7, "go away"}));
  mServer->AddHook(Recording("B"));
  const struct {
    const char* mName;
    const char* mText;
    const char* mSent;  // every message sent, each followed by a new line
  } kCases[] = {
      {"Request", R"({"id":1,"method":"echo","params":[]})",
       R"({"error":{"code":-7,"message":"go away"},"id":1})"
       "\n"},
      {"Exchange", R"({"xid":2,"method":"echo","params":[]})",
       R"({"error":{"code":-7,"message":"go away"},"xid":2})"
       "\n"
       R"({"error":{"code":-10007,"message":"Exchange ended"},"xid":2})"
       "\n"},
      {"Notification", R"({"method":"note","params":[]})", ""},
      {"UnknownMethod", R"({"id":3,"method":"nobody","params":[]})",
       R"({"error":{"code":-7,"message":"go away"},"id":3})"
       "\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    mEvents.clear();
    // Taken before the delivery, so that SentSince returns just the messages of this case.
    const std::size_t sent = mSession->SentCount();
    mTransport->DeliverMessageUTF8(mSession, c.mText);
    EXPECT_EQ(SentSince(sent), c.mSent);
    ASSERT_EQ(mEvents.size(), 3u);
    EXPECT_EQ(mEvents[0].rfind("A before ", 0), 0u);
    EXPECT_EQ(mEvents[1].rfind("A after ", 0), 0u);
    EXPECT_NE(mEvents[1].find(": failed -7 0us"), std::string::npos) << mEvents[1];
    EXPECT_EQ(mEvents[2].rfind("B after ", 0), 0u);
  }
  // The counters cover the whole table: no handler ran in any of the cases.
  EXPECT_EQ(mEcho->mRequests + mEcho->mExchanges + mNote->mNotifications, 0);
}

TEST_F(ServerHooksTest, AThrowingBeforeHookRefusesAndAThrowingAfterHookIsIgnored) {
  ServerHook throwing;
  throwing.mBefore = [](const DispatchedCall& call) -> std::optional<HookRefusal> {
    // Throws for call 1 only. There the exception becomes a refusal with code -10000 and its text
    // in the message, and B's before hook is skipped; call 2 passes normally.
    if (call.mID == 1) throw std::runtime_error("boom");
    return std::nullopt;
  };
  // Throws an int, which is no std::exception, so a catch for that type alone would let it
  // through. B's after hook, which comes later, still has to run.
  throwing.mAfter = [](const DispatchedCall&, const CallOutcome&) { throw 1; };
  mServer->AddHook(throwing);
  mServer->AddHook(Recording("B"));

  EXPECT_EQ(WithoutOriginalRequest(Call(R"({"id":1,"method":"echo","params":[]})")),
            R"({"error":{"code":-10000,"message":"Got std::exception 'boom'"},"id":1})");
  Call(R"({"id":2,"method":"echo","params":[]})");
  mKept.at(0).SendError(-1, u"no");
  EXPECT_EQ(mEvents, (std::vector<std::string>{"B after request echo 1 s11: failed -10000 0us",
                                               "B before request echo 2 s11", "handler",
                                               "B after request echo 2 s11: failed -1 0us"}));
}

TEST_F(ServerHooksTest, ARemovedHookSeesNoNewCallsButEndsTheOnesItBegan) {
  const std::uint64_t id = mServer->AddHook(Recording("A"));
  Call(R"({"id":1,"method":"echo","params":[]})");
  // Call 1 is still open here. Removing a hook works once; a second try with the same id returns
  // false.
  EXPECT_TRUE(mServer->RemoveHook(id));
  EXPECT_FALSE(mServer->RemoveHook(id));
  Call(R"({"id":2,"method":"echo","params":[]})");
  // Drops both responders unanswered. Call 1 began while A was present, so A hears its end as
  // "unanswered 0"; call 2 began after the removal and adds no line.
  mKept.clear();
  EXPECT_EQ(mEvents, (std::vector<std::string>{"A before request echo 1 s11", "handler", "handler",
                                               "A after request echo 1 s11: unanswered 0 0us"}));
}

}  // namespace
