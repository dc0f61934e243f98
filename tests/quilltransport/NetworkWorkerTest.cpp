#include <quilltransport/Network.h>

#include "support/Eventually.h"
#include "support/Gate.h"
#include "support/NetworkFixture.h"

#include <quilltransport/NetworkOptions.h>
#include <quilltransport/TransportError.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

// Large messages go to the request listeners on the worker threads: a listener that works long
// on one holds up neither the other sessions of its I/O thread nor the order of its own.

namespace quilltransport {
namespace {

using quilltest::AsText;
using quilltest::Eventually;
using quilltest::Gate;
using quilltest::Kind;
using quilltest::SendText;

constexpr std::size_t kLargeBytes = std::size_t{64} * 1024;

// Every session on the one I/O thread, large messages on the two workers.
class NetworkWorkerTest : public quilltest::NetworkFixture {
 protected:
  virtual std::size_t WorkerMessageBytes() const { return NetworkOptions().mWorkerMessageBytes; }

  void SetUp() override {
    NetworkOptions options;
    options.mIOThreads = 1;
    options.mWorkerThreads = 2;
    options.mWorkerMessageBytes = WorkerMessageBytes();
    StartNetworks(options);
    Listen();
    // A large message waits at mGate: "entered" says it arrived, "message" its session and
    // text (the first bytes of a large one) once its listener call is done.
    mServer->AddRequestListener(
        [this](const boost::shared_ptr<Session>& session, const ByteVectorPtr& bytes) {
          const std::string text = AsText(*bytes).substr(0, 5);
          if (bytes->size() >= kLargeBytes) {
            mEvents.Add("entered", text);
            mGate.Wait();
          }
          mEvents.Add("server-sequence",
                      "message:" + std::to_string(session->GetSessionID()) + ":" + text);
          mEvents.Add("message", text);  // last: tests wait for it, then read the sequence
          return kTransportErrorNone;
        });
  }

  void TearDown() override {
    mGate.Open();
    NetworkFixture::TearDown();
  }

  // A session whose listener waits on a large message, another that sends meanwhile.
  void ExpectNoSessionHeldUp() {
    auto slow = ConnectClient(false);
    auto quick = ConnectClient(false);
    ASSERT_EQ(SendText(*slow, "large" + std::string(kLargeBytes, 'x')), kTransportErrorNone);
    ASSERT_EQ(SendText(*slow, "after"), kTransportErrorNone);
    ASSERT_TRUE(mEvents.WaitForCount("entered", 1));
    ASSERT_EQ(SendText(*quick, "quick"), kTransportErrorNone);
    ASSERT_TRUE(mEvents.WaitForCount("message", 1));
    EXPECT_EQ(mEvents.Values("message"), std::vector<std::string>{"quick"});
    mGate.Open();
    ASSERT_TRUE(mEvents.WaitForCount("message", 3));
    // The message behind the large one waited for it.
    EXPECT_EQ(mEvents.Values("message"), (std::vector<std::string>{"quick", "large", "after"}));
  }

  Gate mGate;
};

// The same with every message on the workers: the sessions' strands keep them apart there.
class NetworkEveryMessageOnWorkersTest : public NetworkWorkerTest {
 protected:
  std::size_t WorkerMessageBytes() const override { return 0; }
};

TEST_P(NetworkWorkerTest, AListenerWorkingOnALargeMessageHoldsUpNoOtherSession) {
  ExpectNoSessionHeldUp();
}

TEST_P(NetworkEveryMessageOnWorkersTest, AListenerWorkingOnAMessageHoldsUpNoOtherSession) {
  ExpectNoSessionHeldUp();
}

TEST_P(NetworkWorkerTest, ASessionClosingDuringALargeMessageClosesAfterIt) {
  auto client = Connect();
  const auto server = ServerSession(0);
  ASSERT_TRUE(server);
  const std::string id = std::to_string(server->GetSessionID());
  ASSERT_EQ(SendText(*client, "large" + std::string(kLargeBytes, 'x')), kTransportErrorNone);
  ASSERT_EQ(SendText(*client, "after"), kTransportErrorNone);
  ASSERT_TRUE(mEvents.WaitForCount("entered", 1));
  client->Disconnect();
  ASSERT_TRUE(Eventually([&server] { return server->IsDisconnected(); }));
  mGate.Open();
  ASSERT_TRUE(mEvents.WaitForCount("server-close", 1));
  // What arrived behind the large message is dropped with the close, as held messages are.
  EXPECT_EQ(mEvents.Values("server-sequence"),
            (std::vector<std::string>{"start:" + id, "message:" + id + ":large", "close:" + id}));
}

TEST_P(NetworkWorkerTest, DestroyingTheNetworkDuringALargeMessageClosesAfterIt) {
  auto client = ConnectClient(false);
  const auto server = ServerSession(0);
  ASSERT_TRUE(server);
  const std::string id = std::to_string(server->GetSessionID());
  ASSERT_EQ(SendText(*client, "large" + std::string(kLargeBytes, 'x')), kTransportErrorNone);
  ASSERT_TRUE(mEvents.WaitForCount("entered", 1));
  std::thread opener([this, &server] {
    Eventually([&server] { return server->IsDisconnected(); });
    mGate.Open();
  });
  StopNetworks();  // returns once every listener call has happened
  opener.join();
  EXPECT_EQ(mEvents.Values("server-sequence"),
            (std::vector<std::string>{"start:" + id, "message:" + id + ":large", "close:" + id}));
}

INSTANTIATE_TEST_SUITE_P(Transports, NetworkWorkerTest,
                         ::testing::Values(Kind::kMemory, Kind::kUnix, Kind::kTCP),
                         quilltest::KindName);
INSTANTIATE_TEST_SUITE_P(Transports, NetworkEveryMessageOnWorkersTest,
                         ::testing::Values(Kind::kMemory, Kind::kUnix, Kind::kTCP),
                         quilltest::KindName);

}  // namespace
}  // namespace quilltransport
