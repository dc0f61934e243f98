// A million calls of every kind leave the server's table of calls in progress empty: requests
// answered at once, later or never, exchanges completed, cancelled or ended by either side,
// and calls whose deadlines pass. The calls go over joined test sessions (delivery on the
// sending thread), and both clocks are the test's, so every checkpoint knows exactly which
// calls are still in progress, which deadline tasks still wait, and that every call the
// client sent has ended exactly once, the way its kind says.
//
// A session carries kCallsPerSession calls (the test transport keeps every message it sent),
// then closes; every other session closes in the middle of its last chunk, with calls still
// in progress, which its end must cancel.

#include "ValueReading.h"
#include "support/JSON.h"
#include "support/JoinedSessions.h"
#include "support/ScopedHandler.h"
#include "support/ScriptedHandler.h"
#include "support/StressBudget.h"
#include "support/TestTransport.h"
#include "support/ValueTrees.h"

#include <quillmarshal/CallOptions.h>
#include <quillmarshal/ErrorCodes.h>
#include <quillmarshal/Pusher.h>
#include <quillmarshal/RPCClient.h>
#include <quillmarshal/RPCServer.h>
#include <quillmarshal/Responder.h>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using quillmarshal::Array;
using quillmarshal::CallOptions;
using quillmarshal::Pusher;
using quillmarshal::Responder;
using quillmarshal::RPCClient;
using quillmarshal::RPCServer;
using quillmarshal::Variant;
using quillmarshal::WString;
using quilltest::Int;
using quilltest::Message;
using quilltest::ScopedHandler;
using quilltest::ScriptedHandler;
using quilltest::Wide;
using std::chrono::milliseconds;

constexpr std::size_t kCallsPerSession = 50000;
constexpr std::size_t kCallsPerCheckpoint = 250;
// Longer than every deadline below.
constexpr milliseconds kPastEveryDeadline(10);

// The calls, by what the handler and the client do with them. The handler learns the kind
// from the call's one param.
enum Kind : std::int64_t {
  kAnswered,                // answered at once
  kAnsweredBeforeDeadline,  // answered at once; its deadline tasks are dropped
  kDropped,                 // the handler drops its Responder; the client's deadline ends it
  kAnsweredLater,           // answered at the checkpoint, through a copy of the Responder
  kCancelledRequest,        // held; the client cancels it at once
  kExpiredRequest,          // held until its deadline passes on both sides
  kCompletedExchange,       // one answer; the client completes it at once
  kEndedExchange,           // one answer and the end marker, at once
  kEndedLaterExchange,      // ended by the server at the checkpoint
  kCancelledExchange,       // the client cancels it at once
  kExpiredExchange,         // live until its deadline passes on both sides
  kKinds
};

bool IsExchange(Kind kind) { return kind >= kCompletedExchange; }

std::optional<milliseconds> DeadlineOf(Kind kind) {
  switch (kind) {
    case kAnsweredBeforeDeadline:
    case kCancelledRequest:
    case kCompletedExchange:
      return milliseconds(5);
    case kDropped:
      return milliseconds(2);
    case kExpiredRequest:
      return milliseconds(3);
    case kExpiredExchange:
      return milliseconds(4);
    default:
      return std::nullopt;
  }
}

// How a call ended on the client.
enum class Outcome {
  kNone,
  kResult,
  kEnded,
  kCompleted,
  kDeadline,
  kCancelled,
  kTerminated,
  kOther
};

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kNone:
      return "nothing";
    case Outcome::kResult:
      return "a result";
    case Outcome::kEnded:
      return "the end marker";
    case Outcome::kCompleted:
      return "completion";
    case Outcome::kDeadline:
      return "-10005";
    case Outcome::kCancelled:
      return "-10006";
    case Outcome::kTerminated:
      return "-10001";
    case Outcome::kOther:
      return "another error";
  }
  return "?";
}

// The ending of a call whose session stays open until it has ended.
Outcome ExpectedOutcome(Kind kind) {
  switch (kind) {
    case kAnswered:
    case kAnsweredBeforeDeadline:
    case kAnsweredLater:
      return Outcome::kResult;
    case kDropped:
    case kExpiredRequest:
    case kExpiredExchange:
      return Outcome::kDeadline;
    case kCancelledRequest:
    case kCancelledExchange:
      return Outcome::kCancelled;
    case kCompletedExchange:
      return Outcome::kCompleted;
    case kEndedExchange:
    case kEndedLaterExchange:
      return Outcome::kEnded;
    default:
      return Outcome::kOther;
  }
}

// Still in progress on the server until the checkpoint resolves it.
bool StaysOnServer(Kind kind) {
  return kind == kAnsweredLater || kind == kExpiredRequest || kind == kEndedLaterExchange ||
         kind == kExpiredExchange;
}

// Cancelled on the server, with its cancellation callback run, before the checkpoint.
bool CancelledOnServer(Kind kind) {
  return kind == kCancelledRequest || kind == kExpiredRequest || kind == kCompletedExchange ||
         kind == kCancelledExchange || kind == kExpiredExchange;
}

Outcome OutcomeOfError(std::int32_t code) {
  switch (code) {
    case quillmarshal::kErrorDeadlineExceeded:
      return Outcome::kDeadline;
    case quillmarshal::kErrorRequestCancelled:
      return Outcome::kCancelled;
    case quillmarshal::kErrorConnectionTerminated:
      return Outcome::kTerminated;
    default:
      return Outcome::kOther;
  }
}

// A million in an optimised build; a tenth of it in a debug or sanitized one, where every
// message costs many times more. QUILL_CALL_TABLE_CALLS overrides both.
std::size_t CallCount() {
  if (const char* value = std::getenv("QUILL_CALL_TABLE_CALLS")) {
    const long long count = std::atoll(value);
    if (count > 0) return static_cast<std::size_t>(count);
  }
#ifdef NDEBUG
  const bool optimised = !quilltest::kSanitized;
#else
  const bool optimised = false;
#endif
  return optimised ? 1000000 : 100000;
}

class CallTableTest : public ::testing::Test {
 protected:
  // One call the client sent, and how it ended.
  struct Call {
    Kind mKind;
    int mEnds;
    Outcome mOutcome;
  };

  CallTableTest() {
    mCall->mOnRequest = [this](Responder& responder, Array& params) {
      OnRequest(responder, params);
    };
    mStream->mOnExchange = [this](boost::shared_ptr<Pusher> pusher, std::int64_t xid,
                                  Array& params) { OnExchange(pusher, xid, params); };
  }

  void OnRequest(Responder& responder, Array& params) {
    const Kind kind = static_cast<Kind>(quillmarshal::ReadInteger(params.at(0)));
    responder.OnCancelled([this] { ++mCancellations; });
    switch (kind) {
      case kAnswered:
      case kAnsweredBeforeDeadline:
        responder.SendGeneralResult(Int(kind));
        break;
      case kAnsweredLater:
        mLater.push_back(responder);
        break;
      case kCancelledRequest:
      case kExpiredRequest: {
        // Held until cancelled: the callback lets go of it (it must not hold the Responder
        // itself, which would keep its own call alive).
        const std::int64_t token = ++mHeldCount;
        mHeld.emplace(token, responder);
        responder.OnCancelled([this, token] { mHeld.erase(token); });
        break;
      }
      default:
        break;  // kDropped: the Responder goes unanswered with this frame
    }
  }

  void OnExchange(const boost::shared_ptr<Pusher>& pusher, std::int64_t xid, Array& params) {
    const Kind kind = static_cast<Kind>(quillmarshal::ReadInteger(params.at(0)));
    pusher->OnCancelled(xid, [this] { ++mCancellations; });
    switch (kind) {
      case kCompletedExchange:
        pusher->SendResponseExGeneral(xid, Int(kind));
        break;
      case kEndedExchange:
        pusher->SendResponseExGeneral(xid, Int(kind));
        pusher->EndExchange(xid);
        break;
      case kEndedLaterExchange:
        mToEnd.emplace_back(pusher, xid);
        break;
      default:
        break;  // live until the client cancels it or its deadline passes
    }
  }

  // A fresh pair of sessions with a server and a client on them.
  void OpenSession() {
    mSessions = std::make_unique<quilltest::JoinedSessions>();
    mServer = std::make_unique<RPCServer>(mSessions->mTransport, Wide("table-server"));
    ASSERT_EQ(mSessions->mTransport->DeliverSessionStart(mSessions->mServerSide), 0);
    mClient = std::make_unique<RPCClient>(mSessions->mClientSide, Wide("table-client"));
    mCalls.clear();
    mCalls.reserve(kCallsPerSession);
  }

  quilltest::TestTaskRunner& ClientRunner() { return *mSessions->mClientSide->DefaultTaskRunner(); }
  quilltest::TestTaskRunner& ServerRunner() { return *mSessions->mServerSide->DefaultTaskRunner(); }

  void Send(Kind kind) {
    const std::size_t token = mCalls.size();
    mCalls.push_back(Call{kind, 0, Outcome::kNone});
    ++mSent[kind];
    CallOptions options;
    options.mDeadline = DeadlineOf(kind);
    if (!IsExchange(kind)) {
      const std::int64_t id = mClient->SendRequest(
          Message("table.call", {Int(kind)}),
          [this, token](const Variant& result) {
            End(token, quilltest::HoldsInteger(result, mCalls[token].mKind) ? Outcome::kResult
                                                                            : Outcome::kOther);
          },
          [this, token](std::int32_t code, const WString&) { End(token, OutcomeOfError(code)); },
          options);
      if (kind == kCancelledRequest) {
        EXPECT_TRUE(mClient->CancelRequest(id));
      }
      return;
    }
    const std::int64_t xid = mClient->SendRequestEx(
        Message("table.stream", {Int(kind)}), [this](std::int64_t, const Variant&) { ++mAnswers; },
        [this, token](std::int64_t, std::int32_t code, const WString&) {
          End(token, OutcomeOfError(code));
        },
        [this, token](std::int64_t) { End(token, Outcome::kEnded); }, options);
    EXPECT_NE(xid, 0);
    if (kind == kCompletedExchange && mClient->CompleteRequestEx(xid)) {
      End(token, Outcome::kCompleted);
    }
    if (kind == kCancelledExchange) {
      EXPECT_TRUE(mClient->CancelRequestEx(xid));
    }
  }

  void End(std::size_t token, Outcome outcome) {
    Call& call = mCalls.at(token);
    if (++call.mEnds == 1) call.mOutcome = outcome;
  }

  // The calls of the chunk since the last checkpoint, by kind.
  std::array<std::size_t, kKinds> Chunk(std::size_t from) const {
    std::array<std::size_t, kKinds> kinds{};
    for (std::size_t token = from; token < mCalls.size(); ++token) ++kinds[mCalls[token].mKind];
    return kinds;
  }

  // Every call from `from` on ended once, with `expected(kind)`.
  template <typename Expected>
  void ExpectEnded(std::size_t from, Expected expected) {
    for (std::size_t token = from; token < mCalls.size(); ++token) {
      const Call& call = mCalls[token];
      if (call.mEnds == 1 && call.mOutcome == expected(call.mKind)) continue;
      ADD_FAILURE() << "call " << token << " of kind " << call.mKind << " ended " << call.mEnds
                    << " times, with " << OutcomeName(call.mOutcome) << ", not "
                    << OutcomeName(expected(call.mKind));
      return;
    }
  }

  // The chunk's calls that wait for the checkpoint are exactly those in progress; resolving
  // them (answers, end markers, both clocks past every deadline) leaves none.
  void Checkpoint(std::size_t from) {
    const std::array<std::size_t, kKinds> kinds = Chunk(from);
    std::size_t staying = 0, cancelled = 0;
    for (int kind = 0; kind < kKinds; ++kind) {
      if (StaysOnServer(static_cast<Kind>(kind))) staying += kinds[kind];
      if (CancelledOnServer(static_cast<Kind>(kind))) cancelled += kinds[kind];
    }
    EXPECT_EQ(mServer->CountCallsInProgress(), staying);
    EXPECT_EQ(mHeld.size(), kinds[kExpiredRequest]) << "held requests still held after cancel";
    EXPECT_EQ(ClientRunner().DelayedCount(),
              kinds[kDropped] + kinds[kExpiredRequest] + kinds[kExpiredExchange])
        << "client deadline tasks of calls that ended otherwise still wait";
    EXPECT_EQ(ServerRunner().DelayedCount(), kinds[kExpiredRequest] + kinds[kExpiredExchange])
        << "server deadline tasks of calls that ended otherwise still wait";

    std::vector<Responder> later;
    later.swap(mLater);
    for (Responder& responder : later) responder.SendGeneralResult(Int(kAnsweredLater));
    later.clear();
    for (const auto& exchange : mToEnd) exchange.first->EndExchange(exchange.second);
    mToEnd.clear();
    ClientRunner().AdvanceTime(kPastEveryDeadline);
    ClientRunner().RunAll();
    ServerRunner().AdvanceTime(kPastEveryDeadline);
    ServerRunner().RunAll();

    EXPECT_EQ(mServer->CountCallsInProgress(), 0u);
    EXPECT_TRUE(mHeld.empty());
    EXPECT_EQ(ClientRunner().DelayedCount(), 0u);
    EXPECT_EQ(ServerRunner().DelayedCount(), 0u);
    EXPECT_EQ(mCancellations, mCancellationsBefore + cancelled);
    mCancellationsBefore = mCancellations;
    ExpectEnded(from, ExpectedOutcome);
  }

  // Both ends close with the chunk's calls in progress: the server's end cancels every one of
  // them, the client's ends the requests and exchanges still pending with -10001.
  void CloseInTheMiddle(std::size_t from) {
    const std::array<std::size_t, kKinds> kinds = Chunk(from);
    // Cancelled by the client before, and cancelled now.
    const std::size_t cancelled = kinds[kCancelledRequest] + kinds[kCompletedExchange] +
                                  kinds[kCancelledExchange] + mServer->CountCallsInProgress();
    EXPECT_EQ(mSessions->mTransport->DeliverSessionClose(mSessions->mServerSide), 0);
    EXPECT_EQ(mServer->CountCallsInProgress(), 0u);
    EXPECT_TRUE(mHeld.empty());
    EXPECT_EQ(ServerRunner().DelayedCount(), 0u);
    EXPECT_EQ(mCancellations, mCancellationsBefore + cancelled);
    mCancellationsBefore = mCancellations;

    EXPECT_EQ(mSessions->mClientSide->DeliverClose(), 0);
    EXPECT_EQ(ClientRunner().DelayedCount(), 0u);
    // Answers after the end go nowhere and change nothing.
    for (Responder& responder : mLater) responder.SendGeneralResult(Int(kAnsweredLater));
    mLater.clear();
    for (const auto& exchange : mToEnd) exchange.first->EndExchange(exchange.second);
    mToEnd.clear();
    ClientRunner().RunAll();
    ServerRunner().RunAll();
    EXPECT_EQ(mServer->CountCallsInProgress(), 0u);
    ExpectEnded(from, [](Kind kind) {
      switch (kind) {
        case kDropped:
        case kAnsweredLater:
        case kExpiredRequest:
        case kEndedLaterExchange:
        case kExpiredExchange:
          return Outcome::kTerminated;
        default:
          return ExpectedOutcome(kind);
      }
    });
  }

  // The client goes (nothing is pending, so no callback runs), then the server's session.
  void CloseSession(bool serverSideOpen) {
    mClient.reset();
    for (std::size_t token = 0; token < mCalls.size(); ++token) {
      if (mCalls[token].mEnds != 1) {
        ADD_FAILURE() << "call " << token << " ended " << mCalls[token].mEnds << " times";
        break;
      }
    }
    if (serverSideOpen) {
      EXPECT_EQ(mSessions->mTransport->DeliverSessionClose(mSessions->mServerSide), 0);
    }
    EXPECT_EQ(mServer->CountCallsInProgress(), 0u);
    mServer.reset();
    mSessions.reset();
  }

  const boost::shared_ptr<ScriptedHandler> mCall = boost::make_shared<ScriptedHandler>(false, 1);
  const boost::shared_ptr<ScriptedHandler> mStream = boost::make_shared<ScriptedHandler>(false, 1);
  const ScopedHandler mCallRegistration{"table.call", mCall};
  const ScopedHandler mStreamRegistration{"table.stream", mStream};

  std::unique_ptr<quilltest::JoinedSessions> mSessions;
  std::unique_ptr<RPCServer> mServer;
  std::unique_ptr<RPCClient> mClient;

  std::vector<Call> mCalls;  // of the current session, by token
  std::array<std::size_t, kKinds> mSent{};
  std::size_t mAnswers = 0;

  std::vector<Responder> mLater;
  std::map<std::int64_t, Responder> mHeld;
  std::int64_t mHeldCount = 0;
  std::vector<std::pair<boost::shared_ptr<Pusher>, std::int64_t>> mToEnd;
  std::size_t mCancellations = 0;
  std::size_t mCancellationsBefore = 0;
};

TEST_F(CallTableTest, AMillionCallsLeaveTheTableEmpty) {
  const std::size_t total = CallCount();
  std::mt19937 random(7);
  std::size_t sent = 0;
  for (std::size_t session = 0; sent < total && !HasFailure(); ++session) {
    OpenSession();
    const std::size_t calls = std::min(kCallsPerSession, total - sent);
    const bool closesInTheMiddle = session % 2 == 1;
    std::size_t from = 0;
    while (mCalls.size() < calls && !HasFailure()) {
      const std::size_t chunk = std::min(kCallsPerCheckpoint, calls - mCalls.size());
      for (std::size_t i = 0; i < chunk; ++i) Send(static_cast<Kind>(random() % kKinds));
      if (mCalls.size() == calls && closesInTheMiddle) {
        CloseInTheMiddle(from);
      } else {
        Checkpoint(from);
      }
      from = mCalls.size();
    }
    sent += mCalls.size();
    CloseSession(!closesInTheMiddle);
  }
  EXPECT_EQ(sent, total);
  std::printf("[ calls    ] %zu calls, %zu exchange answers, %zu cancellations on the server\n",
              sent, mAnswers, mCancellations);
  for (int kind = 0; kind < kKinds; ++kind) EXPECT_GT(mSent[kind], 0u) << "kind " << kind;
}

}  // namespace
