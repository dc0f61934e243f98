#include <quilltransport/Network.h>

#include "support/Endpoints.h"
#include "support/Events.h"
#include "support/Eventually.h"
#include "support/Frames.h"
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

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

// What a listening socket does when it may not, or cannot, take another session: past the
// session cap it accepts and closes at once; out of descriptors it rests, says so once, and
// accepts again once descriptors are free.

namespace quilltransport {
namespace {

using quilltest::Events;
using quilltest::Kind;
using quilltest::RawSocket;

// Takes every free descriptor of the process while it lives: the soft RLIMIT_NOFILE comes
// down to a small figure (descriptors above it stay open) and every number under it is
// filled. Restores both when destroyed.
class DescriptorDrought {
 public:
  DescriptorDrought() {
    ::getrlimit(RLIMIT_NOFILE, &mSaved);
    rlimit lowered = mSaved;
    lowered.rlim_cur = std::min<rlim_t>(mSaved.rlim_cur, kFilledBelow);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      mFilled.push_back(fd);
    }
  }
  ~DescriptorDrought() { End(); }
  DescriptorDrought(const DescriptorDrought&) = delete;
  DescriptorDrought& operator=(const DescriptorDrought&) = delete;

  // True when opening a descriptor now fails with EMFILE.
  static bool IsDry() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd < 0 && errno == EMFILE;
  }

  void End() {
    for (const int fd : mFilled) ::close(fd);
    mFilled.clear();
    ::setrlimit(RLIMIT_NOFILE, &mSaved);
  }

 private:
  static constexpr rlim_t kFilledBelow = 256;
  rlimit mSaved{};
  std::vector<int> mFilled;
};

// An open socket of the family of `spec`, not yet connected.
RawSocket UnconnectedSocket(const std::string& spec) {
  sockaddr_storage storage;
  quilltest::RawAddress(spec, storage);
  return RawSocket(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

bool ConnectRaw(RawSocket& socket, const std::string& spec) {
  sockaddr_storage storage;
  const socklen_t length = quilltest::RawAddress(spec, storage);
  return ::connect(socket.FD(), reinterpret_cast<sockaddr*>(&storage), length) == 0;
}

// Lines of `lines` that contain `text`.
std::size_t LinesWith(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
    return line.find(text) != std::string::npos;
  }));
}

class NetworkSessionCapTest : public ::testing::TestWithParam<Kind> {
 protected:
  // Starts a network with `options` and a server on it that records its sessions under
  // "start", "close" and "message".
  void Start(const NetworkOptions& options) {
    mNetwork = Network::Create(options);
    mServer = mNetwork->Listen(quilltest::ListenSpecFor(GetParam(), "cap"));
    Events* events = &mEvents;
    mServer->AddSessionStartListener([events](const boost::shared_ptr<Session>&) {
      events->Add("start");
      return kTransportErrorNone;
    });
    mServer->AddSessionCloseListener([events](const boost::shared_ptr<Session>&) {
      events->Add("close");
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
  }

  quilltest::TraceCapture mTrace{"quilltransport"};  // warnings are on by default
  Events mEvents;                                    // outlives the network
  boost::shared_ptr<Network> mNetwork;
  boost::shared_ptr<Server> mServer;
};

TEST_P(NetworkSessionCapTest, ConnectionPastTheCapIsAcceptedAndClosedAtOnce) {
  NetworkOptions options;
  options.mMaxSessions = 2;
  Start(options);
  RawSocket first = quilltest::RawConnect(mServer->GetSpec());
  RawSocket second = quilltest::RawConnect(mServer->GetSpec());
  ASSERT_TRUE(mEvents.WaitForCount("start", 2));  // at the cap: both are sessions

  RawSocket refused = quilltest::RawConnect(mServer->GetSpec());
  ASSERT_TRUE(refused.IsOpen());
  EXPECT_TRUE(refused.WaitForEnd());  // taken from the listen queue and closed
  EXPECT_TRUE(mTrace.WaitForLine("session-cap: " + mServer->GetSpec()));
  NetworkCounters counters = mNetwork->GetCounters();
  EXPECT_EQ(counters.mSessionsRefused, 1u);
  EXPECT_EQ(counters.mSessionsOpen, 2u);
  EXPECT_EQ(counters.mSessionsStarted, 2u);

  // A session that closes frees its place for the next connection, which works as any other.
  first.Close();
  ASSERT_TRUE(mEvents.WaitForCount("close", 1));
  RawSocket next = quilltest::RawConnect(mServer->GetSpec());
  ASSERT_TRUE(next.WriteAll(quilltest::TextFrame("after")));
  ASSERT_TRUE(mEvents.WaitForCount("message", 1));
  EXPECT_EQ(mEvents.Values("message"), std::vector<std::string>{"after"});
  counters = mNetwork->GetCounters();
  EXPECT_EQ(counters.mSessionsRefused, 1u);
  EXPECT_EQ(counters.mSessionsStarted, 3u);
  EXPECT_EQ(mEvents.Count("start"), 3u);
}

TEST_P(NetworkSessionCapTest, RunningOutOfDescriptorsWarnsOnceAndAcceptingResumes) {
  NetworkOptions options;
  options.mIOThreads = 1;
  Start(options);
  const std::uint64_t warnedBefore = WarningCount(WarningKind::kDescriptors);
  // The client's socket exists before the drought; connecting it takes no descriptor.
  RawSocket client = UnconnectedSocket(mServer->GetSpec());
  ASSERT_TRUE(client.IsOpen());
  DescriptorDrought drought;
  ASSERT_TRUE(DescriptorDrought::IsDry());
  ASSERT_TRUE(ConnectRaw(client, mServer->GetSpec()));  // waits in the listen queue
  // The first failure and at least two retries after the rest.
  ASSERT_TRUE(quilltest::Eventually([&] { return mNetwork->GetCounters().mAcceptShortages >= 3; }));
  EXPECT_EQ(mEvents.Count("start"), 0u);
  drought.End();

  ASSERT_TRUE(mEvents.WaitForCount("start", 1));
  ASSERT_TRUE(client.WriteAll(quilltest::TextFrame("served")));
  ASSERT_TRUE(mEvents.WaitForCount("message", 1));
  EXPECT_EQ(WarningCount(WarningKind::kDescriptors), warnedBefore + 1);
  EXPECT_EQ(LinesWith(mTrace.Lines(), "out-of-descriptors: " + mServer->GetSpec()), 1u);
}

INSTANTIATE_TEST_SUITE_P(Sockets, NetworkSessionCapTest, ::testing::Values(Kind::kUnix, Kind::kTCP),
                         quilltest::KindName);

}  // namespace
}  // namespace quilltransport
