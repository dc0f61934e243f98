/*
 * Checks the sending side of RPCClient: what is added to a message, how ids are handed out, and
 * when and on which thread pending requests fail. Callbacks record their endings under integer
 * keys, and the test session keeps the sent messages and the tasks posted to its runner.
 * Termination is started by the destructor, by a posted clearing task or by a session close, and
 * it ends requests but leaves exchanges pending. The id counter is shared by all clients in the
 * process, so a test that moves it must not lead it back onto an id still in use.
 */
#include <quillmarshal/RPCClient.h>

#include "RequestID.h"
#include "ValueReading.h"
#include "support/Deadline.h"
#include "support/Endings.h"
#include "support/JSON.h"
#include "support/TestTransport.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>

namespace {

using quillmarshal::GetIntegerMember;
using quillmarshal::RPCClient;
using quillmarshal::Variant;
using quilltest::Ending;
using quilltest::JSON;
using quilltest::ListenerKind;
using quilltest::Sent;
using quilltest::TestSession;
using quilltest::TestTaskRunner;
using quilltest::TestTransporter;
using quilltest::ThreadTaskRunner;
using quilltest::Wide;

// The code and text that a pending request gets when it is terminated, the same for each trigger.
constexpr std::int32_t kTerminated = -10001;
const char kTerminatedText[] = "RPC connection terminated";

// Builds a new tree on each call. Sending writes the id into the caller's object, so one shared
// tree would carry the id of an earlier send.
Variant Request() { return JSON(R"({"method":"m","params":[1,2]})"); }

// Gives each test a client on a session whose tasks wait for RunAll. mEndings comes first so that
// it outlives mClient, whose destructor still runs callbacks that record into it.
class RPCClientTest : public ::testing::Test {
 protected:
  // A task left queued holds its client's inner object, which holds the session and so the
  // runner that holds the task: run what is left once the client is gone, so that no test
  // leaves that cycle behind as a leak.
  ~RPCClientTest() override {
    mClient.reset();
    mSession->DefaultTaskRunner()->RunAll();
  }

  // Sends a request whose callbacks record under `key`; returns its id.
  std::int64_t Send(RPCClient& client, int key) {
    const Variant message = Request();
    client.SendRequest(message, mEndings.OnResult(key), mEndings.OnError(key));
    return GetIntegerMember(message, "id");
  }
  std::int64_t SendEx(RPCClient& client, int key) {
    return client.SendRequestEx(Request(), mEndings.OnExchangeResult(key),
                                mEndings.OnExchangeError(key));
  }

  // A terminated request ends through its error callback and never with a result.
  static void ExpectTerminated(const Ending& ending, int key) {
    EXPECT_EQ(ending.mKey, key);
    EXPECT_FALSE(ending.mIsResult);
    EXPECT_EQ(ending.mCode, kTerminated);
    EXPECT_EQ(ending.mText, kTerminatedText);
  }

  quilltest::Endings mEndings;
  boost::shared_ptr<TestSession> mSession = boost::make_shared<TestSession>(7);
  std::unique_ptr<RPCClient> mClient = std::make_unique<RPCClient>(mSession, Wide("Client"));
};

TEST_F(RPCClientTest, SendsAddOnlyTheIDToTheCallersObject) {
  const Variant request = Request();
  mClient->SendRequest(request, {}, {});
  const std::int64_t id = GetIntegerMember(request, "id");
  // The sent tree equals the caller's tree after the call, so the id was added to the object
  // itself and not to a private copy.
  EXPECT_EQ(quilltest::JSONText(Sent(*mSession, 0)), quilltest::JSONText(request));
  EXPECT_EQ(mSession->SentText(0),
            quilltest::Fill(R"({"id":$I,"method":"m","params":[1,2]})", "I", id));

  const Variant exchange = Request();
  const std::int64_t xid = mClient->SendRequestEx(exchange, {}, {});
  EXPECT_EQ(GetIntegerMember(exchange, "xid"), xid);
  EXPECT_FALSE(quillcore::ObjectHasProperty(exchange, "id"));
  EXPECT_EQ(mSession->SentText(1),
            quilltest::Fill(R"({"method":"m","params":[1,2],"xid":$X})", "X", xid));

  const Variant notification = Request();
  mClient->SendNotification(notification);
  // A notification expects no answer, so it gets neither "id" nor "xid" and the caller's object
  // stays as it was.
  EXPECT_EQ(quilltest::JSONText(notification), R"({"method":"m","params":[1,2]})");
  EXPECT_EQ(mSession->SentText(2), R"({"method":"m","params":[1,2]})");

  const std::vector<quilltest::ByteVector> bytes = mSession->SentMessages();
  // Two bytes for each character and two more for the message: this text has 29 characters and
  // takes 60 bytes.
  EXPECT_EQ(bytes[2].size(), 2 * std::string(R"({"method":"m","params":[1,2]})").size() + 2);
}

// Requests and exchanges of two clients on two sessions take their numbers in turn from one
// counter, so an id names one call in the whole process. The exact steps hold because nothing else
// sends meanwhile.
TEST_F(RPCClientTest, IDsRiseByOneAcrossClientsAndKinds) {
  const auto otherSession = boost::make_shared<TestSession>(8);
  RPCClient other(otherSession, Wide("Other"));

  const std::int64_t first = Send(*mClient, 1);
  EXPECT_EQ(SendEx(other, 2), first + 1);
  EXPECT_EQ(Send(other, 3), first + 2);
  EXPECT_EQ(SendEx(*mClient, 4), first + 3);
  // The number 1 is not handed out, not even to the first call in the process.
  EXPECT_GE(first, 2);
}

// The counter is 64 bits wide: the ids that follow 2^31 - 1 and 2^32 - 1 are new ones, never
// negative, never 0 (the "not sent" result of SendRequestEx), and never the key of a request
// that is still pending.
TEST_F(RPCClientTest, IDsNeverRepeatPast32Bits) {
  // Stays pending through all the cases, so that a later id that fell back onto its number would
  // take over its callbacks.
  const std::int64_t pending = Send(*mClient, 1);
  const std::int64_t before = pending;
  const struct {
    const char* mName;
    // The last id taken before the case. From 2^31 - 2 the request gets 2^31 - 1 and the exchange
    // 2^31; from 2^32 - 2 the exchange gets 2^32, whose low 32 bits are 0. In the third case the
    // request gets pending + 2^32, whose low 32 bits equal the pending id.
    std::int64_t mLast;
  } kCases[] = {
      {"Past2To31", std::numeric_limits<std::int32_t>::max() - 1},
      {"Past2To32", std::numeric_limits<std::uint32_t>::max() - 1},
      {"WhereA32BitCounterWrapsOntoAPendingID", pending - 1 + (std::int64_t{1} << 32)},
  };
  // Starts well above 1, the key of the request that stays pending.
  int key = 10;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    quillmarshal::SetLastRequestIDForTesting(c.mLast);
    const std::int64_t id = Send(*mClient, ++key);
    const std::int64_t xid = SendEx(*mClient, ++key);
    EXPECT_EQ(id, c.mLast + 1);
    EXPECT_EQ(xid, c.mLast + 2);
    // Read from the sent message, so the full width must survive serialisation as well as the
    // return value.
    EXPECT_EQ(GetIntegerMember(Sent(*mSession, mSession->SentCount() - 1), "xid"), xid);

    mSession->DeliverMessageUTF8(quilltest::Fill(R"({"id":$I,"result":"r"})", "I", id));
    mSession->DeliverMessageUTF8(quilltest::Fill(R"({"result":"x","xid":$X})", "X", xid));
    const std::vector<Ending> endings = mEndings.All();
    ASSERT_EQ(endings.size(), 2u);
    EXPECT_EQ(endings[0].mKey, key - 1);
    EXPECT_EQ(endings[1].mKey, key);
    EXPECT_EQ(endings[1].mXid, xid);
    mEndings.Clear();
  }
  mSession->DeliverMessageUTF8(quilltest::Fill(R"({"id":$I,"result":"first"})", "I", pending));
  ASSERT_EQ(mEndings.Count(), 1u);
  EXPECT_EQ(mEndings.All()[0].mKey, 1) << "the first request kept its own callbacks";

  quillmarshal::SetLastRequestIDForTesting(before);  // as if no test had jumped ahead
}

TEST_F(RPCClientTest, RequestOnBrokenSessionFailsLaterOnTheTaskRunner) {
  const struct {
    const char* mName;
    bool mDisconnected;  // else the send is refused, which disconnects the session
  } kCases[] = {{"AlreadyDisconnected", true}, {"SendRefused", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    const auto session = boost::make_shared<TestSession>(9);
    // Here the session is down before the request is sent; in the other case the send itself is
    // refused. Both must lead to the same termination.
    if (c.mDisconnected) session->SetDisconnected(true);
    if (!c.mDisconnected) session->FailSendNumber(1, quilltransport::kTransportErrorSendFailed);
    RPCClient client(session, Wide("Client"));
    quilltest::Endings endings;
    client.SendRequest(Request(), endings.OnResult(1), endings.OnError(1));

    // A session that is already disconnected is not disconnected a second time.
    EXPECT_EQ(session->DisconnectCount(), c.mDisconnected ? 0 : 1);
    EXPECT_EQ(endings.Count(), 0u) << "failed on the task runner, not in SendRequest";
    // One task, posted with flag 0. Failing later means that the caller's error callback never
    // runs inside its own call to SendRequest.
    EXPECT_EQ(session->DefaultTaskRunner()->PostedFlags(), std::vector<int>{0});
    EXPECT_EQ(session->DefaultTaskRunner()->RunAll(), 1u);
    ASSERT_EQ(endings.Count(), 1u);
    ExpectTerminated(endings.All()[0], 1);
  }
}

// The exchange is stored although its send fails and 0 is returned, so the caller has no xid to
// complete it by. CompleteAllRequestEx still finds it once, and then nothing is left.
TEST_F(RPCClientTest, RefusedExchangeReturnsZeroAndStaysPending) {
  mSession->FailSendNumber(1, quilltransport::kTransportErrorSendFailed);
  EXPECT_EQ(SendEx(*mClient, 1), 0);
  EXPECT_EQ(mSession->DisconnectCount(), 1);
  EXPECT_EQ(mSession->DefaultTaskRunner()->PostedCount(), 0u) << "no termination for exchanges";
  EXPECT_TRUE(mClient->CompleteAllRequestEx());
  EXPECT_FALSE(mClient->CompleteAllRequestEx());
}

TEST_F(RPCClientTest, ClientWithoutSessionKeepsRequestsUntilDestroyed) {
  auto client = std::make_unique<RPCClient>(nullptr, Wide("Alone"));
  EXPECT_FALSE(client->GetSession());
  EXPECT_FALSE(client->GetTransporter());
  EXPECT_EQ(SendEx(*client, 1), 0);
  // Stored although there is nothing to send it through, so the callback is still owed to the
  // caller.
  Send(*client, 2);
  client->SendNotification(Request());
  // Clearing needs a task runner, which is reached through the session. Without one, neither this
  // call nor the next ends the request.
  client->ClearRequest();
  RPCClient::ClearRequestsFromAllClients();
  EXPECT_EQ(mEndings.Count(), 0u);

  // The destructor needs no runner and ends the request directly. The exchange under key 1 gets no
  // callback.
  client.reset();
  ASSERT_EQ(mEndings.Count(), 1u);
  ExpectTerminated(mEndings.All()[0], 2);
}

TEST_F(RPCClientTest, AccessorsAndListeners) {
  // The id is the address of the client object, so it is unique only among clients that are alive.
  EXPECT_EQ(mClient->GetID(), reinterpret_cast<std::intptr_t>(mClient.get()));
  EXPECT_EQ(mClient->GetName(), Wide("Client"));
  EXPECT_EQ(mClient->GetSession(), mSession);
  EXPECT_EQ(mClient->GetTransporter(), mSession->GetTransporter());
  EXPECT_EQ(mSession->Listeners().LiveListeners(ListenerKind::kRequest), 1);
  EXPECT_EQ(mSession->Listeners().LiveListeners(ListenerKind::kSessionClose), 1);

  mClient.reset();
  EXPECT_EQ(mSession->Listeners().LiveListeners(ListenerKind::kRequest), 0);
  EXPECT_EQ(mSession->Listeners().LiveListeners(ListenerKind::kSessionClose), 0);
  EXPECT_EQ(mSession->Listeners().Removals(ListenerKind::kRequest), 1);
  EXPECT_EQ(mSession->Listeners().Removals(ListenerKind::kSessionClose), 1);
  // Each listener was removed once, by a registration that the session knew.
  EXPECT_EQ(mSession->Listeners().UnknownRemovals(), 0);
}

// Each trigger of termination fails the pending requests in ascending id order on its own
// thread, whatever order they were sent in; exchanges and empty error callbacks get nothing.
TEST_F(RPCClientTest, TerminationRunsInIDOrderOnTheThreadOfItsTrigger) {
  enum Trigger { kDestructor, kTaskRunner, kSessionClose };
  for (const Trigger trigger : {kDestructor, kTaskRunner, kSessionClose}) {
    SCOPED_TRACE(trigger);
    // Runs its tasks on a thread other than this one, so the thread of a callback tells who ran
    // it.
    const auto runner = boost::make_shared<ThreadTaskRunner>();
    const auto session = boost::make_shared<TestSession>(9);
    session->SetTransporter(boost::make_shared<TestTransporter>(runner));
    auto client = std::make_unique<RPCClient>(session, Wide("Client"));
    quilltest::Endings endings;

    // Requests pending under ids in the order of keys 5, 6, 7, sent in the order 7, 5, 6; the
    // counter is moved only onto ids that were never handed out.
    const Variant a = Request(), b = Request(), c = Request();
    // Takes base out of the counter, so the ids from base + 1 on are free for this test.
    const std::int64_t base = quillmarshal::NextRequestID();
    // The next id is base + 3, for key 7. Moving back to base then gives key 5 base + 1 and key 6
    // base + 2, so the order of ids differs from the order of sending.
    quillmarshal::SetLastRequestIDForTesting(base + 2);
    client->SendRequest(c, endings.OnResult(7), endings.OnError(7));
    quillmarshal::SetLastRequestIDForTesting(base);
    client->SendRequest(a, endings.OnResult(5), endings.OnError(5));
    client->SendRequest(b, endings.OnResult(6), endings.OnError(6));
    // Skips base + 3, which key 7 already has; key 8 gets base + 4 and the exchange base + 5.
    quillmarshal::SetLastRequestIDForTesting(base + 3);
    ASSERT_EQ(GetIntegerMember(c, "id"), base + 3);
    ASSERT_EQ(GetIntegerMember(b, "id"), base + 2);
    client->SendRequest(Request(), endings.OnResult(8), {});  // no error callback: skipped
    const std::int64_t xid =
        client->SendRequestEx(Request(), endings.OnExchangeResult(9), endings.OnExchangeError(9));

    std::thread::id expectedThread;
    switch (trigger) {
      case kDestructor: {
        std::size_t countAtReturn = 0;
        std::thread destroyer([&] {
          expectedThread = std::this_thread::get_id();
          client.reset();
          // Counted on the same thread right after the destructor, so callbacks that were merely
          // queued by it would be missing here.
          countAtReturn = endings.Count();
        });
        destroyer.join();
        EXPECT_EQ(countAtReturn, 3u) << "all ended before the destructor returned";
        break;
      }
      case kTaskRunner: {
        client->ClearRequest();
        ASSERT_TRUE(runner->WaitUntilIdle(quilltest::kDeadline));
        break;
      }
      case kSessionClose: {
        std::thread transport([&] {
          expectedThread = std::this_thread::get_id();
          EXPECT_EQ(session->DeliverClose(), 0);
        });
        transport.join();
        break;
      }
    }
    // Three of the five calls end: key 8 has no error callback to run and the exchange under key 9
    // is not terminated.
    ASSERT_TRUE(endings.WaitForCount(3));
    EXPECT_EQ(endings.Keys(), (std::vector<int>{5, 6, 7}));
    for (const Ending& ending : endings.All()) {
      ExpectTerminated(ending, ending.mKey);
      if (trigger == kTaskRunner) {
        EXPECT_NE(ending.mThread, std::this_thread::get_id());
      } else {
        EXPECT_EQ(ending.mThread, expectedThread);
      }
    }
    // In the destructor case the client is already gone. In the other two it is destroyed here
    // with no ending left to give, so the count stays at 3.
    if (client) {
      EXPECT_TRUE(client->CompleteRequestEx(xid)) << "the exchange stays pending";
      client.reset();
    }
    EXPECT_EQ(endings.Count(), 3u);
  }
}

// Only clients whose session has a transporter with a task runner are registered; the
// clearing is posted to each client's own runner and runs there, later.
TEST_F(RPCClientTest, ClearRequestsFromAllClientsPostsToEveryClientWithATaskRunner) {
  const auto otherSession = boost::make_shared<TestSession>(8);
  const auto noRunnerSession = boost::make_shared<TestSession>(9);
  // A transporter that has no task runner, as against the next session, which has no transporter
  // at all. Neither client can be reached by a clearing.
  noRunnerSession->SetTransporter(boost::make_shared<TestTransporter>(nullptr));
  const auto noTransporterSession = boost::make_shared<TestSession>(10);
  noTransporterSession->SetTransporter(nullptr);
  auto other = std::make_unique<RPCClient>(otherSession, Wide("Other"));
  RPCClient noRunner(noRunnerSession, Wide("NoRunner"));
  RPCClient noTransporter(noTransporterSession, Wide("NoTransporter"));
  EXPECT_FALSE(noTransporter.GetTransporter());

  Send(*mClient, 1);
  Send(*other, 2);
  Send(noRunner, 3);
  Send(noTransporter, 4);
  // Kept in variables of their own, so the runners can be examined after a client is gone.
  const auto mine = mSession->DefaultTaskRunner();
  const auto others = otherSession->DefaultTaskRunner();

  RPCClient::ClearRequestsFromAllClients();
  EXPECT_EQ(mine->PostedFlags(), std::vector<int>{0});
  EXPECT_EQ(others->PostedFlags(), std::vector<int>{0});
  EXPECT_EQ(mEndings.Count(), 0u) << "posted, not run";

  EXPECT_EQ(mine->RunAll(), 1u);
  ASSERT_EQ(mEndings.Count(), 1u);
  ExpectTerminated(mEndings.All()[0], 1);

  // A client destroyed before its task runs ends its requests in the destructor; the task,
  // which kept the inner object alive, then finds nothing to do.
  other.reset();
  ASSERT_EQ(mEndings.Count(), 2u);
  ExpectTerminated(mEndings.All()[1], 2);
  // The task does run, as the 1 shows, but the destructor has already taken the request, so it is
  // not ended twice.
  EXPECT_EQ(others->RunAll(), 1u);
  EXPECT_EQ(mEndings.Count(), 2u);

  // The clients without a task runner were not reached, and cannot clear on their own.
  noRunner.ClearRequest();
  noTransporter.ClearRequest();
  EXPECT_EQ(mEndings.Count(), 2u);
  EXPECT_EQ(noRunnerSession->DefaultTaskRunner()->PostedCount(), 0u);
  EXPECT_EQ(noTransporterSession->DefaultTaskRunner()->PostedCount(), 0u);

  // A destroyed client has left the registry.
  RPCClient::ClearRequestsFromAllClients();
  // Counts posts since the start, including tasks that have run: the second clearing adds one for
  // the live client and none for the destroyed one.
  EXPECT_EQ(mine->PostedCount(), 2u);
  EXPECT_EQ(others->PostedCount(), 1u);
}

TEST_F(RPCClientTest, ClearRequestFailsOnlyWhatIsPendingWhenItRuns) {
  Send(*mClient, 1);
  mClient->ClearRequest();
  // The task picks up the pending requests when it runs, not when it is posted, so this one is
  // ended with the first by a single task.
  Send(*mClient, 2);  // still before the task runs: terminated too
  const auto runner = mSession->DefaultTaskRunner();
  EXPECT_EQ(runner->RunAll(), 1u);
  EXPECT_EQ(mEndings.Keys(), (std::vector<int>{1, 2}));

  Send(*mClient, 3);
  EXPECT_EQ(mEndings.Count(), 2u) << "a later request is not touched";
  // The request sent after the task had run is left to the destructor, which ends it as the third.
  mClient.reset();
  EXPECT_EQ(mEndings.Keys(), (std::vector<int>{1, 2, 3}));
}

}  // namespace
