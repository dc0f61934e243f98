/*
 * Drives the unix: and tcp: transports from both ends. Many tests put a raw socket on one side, so
 * that exact bytes can be written, cut short or left unread, and a Network on the other, whose
 * listeners record their calls in an Events object. Since those calls come from the network's
 * threads, tests wait for a count before reading values, and some destroy the network first so
 * that a late extra call would show. The remaining tests cover what happens to the file at a unix:
 * path and how tcp: specs name their port.
 */
#include "support/Deadline.h"
#include "support/Endpoints.h"
#include "support/Events.h"
#include "support/FailureText.h"
#include "support/Frames.h"
#include "support/RawListener.h"
#include "support/RawSocket.h"
#include "support/SessionText.h"
#include "support/TraceCapture.h"

#include <quilltransport/Network.h>
#include <quilltransport/NetworkCounters.h>
#include <quilltransport/TransportError.h>
#include <quilltransport/TransportFailure.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

// The socket transports on the wire: framing, limits against a raw peer, unix: socket files
// and tcp: ports.

namespace quilltransport {
namespace {

using quilltest::AsText;
using quilltest::Events;
using quilltest::FailureText;
using quilltest::RawConnect;
using quilltest::RawListener;
using quilltest::RawSocket;
using quilltest::SendText;
using quilltest::TextFrame;

// Records the calls a server makes under "start", "close" and "message".
void RecordServer(Server& server, Events& events) {
  // The listeners keep a reference to `events`, so it must outlive the network that calls them.
  // Returning kTransportErrorNone lets the session go on.
  server.AddSessionStartListener([&events](const boost::shared_ptr<Session>&) {
    events.Add("start");
    return kTransportErrorNone;
  });
  server.AddSessionCloseListener([&events](const boost::shared_ptr<Session>&) {
    events.Add("close");
    return kTransportErrorNone;
  });
  server.AddRequestListener(
      [&events](const boost::shared_ptr<Session>&, const ByteVectorPtr& bytes) {
        events.Add("message", AsText(*bytes));
        return kTransportErrorNone;
      });
}

// The parameter is the kind of socket; each test here runs once over unix: and once over tcp:.
class SocketTransportTest : public ::testing::TestWithParam<quilltest::Kind> {
 protected:
  // Where a server of this kind listens: "unix:<fresh path>" or "tcp:127.0.0.1:0".
  std::string ListenSpec() const { return quilltest::ListenSpecFor(GetParam(), "socket"); }

  // The first limit applies to a single message, the second to what may wait unsent in a session.
  // All other options keep their defaults.
  static boost::shared_ptr<Network> NetworkWith(std::size_t maxMessageBytes,
                                                std::size_t maxBacklogBytes) {
    NetworkOptions options;
    options.mMaxMessageBytes = maxMessageBytes;
    options.mMaxBacklogBytes = maxBacklogBytes;
    return Network::Create(options);
  }

  Events mEvents;  // outlives the networks below, whose listeners record into it
};

// The texts have 3, 0 and 300 bytes. 300 is 0x012C, so its header is 2C 01 00 00 and a wrong byte
// order would show there as well as in the first header.
TEST_P(SocketTransportTest, FramesCarryALittleEndianLengthBeforeTheBytes) {
  RawListener peer(ListenSpec());
  ASSERT_TRUE(peer.IsOpen());
  auto network = Network::Create();
  auto session = network->Connect(peer.Spec());
  RawSocket raw = peer.Accept();
  ASSERT_TRUE(raw.IsOpen());

  const std::string longText(300, 'l');
  for (const std::string& text : {std::string("abc"), std::string(), longText}) {
    ASSERT_EQ(SendText(*session, text), kTransportErrorNone);
  }
  std::vector<std::uint8_t> expected;
  for (const std::string& text : {std::string("abc"), std::string(), longText}) {
    const auto frame = TextFrame(text);
    expected.insert(expected.end(), frame.begin(), frame.end());
  }
  EXPECT_EQ(expected[0], 3);  // the first header, least significant byte first
  std::vector<std::uint8_t> received;
  ASSERT_TRUE(raw.ReadExactly(expected.size(), received));
  EXPECT_EQ(received, expected);

  // The other way, one byte at a time: frames are reassembled whatever the pieces.
  session->AddRequestListener(
      [this](const boost::shared_ptr<Session>&, const ByteVectorPtr& bytes) {
        mEvents.Add("message", AsText(*bytes));
        return kTransportErrorNone;
      });
  // 70000 is 0x011170, a length that needs three of the four header bytes.
  const std::string big(70000, 'b');
  std::vector<std::uint8_t> stream;
  for (const std::string& text : {std::string("hi"), std::string(), big}) {
    const auto frame = TextFrame(text);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  // The first two frames take 6 and 4 bytes and the third header another 4, so 64 single bytes
  // split every header and reach 50 bytes into the long body. The rest follows in one go.
  for (std::size_t i = 0; i < 64; ++i) ASSERT_TRUE(raw.WriteAll({stream[i]}));
  ASSERT_TRUE(raw.WriteAll(std::vector<std::uint8_t>(stream.begin() + 64, stream.end())));
  ASSERT_TRUE(mEvents.WaitForCount("message", 3));
  // The empty frame arrives as a message of its own and is not skipped.
  EXPECT_EQ(mEvents.Values("message"), (std::vector<std::string>{"hi", "", big}));
}

TEST_P(SocketTransportTest, OversizedLengthDisconnectsThePeerWithoutAllocatingTheFrame) {
  // Started before the network so that the line about the oversized frame cannot be missed.
  quilltest::TraceCapture trace("quilltransport");
  auto network = NetworkWith(1024, std::size_t{64} * 1024);
  auto server = network->Listen(ListenSpec());
  RecordServer(*server, mEvents);
  RawSocket raw = RawConnect(server->GetSpec());
  ASSERT_TRUE(raw.IsOpen());

  ASSERT_TRUE(raw.WriteAll(TextFrame(std::string(1024, 'a'))));  // at the limit: delivered
  ASSERT_TRUE(mEvents.WaitForCount("message", 1));
  // Only two bytes of body follow, so the server has to refuse on the header alone; waiting for
  // the rest would keep the connection open and fail WaitForEnd.
  std::vector<std::uint8_t> huge{0xFF, 0xFF, 0xFF, 0xFF, 'x', 'y'};  // 4 GiB - 1 announced
  ASSERT_TRUE(raw.WriteAll(huge));
  EXPECT_TRUE(raw.WaitForEnd());
  ASSERT_TRUE(mEvents.WaitForCount("close", 1));
  EXPECT_TRUE(trace.WaitForLine("frame of 4294967295 bytes exceeds the limit of 1024 bytes"));

  // One past the limit is refused as well.
  RawSocket second = RawConnect(server->GetSpec());
  ASSERT_TRUE(second.WriteAll(TextFrame(std::string(1025, 'a'))));
  EXPECT_TRUE(second.WaitForEnd());
  ASSERT_TRUE(mEvents.WaitForCount("close", 2));
  // Read after both closes have been recorded, which is why no session may still count as open.
  const NetworkCounters counters = network->GetCounters();
  EXPECT_EQ(counters.mFramesTooLarge, 2u);
  EXPECT_EQ(counters.mSessionsStarted, 2u);
  EXPECT_EQ(counters.mSessionsOpen, 0u);
  // With the network gone no further call can come, so a second close of either session would show
  // in the counts below.
  network.reset();
  EXPECT_EQ(mEvents.Count("message"), 1u);
  EXPECT_EQ(mEvents.Count("start"), 2u);
  EXPECT_EQ(mEvents.Count("close"), 2u);
}

// A peer writes many frames at once, of sizes around and past the first read buffer, and ends
// its stream: every answer, sent by the listener while the frames of one read are delivered,
// is written in order before the session closes.
TEST_P(SocketTransportTest, AnswersToOneReadAreWrittenInOrderBeforeThePeersEnd) {
  auto network = Network::Create();
  auto server = network->Listen(ListenSpec());
  RecordServer(*server, mEvents);
  // Runs in addition to the recording listener of RecordServer and sends each message straight
  // back from within the delivery.
  server->AddRequestListener(
      [](const boost::shared_ptr<Session>& session, const ByteVectorPtr& bytes) {
        return session->Send(bytes->data(), bytes->size());
      });
  RawSocket raw = RawConnect(server->GetSpec());
  ASSERT_TRUE(raw.IsOpen());
  std::vector<std::uint8_t> stream;
  for (std::size_t i = 0; i < 61; ++i) {
    // The leading number makes each text different, so answers in the wrong order would not
    // compare equal. Sizes jump about: i = 9 gives 1 + 8973 bytes, i = 10 gives 2 + 970, as 9970
    // wraps at 9000.
    const std::string text = std::to_string(i) + std::string((i * 997) % 9000, 'e');
    const auto frame = TextFrame(text);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(raw.WriteAll(stream));
  // Only the sending direction ends. The server sees the end of the stream while answers may still
  // be waiting, and the raw side can go on reading them.
  raw.ShutdownWrite();
  std::vector<std::uint8_t> received;
  ASSERT_TRUE(raw.ReadExactly(stream.size(), received));
  // An echoed message has the same frame as the original, so the answers must equal the stream
  // byte for byte.
  EXPECT_EQ(received, stream);
  EXPECT_TRUE(raw.WaitForEnd());
  ASSERT_TRUE(mEvents.WaitForCount("close", 1));
  EXPECT_EQ(mEvents.Count("message"), 61u);
}

TEST_P(SocketTransportTest, PeerVanishingInTheMiddleOfAFrameClosesTheSessionOnce) {
  auto network = Network::Create();
  auto server = network->Listen(ListenSpec());
  RecordServer(*server, mEvents);
  RawSocket raw = RawConnect(server->GetSpec());
  auto frame = TextFrame(std::string(100, 'h'));
  // Leaves the 4 bytes of header and 16 of the 100 bytes announced, so the message can never be
  // completed.
  frame.resize(20);
  ASSERT_TRUE(raw.WriteAll(frame));
  // The session must have started before the peer goes, or there might be no close to wait for.
  ASSERT_TRUE(mEvents.WaitForCount("start", 1));
  raw.Close();
  ASSERT_TRUE(mEvents.WaitForCount("close", 1));
  network.reset();
  EXPECT_EQ(mEvents.Count("message"), 0u);
  EXPECT_EQ(mEvents.Count("close"), 1u);
}

TEST_P(SocketTransportTest, DisconnectWritesWhatWasQueuedFirst) {
  RawListener peer(ListenSpec());
  auto network = Network::Create();
  auto session = network->Connect(peer.Spec());
  RawSocket raw = peer.Accept();
  std::vector<std::uint8_t> expected;
  // About 800 KB in 200 frames. The raw side reads nothing until after Disconnect, so whatever the
  // socket has not taken by then is still queued in the session.
  for (int i = 0; i < 200; ++i) {
    const std::string text = std::to_string(i) + std::string(4000, 'q');
    ASSERT_EQ(SendText(*session, text), kTransportErrorNone);
    const auto frame = TextFrame(text);
    expected.insert(expected.end(), frame.begin(), frame.end());
  }
  session->Disconnect();
  // True at once, even though the queue may still be on its way out.
  EXPECT_TRUE(session->IsDisconnected());
  std::vector<std::uint8_t> received;
  ASSERT_TRUE(raw.ReadExactly(expected.size(), received));
  EXPECT_EQ(received, expected);
  EXPECT_TRUE(raw.WaitForEnd());
}

TEST_P(SocketTransportTest, DestroyingTheNetworkDropsWhatASilentPeerDidNotRead) {
  RawListener peer(ListenSpec());
  auto network = NetworkWith(std::size_t{1024} * 1024, std::size_t{256} * 1024);
  auto session = network->Connect(peer.Spec());
  session->AddSessionCloseListener([this](const boost::shared_ptr<Session>&) {
    mEvents.Add("close");
    return kTransportErrorNone;
  });
  RawSocket raw = peer.Accept();  // never reads until the end
  // Far below the message limit of 1 MiB, so size cannot be why a send fails. Four chunks make up
  // the backlog limit of 256 KiB.
  const std::string chunk(std::size_t{64} * 1024, 's');
  // How much the system's socket buffers take before the backlog grows is not known, so the loop
  // sends until it is refused; the deadline keeps it from running on.
  const auto end = std::chrono::steady_clock::now() + quilltest::kDeadline;
  TransportError result = kTransportErrorNone;
  while (result == kTransportErrorNone && std::chrono::steady_clock::now() < end) {
    result = SendText(*session, chunk);
  }
  ASSERT_EQ(result, kTransportErrorBacklogFull);
  // Exactly one, because the loop stops at the first refused send.
  EXPECT_EQ(network->GetCounters().mSendsBacklogFull, 1u);
  session->Disconnect();  // lingers: the peer reads nothing
  // The close listener is called without waiting for the unsent data to leave.
  ASSERT_TRUE(mEvents.WaitForCount("close", 1));
  network.reset();  // ends the lingering
  // Reads away what the socket buffers still held, then finds the connection ended.
  EXPECT_TRUE(raw.WaitForEnd());
  EXPECT_EQ(mEvents.Count("close"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Sockets, SocketTransportTest,
                         ::testing::Values(quilltest::Kind::kUnix, quilltest::Kind::kTCP),
                         quilltest::KindName);

// Files at a unix: path.
class UnixSocketFileTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unlink(mPath.c_str()); }

  // Must stay above mSpec, whose initializer uses it: members are initialized in the order of
  // declaration.
  const std::string mPath = quilltest::FreshSocketPath("file");
  const std::string mSpec = "unix:" + mPath;
};

TEST_F(UnixSocketFileTest, SocketFileIsOwnerOnlyWhateverTheUmask) {
  // A umask of 0 masks nothing, so the 0600 below has to come from the transport itself. The umask
  // belongs to the whole process and is put back right after Listen.
  const mode_t previous = ::umask(0);
  auto network = Network::Create();
  auto server = network->Listen(mSpec);
  ::umask(previous);
  struct stat status{};
  ASSERT_EQ(::lstat(mPath.c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(UnixSocketFileTest, StaleSocketFileIsReplaced) {
  {
    // A server that dies without removing its file: the file is moved aside while the raw
    // listener closes (which would remove it), then put back.
    RawListener dead(mSpec);
    ASSERT_TRUE(dead.IsOpen());
    ::rename(mPath.c_str(), (mPath + ".keep").c_str());
  }
  ::rename((mPath + ".keep").c_str(), mPath.c_str());
  // Makes sure the stale file really is back in place; with nothing at the path, Listen would
  // succeed without replacing anything.
  struct stat status{};
  ASSERT_EQ(::lstat(mPath.c_str(), &status), 0);
  ASSERT_TRUE(S_ISSOCK(status.st_mode));

  Events events;
  auto network = Network::Create();
  auto server = network->Listen(mSpec);
  RecordServer(*server, events);
  // Connecting by path and getting a message through shows that the file now leads to the new
  // server.
  auto session = network->Connect(mSpec);
  ASSERT_EQ(SendText(*session, "fresh"), kTransportErrorNone);
  ASSERT_TRUE(events.WaitForCount("message", 1));
}

TEST_F(UnixSocketFileTest, LiveSocketIsNotReplaced) {
  Events events;
  auto network = Network::Create();
  auto server = network->Listen(mSpec);
  RecordServer(*server, events);
  // The second attempt comes from another network than the one that owns the live server.
  auto other = Network::Create();
  EXPECT_EQ(FailureText([&] { other->Listen(mSpec); }),
            "cannot listen on " + mSpec + ": Address already in use");
  auto session = other->Connect(mSpec);  // the first server still answers
  ASSERT_EQ(SendText(*session, "still here"), kTransportErrorNone);
  ASSERT_TRUE(events.WaitForCount("message", 1));
}

TEST_F(UnixSocketFileTest, OtherFilesAreNeverDeleted) {
  {
    // The inner scope closes the stream, so the text is on disk before Listen meets the file.
    std::ofstream file(mPath);
    file << "keep me";
  }
  auto network = Network::Create();
  // A regular file fails with "File exists", where a live socket gives "Address already in use".
  EXPECT_EQ(FailureText([&] { network->Listen(mSpec); }),
            "cannot listen on " + mSpec + ": File exists");
  std::ifstream file(mPath);
  std::string content;
  std::getline(file, content);
  EXPECT_EQ(content, "keep me");
}

TEST_F(UnixSocketFileTest, SocketFileGoesWithItsServer) {
  auto network = Network::Create();
  auto server = network->Listen(mSpec);
  // Only the server goes; the network stays, so the removal of the file cannot be put down to the
  // network's end.
  server.reset();
  struct stat status{};
  EXPECT_NE(::lstat(mPath.c_str(), &status), 0);
  EXPECT_EQ(FailureText([&] { network->Connect(mSpec); }),
            "cannot connect to " + mSpec + ": No such file or directory");
  server = network->Listen(mSpec);  // free again
  EXPECT_EQ(server->GetSpec(), mSpec);
}

TEST(TCPEndpointTest, PortZeroListensOnAFreePortThatTheSpecNames) {
  Events events;  // outlives the network, whose listeners record into it
  auto network = Network::Create();
  auto server = network->Listen("tcp:127.0.0.1:0");
  const std::string spec = server->GetSpec();
  ASSERT_EQ(spec.rfind("tcp:127.0.0.1:", 0), 0u) << spec;
  // The port is what follows the last colon. It has to be the one the system picked, not the 0
  // that was asked for.
  const int port = std::stoi(spec.substr(spec.rfind(':') + 1));
  EXPECT_GT(port, 0);
  RecordServer(*server, events);
  auto session = network->Connect(spec);
  EXPECT_EQ(session->GetSpec(), spec);
  ASSERT_EQ(SendText(*session, "ping"), kTransportErrorNone);
  ASSERT_TRUE(events.WaitForCount("message", 1));

  // The spec now names a definite port, so listening on it again collides, unlike a second request
  // for port 0.
  EXPECT_EQ(FailureText([&] { network->Listen(spec); }),
            "cannot listen on " + spec + ": Address already in use");
  session.reset();
  server.reset();
  EXPECT_EQ(FailureText([&] { network->Connect(spec); }),
            "cannot connect to " + spec + ": Connection refused");
}

TEST(TCPEndpointTest, IPv6AddressesAreBracketed) {
  Events events;
  auto network = Network::Create();
  boost::shared_ptr<Server> server;
  // A machine without an IPv6 loopback makes Listen throw; the test is then skipped rather than
  // failed.
  try {
    server = network->Listen("tcp:[::1]:0");
  } catch (const TransportFailure& failure) {
    GTEST_SKIP() << "no IPv6 loopback: " << failure.what();
  }
  const std::string spec = server->GetSpec();
  // The brackets keep the colons of the address apart from the one before the port.
  ASSERT_EQ(spec.rfind("tcp:[::1]:", 0), 0u) << spec;
  RecordServer(*server, events);
  auto session = network->Connect(spec);
  ASSERT_EQ(SendText(*session, "six"), kTransportErrorNone);
  ASSERT_TRUE(events.WaitForCount("message", 1));
}

}  // namespace
}  // namespace quilltransport
