#include <quilltransport/Network.h>

#include "support/Endpoints.h"
#include "support/Events.h"
#include "support/FailureText.h"
#include "support/Frames.h"
#include "support/RawListener.h"
#include "support/RawSocket.h"
#include "support/SessionText.h"
#include "support/TraceCapture.h"

#include <quilltransport/NetworkCounters.h>
#include <quilltransport/NetworkOptions.h>
#include <quilltransport/Server.h>
#include <quilltransport/Session.h>
#include <quilltransport/TransportError.h>
#include <quilltransport/Warnings.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

// The time limits of socket sessions: a frame that does not arrive in time, an idle session,
// a connect that does not finish, and the keepalive settings of tcp: sockets.

namespace quilltransport {
namespace {

using quilltest::Events;
using quilltest::Kind;
using quilltest::RawSocket;

class NetworkTimeLimitsTest : public ::testing::TestWithParam<Kind> {
 protected:
  // Starts a network with `options` (one I/O thread: the timers of all sessions expire in
  // order) and a server on it that records "start", "close" and "message".
  void Start(NetworkOptions options) {
    options.mIOThreads = 1;
    mNetwork = Network::Create(options);
    mServer = mNetwork->Listen(quilltest::ListenSpecFor(GetParam(), "time"));
    Events* events = &mEvents;
    std::mutex* mutex = &mMutex;
    std::vector<boost::shared_ptr<Session>>* sessions = &mSessions;
    mServer->AddSessionStartListener([=](const boost::shared_ptr<Session>& session) {
      {
        const std::lock_guard<std::mutex> lock(*mutex);
        sessions->push_back(session);
      }
      events->Add("start", std::to_string(session->GetSessionID()));
      return kTransportErrorNone;
    });
    mServer->AddSessionCloseListener([events](const boost::shared_ptr<Session>& session) {
      events->Add("close", std::to_string(session->GetSessionID()));
      return kTransportErrorNone;
    });
    mServer->AddRequestListener(
        [events](const boost::shared_ptr<Session>&, const ByteVectorPtr& bytes) {
          events->Add("message", quilltest::AsText(*bytes));
          return kTransportErrorNone;
        });
  }

  void TearDown() override {
    mServer.reset();
    mNetwork.reset();
    const std::lock_guard<std::mutex> lock(mMutex);
    mSessions.clear();
  }

  // The server end of the n-th session (0-based) once it started; empty at the deadline.
  boost::shared_ptr<Session> ServerSession(std::size_t n) {
    if (!mEvents.WaitForCount("start", n + 1)) return nullptr;
    const std::lock_guard<std::mutex> lock(mMutex);
    return mSessions.at(n);
  }

  quilltest::TraceCapture mTrace{"quilltransport"};  // warnings are on by default
  Events mEvents;                                    // outlives the network
  boost::shared_ptr<Network> mNetwork;
  boost::shared_ptr<Server> mServer;

 private:
  std::mutex mMutex;
  std::vector<boost::shared_ptr<Session>> mSessions;  // guarded by mMutex
};

TEST_P(NetworkTimeLimitsTest, FrameThatDoesNotArriveInTimeClosesTheSession) {
  NetworkOptions options;
  options.mFrameTimeout = std::chrono::milliseconds(50);
  Start(options);
  // Whole frames leave a session alone; it is still open when the slow one is closed, though
  // it started first and its timer, on the same thread, would have expired first.
  RawSocket whole = quilltest::RawConnect(mServer->GetSpec());
  ASSERT_TRUE(whole.WriteAll(quilltest::TextFrame("whole")));
  ASSERT_TRUE(mEvents.WaitForCount("message", 1));

  RawSocket slow = quilltest::RawConnect(mServer->GetSpec());
  auto half = quilltest::TextFrame(std::string(100, 'h'));
  half.resize(50);
  ASSERT_TRUE(slow.WriteAll(half));
  EXPECT_TRUE(slow.WaitForEnd());
  ASSERT_TRUE(mEvents.WaitForCount("close", 1));
  EXPECT_TRUE(mTrace.WaitForLine("frame-timeout: " + mServer->GetSpec()));
  EXPECT_TRUE(mTrace.WaitForLine("a frame did not arrive in full within 50 ms"));
  EXPECT_EQ(mEvents.Count("message"), 1u);
  EXPECT_EQ(mNetwork->GetCounters().mFrameTimeouts, 1u);

  ASSERT_TRUE(whole.WriteAll(quilltest::TextFrame("still")));
  ASSERT_TRUE(mEvents.WaitForCount("message", 2));
  EXPECT_EQ(mEvents.Count("close"), 1u);
}

TEST_P(NetworkTimeLimitsTest, IdleSessionIsClosedButOneWithQueuedBytesIsNot) {
  NetworkOptions options;
  options.mIdleTimeout = std::chrono::milliseconds(50);
  options.mMaxBacklogBytes = std::size_t{32} * 1024 * 1024;
  Start(options);
  // The peer of the first session never reads: what the server sends stays queued, so the
  // session is not idle. Its timer, on the same thread, expires before the second session's.
  RawSocket stuck = quilltest::RawConnect(mServer->GetSpec());
  ASSERT_TRUE(stuck.IsOpen());
  const boost::shared_ptr<Session> stuckSession = ServerSession(0);
  ASSERT_TRUE(stuckSession);
  const std::string chunk(std::size_t{64} * 1024, 'q');
  TransportError sent = kTransportErrorNone;
  while (sent == kTransportErrorNone) sent = quilltest::SendText(*stuckSession, chunk);
  ASSERT_EQ(sent, kTransportErrorBacklogFull);

  RawSocket idle = quilltest::RawConnect(mServer->GetSpec());
  ASSERT_TRUE(idle.WriteAll(quilltest::TextFrame("once")));  // traffic, then none
  ASSERT_TRUE(mEvents.WaitForCount("start", 2));
  EXPECT_TRUE(idle.WaitForEnd());
  ASSERT_TRUE(mEvents.WaitForCount("close", 1));
  EXPECT_EQ(mEvents.Values("close"), std::vector<std::string>{mEvents.Values("start").at(1)});
  EXPECT_TRUE(mTrace.WaitForLine("idle-timeout: " + mServer->GetSpec()));
  EXPECT_TRUE(mTrace.WaitForLine("no traffic for 50 ms"));
  EXPECT_EQ(mNetwork->GetCounters().mIdleTimeouts, 1u);
  EXPECT_FALSE(stuckSession->IsDisconnected());
  EXPECT_EQ(mEvents.Values("message"), std::vector<std::string>{"once"});
}

// A listening socket with a full queue that never accepts: connecting to it waits for ever.
class FullListener {
 public:
  explicit FullListener(Kind kind) {
    const std::string spec = quilltest::ListenSpecFor(kind, "full");
    sockaddr_storage storage;
    const socklen_t length = quilltest::RawAddress(spec, storage);
    mListener = RawSocket(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(mListener.FD(), reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::listen(mListener.FD(), 0) != 0) {
      return;
    }
    mSpec = spec;
    if (kind == Kind::kTCP) {
      sockaddr_in bound{};
      socklen_t boundLength = sizeof(bound);
      ::getsockname(mListener.FD(), reinterpret_cast<sockaddr*>(&bound), &boundLength);
      mSpec = "tcp:127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
    } else {
      mPath = spec.substr(5);
    }
    // A queue of length 0 holds one connection; the others only fill what may wait.
    for (int i = 0; i < 4; ++i) {
      RawSocket filler(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      const socklen_t fillerLength = quilltest::RawAddress(mSpec, storage);
      if (::connect(filler.FD(), reinterpret_cast<sockaddr*>(&storage), fillerLength) != 0 &&
          errno == EAGAIN) {
        break;  // a unix: queue says at once that it is full
      }
      if (i == 0) WaitUntilConnected(filler);  // queued before the next ones try
      mFillers.push_back(std::move(filler));
    }
  }
  ~FullListener() {
    if (!mPath.empty()) ::unlink(mPath.c_str());
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  const std::string& Spec() const { return mSpec; }

 private:
  static void WaitUntilConnected(const RawSocket& socket) {
    pollfd ready{socket.FD(), POLLOUT, 0};
    ::poll(&ready, 1, static_cast<int>(quilltest::kDeadline.count() * 1000));
  }

  RawSocket mListener;
  std::vector<RawSocket> mFillers;
  std::string mSpec;
  std::string mPath;
};

TEST_P(NetworkTimeLimitsTest, ConnectGivesUpAfterItsTimeout) {
  FullListener full(GetParam());
  ASSERT_FALSE(full.Spec().empty());
  NetworkOptions options;
  options.mConnectTimeout = std::chrono::milliseconds(100);
  Start(options);
  const std::uint64_t warnedBefore = WarningCount(WarningKind::kConnectTimeout);
  EXPECT_EQ(quilltest::FailureText([&] { mNetwork->Connect(full.Spec()); }),
            "cannot connect to " + full.Spec() + ": timed out after 100 ms");
  EXPECT_EQ(mNetwork->GetCounters().mConnectTimeouts, 1u);
  EXPECT_EQ(WarningCount(WarningKind::kConnectTimeout), warnedBefore + 1);
  EXPECT_TRUE(mTrace.WaitForLine("connect-timeout: " + full.Spec() + ": timed out after 100 ms"));
  EXPECT_EQ(mNetwork->GetCounters().mSessionsOpen, 0u);

  // Within the limit a connection is made as before.
  const boost::shared_ptr<Session> session = mNetwork->Connect(mServer->GetSpec());
  ASSERT_EQ(quilltest::SendText(*session, "made"), kTransportErrorNone);
  ASSERT_TRUE(mEvents.WaitForCount("message", 1));
}

INSTANTIATE_TEST_SUITE_P(Sockets, NetworkTimeLimitsTest, ::testing::Values(Kind::kUnix, Kind::kTCP),
                         quilltest::KindName);

// The keepalive settings of a tcp: socket, as the system reports them.
struct KeepAlive {
  int mOn = -1;
  int mIdle = -1;  // seconds; mIdle, mInterval and mCount are compared only while mOn
  int mInterval = -1;
  int mCount = -1;
  int mUserTimeout = -1;  // milliseconds

  bool operator==(const KeepAlive& other) const {
    return mOn == other.mOn && mUserTimeout == other.mUserTimeout &&
           (mOn == 0 ||
            (mIdle == other.mIdle && mInterval == other.mInterval && mCount == other.mCount));
  }
};

std::ostream& operator<<(std::ostream& out, const KeepAlive& k) {
  return out << "{on " << k.mOn << ", idle " << k.mIdle << " s, interval " << k.mInterval
             << " s, count " << k.mCount << ", user timeout " << k.mUserTimeout << " ms}";
}

KeepAlive KeepAliveOf(int fd) {
  KeepAlive k;
  const auto get = [fd](int level, int name, int& value) {
    socklen_t length = sizeof(value);
    ::getsockopt(fd, level, name, &value, &length);
  };
  get(SOL_SOCKET, SO_KEEPALIVE, k.mOn);
  get(IPPROTO_TCP, TCP_KEEPIDLE, k.mIdle);
  get(IPPROTO_TCP, TCP_KEEPINTVL, k.mInterval);
  get(IPPROTO_TCP, TCP_KEEPCNT, k.mCount);
  get(IPPROTO_TCP, TCP_USER_TIMEOUT, k.mUserTimeout);
  return k;
}

sockaddr_in AddressOf(int fd, bool peer) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (peer) {
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length);
  } else {
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  }
  return address;
}

// The descriptor of this process whose own address (or, with `peer`, its peer's) is
// `address`; -1 when none is.
int SocketAt(const sockaddr_in& address, bool peer) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in found{};
    socklen_t length = sizeof(found);
    const int result = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&found), &length)
                            : ::getsockname(fd, reinterpret_cast<sockaddr*>(&found), &length);
    if (result == 0 && found.sin_family == AF_INET && found.sin_port == address.sin_port &&
        found.sin_addr.s_addr == address.sin_addr.s_addr) {
      return fd;
    }
  }
  return -1;
}

TEST(TCPKeepAliveTest, BothEndsOfATCPSessionCarryTheKeepAliveSettings) {
  NetworkOptions chosen;
  chosen.mKeepAliveIdle = std::chrono::seconds(7);
  chosen.mKeepAliveInterval = std::chrono::seconds(2);
  chosen.mKeepAliveCount = 5;
  chosen.mTCPUserTimeout = std::chrono::milliseconds(1500);
  NetworkOptions off;
  off.mKeepAliveIdle = std::chrono::seconds(0);
  const struct {
    const char* mName;
    NetworkOptions mOptions;
    KeepAlive mExpected;
  } kCases[] = {
      {"Defaults", NetworkOptions(), {1, 30, 10, 3, 60000}},
      {"Chosen", chosen, {1, 7, 2, 5, 1500}},
      {"KeepAliveOff", off, {0, 0, 0, 0, 60000}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    const boost::shared_ptr<Network> network = Network::Create(c.mOptions);

    // Connected: the network's socket is the one whose address the raw server sees as peer.
    quilltest::RawListener listener("tcp:127.0.0.1:0");
    ASSERT_TRUE(listener.IsOpen());
    const boost::shared_ptr<Session> connected = network->Connect(listener.Spec());
    const RawSocket accepted = listener.Accept();
    ASSERT_TRUE(accepted.IsOpen());
    const int connectedFD = SocketAt(AddressOf(accepted.FD(), true), false);
    ASSERT_GE(connectedFD, 0);
    EXPECT_EQ(KeepAliveOf(connectedFD), c.mExpected);

    // Accepted: the network's socket is the one whose peer is the raw client.
    Events events;
    const boost::shared_ptr<Server> server = network->Listen("tcp:127.0.0.1:0");
    server->AddSessionStartListener([&events](const boost::shared_ptr<Session>&) {
      events.Add("start");
      return kTransportErrorNone;
    });
    const RawSocket client = quilltest::RawConnect(server->GetSpec());
    ASSERT_TRUE(client.IsOpen());
    ASSERT_TRUE(events.WaitForCount("start", 1));
    const int acceptedFD = SocketAt(AddressOf(client.FD(), false), true);
    ASSERT_GE(acceptedFD, 0);
    EXPECT_NE(acceptedFD, client.FD());
    EXPECT_EQ(KeepAliveOf(acceptedFD), c.mExpected);
  }
}

// A peer that stops taking data (its window stays shut) is given up by the system after
// TCP_USER_TIMEOUT, and the session says so.
TEST(TCPKeepAliveTest, PeerThatStopsTakingDataIsGivenUpAfterTheUserTimeout) {
  quilltest::TraceCapture trace("quilltransport");
  Events events;
  NetworkOptions options;
  options.mTCPUserTimeout = std::chrono::milliseconds(200);
  options.mMaxBacklogBytes = std::size_t{16} * 1024 * 1024;
  const boost::shared_ptr<Network> network = Network::Create(options);
  const boost::shared_ptr<Server> server = network->Listen("tcp:127.0.0.1:0");
  std::mutex mutex;
  boost::shared_ptr<Session> accepted;  // guarded by mutex
  server->AddSessionStartListener([&](const boost::shared_ptr<Session>& session) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      accepted = session;
    }
    events.Add("start");
    return kTransportErrorNone;
  });
  server->AddSessionCloseListener([&events](const boost::shared_ptr<Session>&) {
    events.Add("close");
    return kTransportErrorNone;
  });
  const RawSocket silent = quilltest::RawConnect(server->GetSpec());  // never reads
  ASSERT_TRUE(events.WaitForCount("start", 1));
  boost::shared_ptr<Session> session;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    session.swap(accepted);
  }
  const std::string chunk(std::size_t{64} * 1024, 'w');
  TransportError sent = kTransportErrorNone;
  while (sent == kTransportErrorNone) sent = quilltest::SendText(*session, chunk);
  ASSERT_EQ(sent, kTransportErrorBacklogFull);
  ASSERT_TRUE(events.WaitForCount("close", 1));
  EXPECT_TRUE(trace.WaitForLine("keepalive: " + server->GetSpec() + " session"));
  EXPECT_EQ(network->GetCounters().mKeepaliveFailures, 1u);
}

}  // namespace
}  // namespace quilltransport
