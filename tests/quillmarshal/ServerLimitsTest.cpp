// The server's limits and its answers when memory runs out: the calls in progress a session may
// have ("Server busy" past them), std::bad_alloc in a handler, in the dispatch and in the
// reader, and the counters that tell of all of it. Messages go to the server as raw text over
// the test transport; its answers are the texts its session sent.

#include "support/ScopedHandler.h"
#include "support/ScriptedHandler.h"
#include "support/TestTransport.h"

#include <quillmarshal/ErrorCodes.h>
#include <quillmarshal/Pusher.h>
#include <quillmarshal/RPCServer.h>
#include <quillmarshal/RPCServerCounters.h>
#include <quillmarshal/Responder.h>

#include <quilltransport/Warnings.h>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

// ThreadSanitizer's runtime defines the global operator new itself, so a program built with it
// cannot inject allocation failures by replacing it.
#if defined(__SANITIZE_THREAD__)
#define QUILL_TEST_INJECTS_ALLOCATION_FAILURES 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUILL_TEST_INJECTS_ALLOCATION_FAILURES 0
#endif
#endif
#ifndef QUILL_TEST_INJECTS_ALLOCATION_FAILURES
#define QUILL_TEST_INJECTS_ALLOCATION_FAILURES 1
#endif

namespace {

// When not 0: the allocation on this thread that fails once, counted down from the arming.
thread_local std::size_t sFailingAllocation = 0;
thread_local bool sFailed = false;

#if QUILL_TEST_INJECTS_ALLOCATION_FAILURES
// Not inlined, so that the compiler does not see a free() of what operator new returned.
__attribute__((noinline)) void Release(void* block) noexcept { std::free(block); }
#endif

}  // namespace

#if QUILL_TEST_INJECTS_ALLOCATION_FAILURES
void* operator new(std::size_t size) {
  if (sFailingAllocation != 0 && --sFailingAllocation == 0) {
    sFailed = true;
    throw std::bad_alloc();
  }
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void operator delete(void* block) noexcept { Release(block); }

void operator delete(void* block, std::size_t) noexcept { Release(block); }
#endif

namespace {

using quillmarshal::Array;
using quillmarshal::Pusher;
using quillmarshal::Responder;
using quillmarshal::RPCServer;
using quillmarshal::RPCServerCounters;
using quilltest::ScopedHandler;
using quilltest::ScriptedHandler;
using quilltest::TestServer;
using quilltest::TestSession;
using quilltransport::WarningCount;
using quilltransport::WarningKind;

std::string Request(std::int64_t id, const char* method = "hold") {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":[]}";
}

std::string Exchange(std::int64_t xid, const char* method = "hold") {
  return "{\"xid\":" + std::to_string(xid) + ",\"method\":\"" + method + "\",\"params\":[]}";
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A server on the test transport with one started session, a handler "hold" that keeps every
// Responder and exchange it gets, and "raise", whose behaviour each test sets.
class ServerLimitsTest : public ::testing::Test {
 protected:
  ServerLimitsTest() {
    mHold->mOnRequest = [this](Responder& responder, Array&) { mHeld.push_back(responder); };
    mHold->mOnExchange = [this](boost::shared_ptr<Pusher> pusher, std::int64_t xid, Array&) {
      mPusher = pusher;
      mHeldExchanges.push_back(xid);
    };
    EXPECT_EQ(mTransport->DeliverSessionStart(mSession), 0);
  }

  void Send(const std::string& text) { Send(mSession, text); }
  void Send(const boost::shared_ptr<TestSession>& session, const std::string& text) {
    EXPECT_EQ(mTransport->DeliverMessageUTF8(session, text), 0);
  }
  std::string LastAnswer() { return mSession->SentText(mSession->SentCount() - 1); }

  const boost::shared_ptr<ScriptedHandler> mHold = boost::make_shared<ScriptedHandler>(false, 0);
  const boost::shared_ptr<ScriptedHandler> mRaise = boost::make_shared<ScriptedHandler>(false, 0);
  ScopedHandler mHoldRegistration{"hold", mHold};
  ScopedHandler mRaiseRegistration{"raise", mRaise};
  std::vector<Responder> mHeld;
  std::vector<std::int64_t> mHeldExchanges;
  boost::shared_ptr<Pusher> mPusher;

  const boost::shared_ptr<TestServer> mTransport = boost::make_shared<TestServer>();
  const boost::shared_ptr<TestSession> mSession = boost::make_shared<TestSession>(1);
  std::unique_ptr<RPCServer> mServer =
      std::make_unique<RPCServer>(mTransport, quillcore::AsciiToUTF16("Server"));
};

// The default limit: the 1024th call in progress is handed to its handler, the 1025th is
// answered "Server busy" without reaching it, and a call that ends frees its place.
TEST_F(ServerLimitsTest, SessionPastItsCallLimitIsAnsweredBusy) {
  ASSERT_EQ(mServer->GetMaxCallsPerSession(), RPCServer::kDefaultMaxCallsPerSession);
  ASSERT_EQ(RPCServer::kDefaultMaxCallsPerSession, 1024u);
  const std::uint64_t warned = WarningCount(WarningKind::kServerBusy);
  for (std::int64_t id = 1; id <= 1024; ++id) Send(Request(id));
  EXPECT_EQ(mHold->mRequests, 1024);
  EXPECT_EQ(mSession->SentCount(), 0u);

  Send(Request(1025));
  EXPECT_EQ(mHold->mRequests, 1024);
  ASSERT_EQ(mSession->SentCount(), 1u);
  const std::string busy = LastAnswer();
  EXPECT_TRUE(
      Contains(busy, R"({"error":{"code":-10008,"message":"Server busy","originalRequest":)"))
      << busy;
  EXPECT_TRUE(Contains(busy, R"("id":1025})")) << busy;
  EXPECT_EQ(WarningCount(WarningKind::kServerBusy), warned + 1);

  // Another session has its own limit.
  const auto other = boost::make_shared<TestSession>(2);
  ASSERT_EQ(mTransport->DeliverSessionStart(other), 0);
  Send(other, Request(1));
  EXPECT_EQ(mHold->mRequests, 1025);
  EXPECT_EQ(other->SentCount(), 0u);

  mHeld.front().SendSimpleOK();  // a place frees
  Send(Request(1026));
  EXPECT_EQ(mHold->mRequests, 1026);
  Send(Request(1027));
  EXPECT_EQ(mHold->mRequests, 1026);
  EXPECT_TRUE(Contains(LastAnswer(), R"("id":1027})"));
  EXPECT_EQ(mServer->GetCounters().mBusyAnswers, 2u);
  EXPECT_EQ(mServer->CountCallsInProgress(), 1025u);

  mServer->SetMaxCallsPerSession(0);  // no limit
  Send(Request(1028));
  EXPECT_EQ(mHold->mRequests, 1027);
}

// Exchanges take places until they end (by the server, or cancelled by the client); an
// exchange past the limit is answered busy under its "xid" and ended, whatever the loud
// failures setting says.
TEST_F(ServerLimitsTest, ExchangesHoldTheirPlacesUntilTheyEnd) {
  mServer->SetMaxCallsPerSession(3);
  Send(Exchange(1));
  Send(Exchange(2));
  Send(Request(3));
  ASSERT_EQ(mHold->mExchanges, 2);
  ASSERT_EQ(mHold->mRequests, 1);

  Send(Exchange(4));
  EXPECT_EQ(mHold->mExchanges, 2);
  ASSERT_EQ(mSession->SentCount(), 2u);
  EXPECT_TRUE(Contains(mSession->SentText(0),
                       R"({"error":{"code":-10008,"message":"Server busy","originalRequest":)"));
  EXPECT_TRUE(Contains(mSession->SentText(0), R"("xid":4})"));
  EXPECT_EQ(mSession->SentText(1),
            R"({"error":{"code":-10007,"message":"Exchange ended"},"xid":4})");
  EXPECT_EQ(mServer->CountCallsInProgress(), 3u);  // the live exchanges are untouched

  mPusher->SendResponseExGeneral(1, quillmarshal::Variant(new boost::any(std::int64_t(1))));
  Send(Request(5));  // an answer does not end an exchange
  EXPECT_EQ(mHold->mRequests, 1);

  mPusher->EndExchange(1);
  Send(Request(6));
  EXPECT_EQ(mHold->mRequests, 2);

  Send(R"({"method":"rpc.cancel","params":[{"xid":2}]})");
  Send(Exchange(7));
  EXPECT_EQ(mHold->mExchanges, 3);
  EXPECT_EQ(mServer->GetCounters().mBusyAnswers, 2u);
}

// A std::bad_alloc in a handler or in the dispatch before it ends the call with -10000, warns
// and leaves the session serving; a call answered before its handler ran out is not answered
// again. Exchanges are answered and ended even when loud failures are off.
TEST_F(ServerLimitsTest, OutOfMemoryWhileDispatchingIsAnswered) {
  const std::uint64_t warned = WarningCount(WarningKind::kOutOfMemory);
  bool answerFirst = false;
  mRaise->mOnRequest = [&](Responder& responder, Array&) {
    if (answerFirst) responder.SendSimpleOK();
    throw std::bad_alloc();
  };
  mRaise->mOnExchange = [](boost::shared_ptr<Pusher>, std::int64_t, Array&) {
    throw std::bad_alloc();
  };
  const std::string outOfMemory =
      R"({"error":{"code":-10000,"message":"Got std::exception 'std::bad_alloc'","originalRequest":)";

  Send(Request(1, "raise"));
  ASSERT_EQ(mSession->SentCount(), 1u);
  EXPECT_TRUE(Contains(LastAnswer(), outOfMemory)) << LastAnswer();
  EXPECT_TRUE(Contains(LastAnswer(), R"("id":1})"));

  answerFirst = true;
  Send(Request(2, "raise"));
  ASSERT_EQ(mSession->SentCount(), 2u);
  EXPECT_EQ(LastAnswer(), R"({"id":2,"result":{}})");

  Send(Exchange(3, "raise"));
  ASSERT_EQ(mSession->SentCount(), 4u);
  EXPECT_TRUE(Contains(mSession->SentText(2), outOfMemory));
  EXPECT_TRUE(Contains(mSession->SentText(2), R"("xid":3})"));
  EXPECT_EQ(LastAnswer(), R"({"error":{"code":-10007,"message":"Exchange ended"},"xid":3})");

  // Out of memory in the dispatch itself, before the handler is called.
  mRaise->mOnParameterCount = [] { throw std::bad_alloc(); };
  Send(Request(4, "raise"));
  ASSERT_EQ(mSession->SentCount(), 5u);
  EXPECT_TRUE(Contains(LastAnswer(), outOfMemory));
  EXPECT_TRUE(Contains(LastAnswer(), R"("id":4})"));
  mRaise->mOnParameterCount = nullptr;

  EXPECT_EQ(WarningCount(WarningKind::kOutOfMemory), warned + 4);
  EXPECT_EQ(mServer->GetCounters().mOutOfMemory, 4u);
  EXPECT_EQ(mServer->CountCallsInProgress(), 0u);
  Send(Request(5));
  EXPECT_EQ(mHold->mRequests, 1);
}

// A text whose reading runs out of memory names no call: it is dropped, counted and warned,
// and the session goes on. The failure is injected into the reader: the 200th allocation
// after the message arrives, far into a tree of 20000 numbers.
TEST_F(ServerLimitsTest, OutOfMemoryWhileReadingDropsTheText) {
  if (!QUILL_TEST_INJECTS_ALLOCATION_FAILURES) GTEST_SKIP() << "the sanitizer owns operator new";
  const std::uint64_t warned = WarningCount(WarningKind::kOutOfMemory);
  std::string numbers;
  for (int i = 0; i < 20000; ++i) numbers += i == 0 ? "1" : ",1";
  const std::string text = R"({"id":1,"method":"hold","params":[)" + numbers + "]}";
  bool arm = true;
  const quillcore::Guid arming =
      mTransport->AddRequestListener([&arm](const boost::shared_ptr<quilltransport::Session>&,
                                            const quilltransport::ByteVectorPtr&) {
        if (arm) sFailingAllocation = 200;  // runs just before the server's listener
        arm = false;
        return quilltransport::kTransportErrorNone;
      });
  // The server's listener runs after the arming one: listeners run in the order added.
  mServer = std::make_unique<RPCServer>(mTransport, quillcore::AsciiToUTF16("Server"));
  ASSERT_EQ(mTransport->DeliverSessionStart(mSession), 0);

  Send(text);
  sFailingAllocation = 0;
  ASSERT_TRUE(sFailed);
  EXPECT_EQ(mHold->mRequests, 0);
  EXPECT_EQ(mSession->SentCount(), 0u);
  EXPECT_EQ(WarningCount(WarningKind::kOutOfMemory), warned + 1);
  EXPECT_EQ(mServer->GetCounters().mOutOfMemory, 1u);

  Send(Request(2));
  EXPECT_EQ(mHold->mRequests, 1);
  mTransport->RemoveListener(arming);
}

// The counters after a scripted run of sessions and messages of every kind.
TEST_F(ServerLimitsTest, CountersTellWhatTheServerDid) {
  mServer->SetMaxCallsPerSession(2);
  mServer->SetSessionStartListener([](const boost::shared_ptr<quilltransport::Session>& session) {
    return session->GetSessionID() != 3;
  });
  const auto refused = boost::make_shared<TestSession>(3);
  EXPECT_NE(mTransport->DeliverSessionStart(refused), 0);
  const auto closing = boost::make_shared<TestSession>(4);
  EXPECT_EQ(mTransport->DeliverSessionStart(closing), 0);
  Send(closing, Request(1));
  EXPECT_EQ(mTransport->DeliverSessionClose(closing), 0);
  EXPECT_EQ(mTransport->DeliverSessionClose(refused), 0);

  Send(Request(1));
  Send(Exchange(2));
  Send(Request(3));                                        // busy
  Send(Request(4, "nothing"));                             // unknown: answered, never in progress
  Send(R"({"method":"rpc.cancel","params":[{"id":1}]})");  // ends request 1
  Send(R"({"method":"rpc.cancel","params":[{"id":99}]})");
  // Texts that do not parse reach the notification path, which raises for want of "params"
  // (the transport catches what a listener raises).
  for (const char* unparsed : {"{\"id\":5,", "[1]"}) {
    EXPECT_ANY_THROW(mTransport->DeliverMessageUTF8(mSession, unparsed));
  }
  Send(R"({"method":"note","params":[]})");

  const RPCServerCounters counters = mServer->GetCounters();
  EXPECT_EQ(counters.mSessionsStarted, 3u);
  EXPECT_EQ(counters.mSessionsOpen, 1u);
  EXPECT_EQ(counters.mSessionsRefused, 1u);
  EXPECT_EQ(counters.mRequestsReceived, 4u);
  EXPECT_EQ(counters.mExchangesReceived, 1u);
  EXPECT_EQ(counters.mCancellationsReceived, 2u);
  EXPECT_EQ(counters.mCallsInProgress, 1u);  // the exchange
  EXPECT_EQ(counters.mBusyAnswers, 1u);
  EXPECT_EQ(counters.mUnparsedTexts, 2u);
  EXPECT_EQ(counters.mOutOfMemory, 0u);
}

}  // namespace
