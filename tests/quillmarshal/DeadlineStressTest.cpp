#include "ValueReading.h"
#include "support/Endpoints.h"
#include "support/Eventually.h"
#include "support/JSON.h"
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

#include <quilltransport/Network.h>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Deadlines of 0 to 3 ms race with the answers over real sessions: handlers answer at once,
// later from another thread, or never, and follow their calls' cancellation; client threads
// cancel, complete and send, while a chaos thread closes sessions at either end, destroys
// clients, clears pending requests and makes handlers give up. Every request and every
// exchange sent with an end callback must end exactly once, in a way its call allows; no
// callback may run once its client's destructor has returned; no cancellation callback of the
// server may run twice; and once every session has closed, the server follows no call.
// Runs for QUILL_STRESS_SECONDS (default 2) per wire.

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
using quilltest::Kind;
using quilltest::Message;
using quilltest::ScopedHandler;
using quilltest::ScriptedHandler;
using quilltest::Wide;
using quilltransport::Session;
using std::chrono::milliseconds;

constexpr int kClients = 4;
constexpr int kSendersPerClient = 2;
// Senders wait while this many calls are open, so that backlogs stay small.
constexpr std::size_t kMaxOpenCalls = 64;
// The error a handler answers with, and the one an exchange answers with before its end.
constexpr std::int32_t kHandlerError = 5;
constexpr std::int32_t kStepError = 3;
// Longer than every deadline a call is sent with.
constexpr milliseconds kLongestDeadline(4);
constexpr std::size_t kNoCall = static_cast<std::size_t>(-1);

// The call a test thread is cancelling, so that its -10006 can be checked to come on that
// thread, within the cancel; and whether the thread is one of the test's own.
thread_local std::size_t tCancelling = kNoCall;
thread_local bool tTestThread = false;

// Every call the test sends, the client it went through, and every callback that ends one.
// Threads: any. Locks: one mutex around the tables; callbacks record and return.
class CallBook {
 public:
  enum class End { kResult, kHandlerError, kEnded, kCompleted, kDeadline, kCancelled, kTerminated };

  std::uint64_t NewClient() {
    std::lock_guard<std::mutex> lock(mMutex);
    mClientGone.push_back(false);
    return mClientGone.size() - 1;
  }
  // Once the client's destructor has returned.
  void ClientGone(std::uint64_t client) {
    std::lock_guard<std::mutex> lock(mMutex);
    mClientGone.at(client) = true;
  }

  // A new request or exchange of `client`; a request's result must be `expected`.
  std::size_t NewCall(std::uint64_t client, bool exchange, bool deadline, std::int64_t expected) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCalls.push_back(Call{client, exchange, deadline, expected});
    return mCalls.size() - 1;
  }

  RPCClient::ResultCallback OnResult(std::size_t call) {
    return [this, call](const Variant& result) {
      std::int64_t expected;
      {
        std::lock_guard<std::mutex> lock(mMutex);
        expected = mCalls.at(call).mExpected;
      }
      Ended(call, End::kResult, quilltest::HoldsInteger(result, expected));
    };
  }
  RPCClient::ErrorCallback OnError(std::size_t call) {
    return [this, call](std::int32_t code, const WString&) { Failed(call, code); };
  }
  RPCClient::ExchangeResultCallback OnExchangeResult(std::size_t call) {
    return [this, call](std::int64_t, const Variant&) { Answered(call); };
  }
  RPCClient::ExchangeErrorCallback OnExchangeError(std::size_t call) {
    return [this, call](std::int64_t, std::int32_t code, const WString&) {
      if (code == kStepError) {
        Answered(call);
      } else {
        Failed(call, code);
      }
    };
  }
  RPCClient::ExchangeEndCallback OnEnd(std::size_t call) {
    return [this, call](std::int64_t) { Ended(call, End::kEnded, true); };
  }

  // The test completed exchange `call` (CompleteRequestEx returned true).
  void Completed(std::size_t call) { Ended(call, End::kCompleted, true); }
  // SendRequestEx returned 0: it has ended already.
  void Unsent(std::size_t call) {
    std::lock_guard<std::mutex> lock(mMutex);
    Call& entry = mCalls.at(call);
    entry.mUnsent = true;
    if (entry.mEnds == 0) ++mUnsent;  // else it counts as ended already
  }

  // True once no more than `most` calls are open (sent and not yet ended); false at `until`.
  bool WaitForRoom(std::size_t most, quilltest::Clock::time_point until) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mRoom.wait_until(lock, until, [&] { return mCalls.size() - mEnded - mUnsent <= most; });
  }
  // Calls ended by the server: results, error answers and end markers.
  std::size_t Answered() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mByEnd[static_cast<int>(End::kResult)] + mByEnd[static_cast<int>(End::kHandlerError)] +
           mByEnd[static_cast<int>(End::kEnded)];
  }

  // Fails the test unless every call sent ended exactly once and as it may, with no callback
  // late. Prints the figures under `label`.
  // An exchange that SendRequestEx reported as unsent (0) has ended too: with -10001, or with
  // the -10005 or -10001 that another thread delivered while the send was failing. One figure
  // is only printed: the answers that reached an exchange after it had ended, while its end ran
  // on another thread (a race the raw client documents).
  void ExpectExactlyOnce(const std::string& label) {
    std::lock_guard<std::mutex> lock(mMutex);
    std::size_t unended = 0, unsent = 0, unsentEnded = 0, exchanges = 0;
    for (std::size_t call = 0; call < mCalls.size(); ++call) {
      const Call& entry = mCalls[call];
      exchanges += entry.mExchange ? 1 : 0;
      if (entry.mUnsent) {
        ++unsent;
        unsentEnded += entry.mEnds != 0 ? 1 : 0;
      }
      if (entry.mEnds == 0) {
        ++unended;
        Describe("call " + std::to_string(call) + " never ended");
      }
    }
    std::printf(
        "[ stress   ] %s: calls %zu (exchanges %zu, unsent %zu, of them ended %zu): results %zu, "
        "handler errors %zu, end markers %zu, completed %zu, deadlines %zu, cancelled %zu, "
        "terminated %zu; exchange answers %zu, of them after their exchange's end %zu\n",
        label.c_str(), mCalls.size(), exchanges, unsent, unsentEnded, Count(End::kResult),
        Count(End::kHandlerError), Count(End::kEnded), Count(End::kCompleted),
        Count(End::kDeadline), Count(End::kCancelled), Count(End::kTerminated), mAnswers,
        mAnswersAfterEnd);
    EXPECT_EQ(unended, 0u) << "calls that never ended";
    EXPECT_EQ(mEndedTwice, 0u) << "calls that ended more than once";
    EXPECT_EQ(mLate, 0u) << "callbacks after their client was destroyed";
    EXPECT_EQ(mWrong, 0u) << "calls that ended in a way they may not";
    for (const std::string& problem : mProblems) ADD_FAILURE() << problem;
  }

 private:
  struct Call {
    std::uint64_t mClient;
    bool mExchange;
    bool mDeadline;
    std::int64_t mExpected;
    bool mUnsent = false;
    int mEnds = 0;
  };

  static const char* EndName(End end) {
    static const char* const kNames[] = {"a result",   "an error answer", "the end marker",
                                         "completion", "-10005",          "-10006",
                                         "-10001"};
    return kNames[static_cast<int>(end)];
  }

  void Failed(std::size_t call, std::int32_t code) {
    switch (code) {
      case quillmarshal::kErrorDeadlineExceeded:
        // On the client's task runner, never on a thread of the test.
        Ended(call, End::kDeadline, !tTestThread);
        break;
      case quillmarshal::kErrorRequestCancelled:
        Ended(call, End::kCancelled, tCancelling == call);
        break;
      case quillmarshal::kErrorConnectionTerminated:
        Ended(call, End::kTerminated, true);
        break;
      default:  // only a request's handler answers with an error, and only with its own
        Ended(call, End::kHandlerError, code == kHandlerError);
        break;
    }
  }

  void Ended(std::size_t call, End end, bool rightThread) {
    std::lock_guard<std::mutex> lock(mMutex);
    Call& entry = mCalls.at(call);
    const std::string name = "call " + std::to_string(call);
    if (++entry.mEnds == 1) {
      ++mEnded;
      mRoom.notify_all();
    } else {
      ++mEndedTwice;
      Describe(name + " ended again");
    }
    if (mClientGone.at(entry.mClient)) {
      ++mLate;
      Describe(name + " ended after its client was destroyed");
    }
    bool allowed = rightThread;
    switch (end) {
      case End::kResult:
      case End::kHandlerError:
        allowed = allowed && !entry.mExchange;
        break;
      case End::kEnded:
      case End::kCompleted:
        allowed = allowed && entry.mExchange;
        break;
      case End::kDeadline:
        allowed = allowed && entry.mDeadline;
        break;
      default:
        break;
    }
    if (!allowed) {
      ++mWrong;
      Describe(name + " ended by " + EndName(end) +
               (rightThread ? "" : ", on the wrong thread or with the wrong result"));
    }
    ++mByEnd[static_cast<int>(end)];
  }

  void Answered(std::size_t call) {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mAnswers;
    Call& entry = mCalls.at(call);
    if (mClientGone.at(entry.mClient)) {
      ++mLate;
      Describe("an exchange answer arrived after its client was destroyed");
    }
    if (entry.mEnds != 0) ++mAnswersAfterEnd;
  }

  std::size_t Count(End end) const { return mByEnd[static_cast<int>(end)]; }

  void Describe(const std::string& problem) {
    if (mProblems.size() < 10) mProblems.push_back(problem);
  }

  std::mutex mMutex;
  std::condition_variable mRoom;       // signalled as a call ends
  std::vector<Call> mCalls;            // guarded by mMutex, by call
  std::vector<bool> mClientGone;       // guarded by mMutex, by client
  std::size_t mEnded = 0;              // guarded by mMutex
  std::size_t mUnsent = 0;             // guarded by mMutex
  std::size_t mByEnd[7] = {};          // guarded by mMutex, by End
  std::size_t mEndedTwice = 0;         // guarded by mMutex
  std::size_t mLate = 0;               // guarded by mMutex
  std::size_t mWrong = 0;              // guarded by mMutex
  std::size_t mAnswers = 0;            // guarded by mMutex
  std::size_t mAnswersAfterEnd = 0;    // guarded by mMutex
  std::vector<std::string> mProblems;  // guarded by mMutex
};

// The server's methods; each follows its call's cancellation with a callback that must run at
// most once, and only once the call reads as cancelled:
//   "add"     two integers, answered with their sum at once;
//   "later"   two integers, answered with their sum (or kHandlerError) 0 to 3 ms later, from
//             the answerer thread;
//   "never"   no params, held until cancelled or until GiveUp drops it unanswered;
//   "stream"  an exchange of one param, the mode: 0 answers and ends at once, 1 answers and
//             ends 0 to 3 ms later from the answerer thread, 2 answers and never ends.
// Threads: handlers on transport threads, GiveUp from any. Locks: mMutex around the held
// requests and the answerer's queue, never held while answering or dropping a Responder.
class Handlers {
 public:
  Handlers() {
    mAdd->mOnRequest = [this](Responder& responder, Array& params) {
      responder.OnCancelled(Follow(responder));
      responder.SendGeneralResult(Int(Sum(params)));
    };
    mLater->mOnRequest = [this](Responder& responder, Array& params) {
      responder.OnCancelled(Follow(responder));
      const std::int64_t sum = Sum(params);
      Schedule([responder, sum]() mutable {
        if (sum % 4 == 0) {
          responder.SendError(kHandlerError, Wide("answered later"));
        } else {
          responder.SendGeneralResult(Int(sum));
        }
      });
    };
    mNever->mOnRequest = [this](Responder& responder, Array&) {
      std::uint64_t token;
      {
        std::lock_guard<std::mutex> lock(mMutex);
        token = ++mHeldCount;
        mHeld.emplace(token, responder);
      }
      responder.OnCancelled(Follow(responder));
      // Lets go of the request once cancelled; the callback must not hold the Responder,
      // which would keep its own call alive.
      responder.OnCancelled([this, token] { Release(token); });
    };
    mStream->mOnExchange = [this](boost::shared_ptr<Pusher> pusher, std::int64_t xid,
                                  Array& params) {
      pusher->OnCancelled(xid, Follow(pusher, xid));
      switch (quillmarshal::ReadInteger(params.at(0))) {
        case 0:
          pusher->SendResponseExGeneral(xid, Int(1));
          pusher->EndExchange(xid);
          break;
        case 1:
          Schedule([pusher, xid] {
            pusher->SendResponseExGeneral(xid, Int(2));
            pusher->EndExchange(xid);
          });
          break;
        default:
          pusher->SendResponseEx(xid, kStepError, Wide("step"));
          break;
      }
    };
    mAnswerer = std::thread([this] { Answer(); });
  }
  ~Handlers() { Stop(); }
  Handlers(const Handlers&) = delete;
  Handlers& operator=(const Handlers&) = delete;

  // The handler of "never" gives up every request it holds, unanswered.
  void GiveUp() {
    std::map<std::uint64_t, Responder> held;
    std::lock_guard<std::mutex> lock(mMutex);
    held.swap(mHeld);
    // `held` goes after the lock is released.
  }

  // Stops the answerer; what it has not answered yet is dropped.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mStopping = true;
    }
    mChanged.notify_all();
    if (mAnswerer.joinable()) mAnswerer.join();
    GiveUp();
  }

  std::atomic<std::size_t> mCancellations{0};
  std::atomic<std::size_t> mCancelledTwice{0};
  std::atomic<std::size_t> mCancelledLive{0};

 private:
  typedef std::chrono::steady_clock::time_point Time;
  struct Due {
    Time mTime;
    std::uint64_t mOrder;
    std::function<void()> mTask;
    bool operator<(const Due& other) const {
      return mTime != other.mTime ? mTime > other.mTime : mOrder > other.mOrder;
    }
  };

  static std::int64_t Sum(Array& params) {
    return quillmarshal::ReadInteger(params.at(0)) + quillmarshal::ReadInteger(params.at(1));
  }

  // A cancellation callback that counts its runs; `check` tells whether the call reads as
  // cancelled while it runs.
  boost::function<void()> Counted(std::function<bool()> check) {
    const auto runs = std::make_shared<std::atomic<int>>(0);
    return [this, runs, check] {
      if (runs->fetch_add(1) == 0) {
        ++mCancellations;
      } else {
        ++mCancelledTwice;
      }
      if (!check()) ++mCancelledLive;
    };
  }
  // Neither holds the Responder or the Pusher: a callback that did would keep its own call
  // alive.
  boost::function<void()> Follow(const Responder&) {
    return Counted([] { return true; });
  }
  boost::function<void()> Follow(const boost::shared_ptr<Pusher>& pusher, std::int64_t xid) {
    const boost::weak_ptr<Pusher> weak(pusher);
    return Counted([weak, xid] {
      const boost::shared_ptr<Pusher> live = weak.lock();
      return !live || live->IsCancelled(xid);
    });
  }

  void Release(std::uint64_t token) {
    std::optional<Responder> released;  // goes after the lock is released
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mHeld.find(token);
    if (found == mHeld.end()) return;
    released.emplace(std::move(found->second));
    mHeld.erase(found);
  }

  // Runs `task` on the answerer thread 0 to 3 ms from now.
  void Schedule(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      const auto delay = std::chrono::microseconds(mRandom() % 3000);
      mQueue.push(Due{std::chrono::steady_clock::now() + delay, ++mOrder, std::move(task)});
    }
    mChanged.notify_all();
  }

  void Answer() {
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mStopping) {
      if (mQueue.empty()) {
        mChanged.wait(lock);
        continue;
      }
      // A copy: the queue may grow, and move its elements, while the wait lets the lock go.
      const std::chrono::steady_clock::time_point due = mQueue.top().mTime;
      if (std::chrono::steady_clock::now() < due) {
        mChanged.wait_until(lock, due);
        continue;
      }
      std::function<void()> task = mQueue.top().mTask;
      mQueue.pop();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
    std::priority_queue<Due> dropped;
    dropped.swap(mQueue);
    lock.unlock();
  }

  const boost::shared_ptr<ScriptedHandler> mAdd = boost::make_shared<ScriptedHandler>(false, 2);
  const boost::shared_ptr<ScriptedHandler> mLater = boost::make_shared<ScriptedHandler>(false, 2);
  const boost::shared_ptr<ScriptedHandler> mNever = boost::make_shared<ScriptedHandler>(false, 0);
  const boost::shared_ptr<ScriptedHandler> mStream = boost::make_shared<ScriptedHandler>(false, 1);
  const ScopedHandler mAddRegistration{"add", mAdd};
  const ScopedHandler mLaterRegistration{"later", mLater};
  const ScopedHandler mNeverRegistration{"never", mNever};
  const ScopedHandler mStreamRegistration{"stream", mStream};

  std::mutex mMutex;
  std::condition_variable mChanged;
  std::map<std::uint64_t, Responder> mHeld;  // guarded by mMutex
  std::uint64_t mHeldCount = 0;              // guarded by mMutex
  std::priority_queue<Due> mQueue;           // guarded by mMutex
  std::uint64_t mOrder = 0;                  // guarded by mMutex
  std::mt19937 mRandom{11};                  // guarded by mMutex
  bool mStopping = false;                    // guarded by mMutex
  std::thread mAnswerer;
};

// One client position: the client in it is replaced, from any thread, while senders use it.
// Every other client has a default deadline of 2 ms.
struct ClientSlot {
  std::mutex mMutex;
  boost::shared_ptr<RPCClient> mClient;  // guarded by mMutex
  boost::shared_ptr<Session> mSession;   // guarded by mMutex
  std::uint64_t mGeneration = 0;         // guarded by mMutex
  bool mDefaultDeadline = false;         // guarded by mMutex
};

class DeadlineStressTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    quilltransport::NetworkOptions options;
    options.mIOThreads = 4;
    mNetwork = quilltransport::Network::Create(options);
    mTransportServer = mNetwork->Listen(quilltest::ListenSpecFor(GetParam(), "deadline"));
    mSpec = mTransportServer->GetSpec();
    mServer = boost::make_shared<RPCServer>(mTransportServer, Wide("deadline-server"));
    mServer->SetSessionStartListener([this](boost::shared_ptr<Session> session) {
      std::lock_guard<std::mutex> lock(mServerMutex);
      mServerSessions.push_back(session);
      return true;
    });
    // After the server's own: each runs once the server has done with the session.
    mTransportServer->AddSessionStartListener([this](boost::shared_ptr<Session>) {
      ++mSessionsStarted;
      return quilltransport::kTransportErrorNone;
    });
    mTransportServer->AddSessionCloseListener([this](boost::shared_ptr<Session>) {
      ++mSessionsClosed;
      return quilltransport::kTransportErrorNone;
    });
    for (ClientSlot& slot : mSlots) ReplaceClient(slot);
  }

  void TearDown() override {
    CloseEverything();
    mHandlers.Stop();
    mServer.reset();
    mTransportServer.reset();
    mNetwork.reset();
  }

  // Destroys every client and closes its session; afterwards no client callback can run.
  void CloseEverything() {
    for (ClientSlot& slot : mSlots) {
      boost::shared_ptr<RPCClient> client;
      boost::shared_ptr<Session> session;
      {
        std::lock_guard<std::mutex> lock(slot.mMutex);
        client.swap(slot.mClient);
        session.swap(slot.mSession);
      }
      client.reset();
      if (session) session->Disconnect();
    }
  }

  // A new session and client in `slot`; the old client goes when its last user drops it,
  // and its session is closed.
  void ReplaceClient(ClientSlot& slot) {
    const boost::shared_ptr<Session> session = mNetwork->Connect(mSpec);
    const std::uint64_t generation = mBook.NewClient();
    CallBook* const book = &mBook;
    const boost::shared_ptr<RPCClient> client(new RPCClient(session, Wide("deadline-client")),
                                              [book, generation](RPCClient* gone) {
                                                delete gone;
                                                book->ClientGone(generation);
                                              });
    const bool defaultDeadline = generation % 2 == 1;
    if (defaultDeadline) client->SetDefaultDeadline(milliseconds(2));
    boost::shared_ptr<RPCClient> oldClient;
    boost::shared_ptr<Session> oldSession;
    {
      std::lock_guard<std::mutex> lock(slot.mMutex);
      oldClient.swap(slot.mClient);
      oldSession.swap(slot.mSession);
      slot.mClient = client;
      slot.mSession = session;
      slot.mGeneration = generation;
      slot.mDefaultDeadline = defaultDeadline;
    }
    oldClient.reset();
    if (oldSession) oldSession->Disconnect();
  }

  static boost::shared_ptr<Session> SlotSession(ClientSlot& slot) {
    std::lock_guard<std::mutex> lock(slot.mMutex);
    return slot.mSession;
  }

  // A call that its sender cancels or completes later, unless it has ended by then.
  struct Recent {
    boost::weak_ptr<RPCClient> mClient;
    std::int64_t mID;
    std::size_t mCall;
    bool mExchange;
    quilltest::Clock::time_point mSent = {};
  };

  // Cancels `call`, or completes it when `complete` and it is an exchange.
  void Strike(const Recent& call, bool complete) {
    const boost::shared_ptr<RPCClient> owner = call.mClient.lock();
    if (!owner) return;
    tCancelling = call.mCall;
    if (!call.mExchange) {
      owner->CancelRequest(call.mID);
    } else if (!complete) {
      owner->CancelRequestEx(call.mID);
    } else if (owner->CompleteRequestEx(call.mID)) {
      mBook.Completed(call.mCall);
    }
    tCancelling = kNoCall;
  }

  // Sends requests and exchanges through the client of `slot`, deadlines of 0 to 3 ms for most,
  // and cancels or completes some of them soon after, and every one still open once the
  // longest deadline has passed (those without one would hold the backlog up otherwise).
  void Sender(ClientSlot& slot, unsigned seed) {
    tTestThread = true;
    std::mt19937 random(seed);
    std::deque<Recent> recent;
    for (auto now = quilltest::Clock::now(); now < mEnd; now = quilltest::Clock::now()) {
      while (!recent.empty() && now - recent.front().mSent > kLongestDeadline) {
        Strike(recent.front(), random() % 2 == 0);
        recent.pop_front();
      }
      // Until the oldest call this sender may have to cancel is due.
      const auto due = recent.empty() ? mEnd : recent.front().mSent + kLongestDeadline;
      if (!mBook.WaitForRoom(kMaxOpenCalls, std::min(due, mEnd))) continue;
      boost::shared_ptr<RPCClient> client;
      boost::shared_ptr<Session> session;
      std::uint64_t generation;
      bool defaultDeadline;
      {
        std::lock_guard<std::mutex> lock(slot.mMutex);
        client = slot.mClient;
        session = slot.mSession;
        generation = slot.mGeneration;
        defaultDeadline = slot.mDefaultDeadline;
      }
      // Sends on a closed session fail at once; a few of them are enough.
      if (session->IsDisconnected() && random() % 64 != 0) {
        std::this_thread::yield();
        continue;
      }
      const unsigned choice = random() % 20;
      if (choice >= 16) {
        if (!recent.empty()) Strike(recent[random() % recent.size()], choice >= 19);
        continue;
      }
      CallOptions options;
      if (random() % 5 != 0) options.mDeadline = milliseconds(random() % 4);
      const bool deadline = options.mDeadline || defaultDeadline;
      if (choice < 9) {
        const char* method = choice < 3 ? "add" : choice < 7 ? "later" : "never";
        const std::int64_t a = random() % 1000, b = random() % 1000;
        const std::size_t call = mBook.NewCall(generation, false, deadline, a + b);
        Array params;
        if (choice < 7) params = {Int(a), Int(b)};
        const std::int64_t id = client->SendRequest(Message(method, params), mBook.OnResult(call),
                                                    mBook.OnError(call), options);
        recent.push_back(Recent{client, id, call, false});
      } else {
        const std::size_t call = mBook.NewCall(generation, true, deadline, 0);
        const std::int64_t xid = client->SendRequestEx(
            Message("stream", {Int(random() % 3)}), mBook.OnExchangeResult(call),
            mBook.OnExchangeError(call), mBook.OnEnd(call), options);
        if (xid == 0) {
          mBook.Unsent(call);
          continue;
        }
        recent.push_back(Recent{client, xid, call, true});
      }
      recent.back().mSent = quilltest::Clock::now();
    }
  }

  void Chaos(unsigned seed) {
    tTestThread = true;
    std::mt19937 random(seed);
    std::size_t answered = 0;
    while (quilltest::Clock::now() < mEnd) {
      // Strikes come between answers, however fast the build runs: after a few answers, or
      // after a while when none come (everything may just have been closed).
      const auto quiet = quilltest::After(0.005);
      while (mBook.Answered() < answered + 1 + random() % 100 && quilltest::Clock::now() < quiet) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      answered = mBook.Answered();
      ClientSlot& slot = mSlots[random() % kClients];
      ++mChaosActions;
      switch (random() % 6) {
        case 0:  // the client's end closes its session
          SlotSession(slot)->Disconnect();
          break;
        case 1: {  // the server's end closes a session
          boost::shared_ptr<Session> session;
          {
            std::lock_guard<std::mutex> lock(mServerMutex);
            if (!mServerSessions.empty()) {
              session = mServerSessions[random() % mServerSessions.size()].lock();
            }
          }
          if (session) session->Disconnect();
          break;
        }
        case 2:
          ReplaceClient(slot);
          break;
        case 3:
          RPCClient::ClearRequestsFromAllClients();
          break;
        case 4:
          mHandlers.GiveUp();
          break;
        default: {
          boost::shared_ptr<RPCClient> client;
          {
            std::lock_guard<std::mutex> lock(slot.mMutex);
            client = slot.mClient;
          }
          client->ClearRequest();
          break;
        }
      }
      // A closed session carries nothing more: its slot gets a new client soon.
      if (SlotSession(slot)->IsDisconnected() && random() % 2 == 0) ReplaceClient(slot);
      ForgetClosedServerSessions();
    }
  }

  void ForgetClosedServerSessions() {
    std::lock_guard<std::mutex> lock(mServerMutex);
    auto live = mServerSessions.begin();
    for (const auto& weak : mServerSessions) {
      const boost::shared_ptr<Session> session = weak.lock();
      if (session && !session->IsDisconnected()) *live++ = weak;
    }
    mServerSessions.erase(live, mServerSessions.end());
  }

  // Declared first: calls and handlers outlive every client, session and server.
  CallBook mBook;
  Handlers mHandlers;

  quilltest::Clock::time_point mEnd;
  std::atomic<std::size_t> mChaosActions{0};
  std::atomic<std::size_t> mSessionsStarted{0};
  std::atomic<std::size_t> mSessionsClosed{0};

  boost::shared_ptr<quilltransport::Network> mNetwork;
  boost::shared_ptr<quilltransport::Server> mTransportServer;
  std::string mSpec;
  boost::shared_ptr<RPCServer> mServer;
  std::mutex mServerMutex;
  std::vector<boost::weak_ptr<Session>> mServerSessions;  // guarded by mServerMutex
  ClientSlot mSlots[kClients];
};

TEST_P(DeadlineStressTest, EveryCallEndsOnceWhileDeadlinesRaceTheAnswers) {
  const double seconds = quilltest::BudgetSeconds(2.0);
  mEnd = quilltest::After(seconds);
  std::vector<std::thread> threads;
  unsigned seed = 1;
  for (ClientSlot& slot : mSlots) {
    for (int i = 0; i < kSendersPerClient; ++i) {
      threads.emplace_back([this, &slot, seed] { Sender(slot, seed); });
      ++seed;
    }
  }
  threads.emplace_back([this, seed] { Chaos(seed); });
  for (std::thread& thread : threads) thread.join();

  CloseEverything();
  mBook.ExpectExactlyOnce(quilltest::KindName({GetParam(), 0}) + " deadlines");
  // The server has closed every session once as many have closed as started.
  EXPECT_TRUE(quilltest::Eventually([this] { return mSessionsClosed == mSessionsStarted; }))
      << mSessionsStarted << " sessions started, " << mSessionsClosed << " closed";
  EXPECT_EQ(mServer->CountCallsInProgress(), 0u);
  EXPECT_EQ(mHandlers.mCancelledTwice, 0u) << "cancellation callbacks that ran twice";
  EXPECT_EQ(mHandlers.mCancelledLive, 0u) << "cancellation callbacks of calls still live";
  std::printf("[ stress   ] chaos actions %zu, sessions %zu, server cancellations %zu\n",
              mChaosActions.load(), mSessionsStarted.load(), mHandlers.mCancellations.load());
  EXPECT_GT(mHandlers.mCancellations, 0u);
}

// SendRequestEx returns 0 when the transport refuses the exchange request, and the exchange
// has then ended exactly once. The session may end while the send fails, on the transport's
// thread (as the stress test sees it happen), or the call's deadline may pass meanwhile; here
// the session closes from within the refused send, and its close ends the exchange.
TEST(UnsentExchangeTest, EndsOnceThoughTheSessionEndsDuringTheSend) {
  for (const bool closeDuringSend : {false, true}) {
    SCOPED_TRACE(closeDuringSend ? "closed during the send" : "send refused");
    const auto session = boost::make_shared<quilltest::TestSession>(1);
    quilltest::TestSession* const raw = session.get();
    session->SetSendFunction([raw, closeDuringSend](const quilltest::ByteVector&, std::size_t) {
      if (closeDuringSend) {
        raw->SetDisconnected(true);
        EXPECT_EQ(raw->DeliverClose(), 0);
      }
      return quilltransport::kTransportErrorDisconnected;
    });
    RPCClient client(session, Wide("unsent"));
    std::vector<std::string> called;
    const std::int64_t xid = client.SendRequestEx(
        Message("stream", {Int(2)}),
        [&called](std::int64_t, const Variant&) { called.push_back("result"); },
        [&called](std::int64_t, std::int32_t code, const WString&) {
          called.push_back("error " + std::to_string(code));
        },
        [&called](std::int64_t) { called.push_back("end"); });
    EXPECT_EQ(xid, 0);
    EXPECT_EQ(called, std::vector<std::string>{"error -10001"});
  }
}

INSTANTIATE_TEST_SUITE_P(Wires, DeadlineStressTest, ::testing::Values(Kind::kUnix, Kind::kTCP),
                         quilltest::KindName);

}  // namespace
