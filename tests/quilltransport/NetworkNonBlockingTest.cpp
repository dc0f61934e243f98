#include <quilltransport/Network.h>

#include "support/Endpoints.h"
#include "support/Events.h"
#include "support/FailureText.h"
#include "support/RawListener.h"
#include "support/RawSocket.h"
#include "support/TraceCapture.h"

#include <quilltransport/NetworkOptions.h>
#include <quilltransport/Server.h>
#include <quilltransport/Session.h>
#include <quilltransport/TransportError.h>

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <string>
#include <system_error>

// A socket that the system refuses to make non-blocking never becomes a session: a write on
// it could stall an I/O thread. The kernel refuses that only for a bad descriptor, so this
// program puts its own ioctl in front of the C library's (the transport reaches it through
// the dynamic linker like any other caller) and fails FIONBIO on connected sockets while a
// test asks for it. Every other ioctl goes to the kernel unchanged.

namespace {

std::atomic<int> sFailuresWanted(0);  // the next FIONBIO calls on connected sockets to fail
std::atomic<int> sFailuresMade(0);

constexpr int kInjectedError = ENOTTY;

bool IsConnectedSocket(int fd) {
  int listening = 0;
  socklen_t length = sizeof(listening);
  return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening == 0;
}

bool TakeFailure() {
  int wanted = sFailuresWanted.load();
  while (wanted > 0) {
    if (sFailuresWanted.compare_exchange_weak(wanted, wanted - 1)) {
      sFailuresMade.fetch_add(1);
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  if (request == FIONBIO && argument != nullptr && *static_cast<const int*>(argument) != 0 &&
      IsConnectedSocket(fd) && TakeFailure()) {
    errno = kInjectedError;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_ioctl, fd, request, argument));
}

namespace quilltransport {
namespace {

using quilltest::Events;
using quilltest::Kind;

class NetworkNonBlockingTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    sFailuresWanted.store(0);
    sFailuresMade.store(0);
  }
  void TearDown() override { sFailuresWanted.store(0); }

  static std::string InjectedText() { return std::system_category().message(kInjectedError); }

  quilltest::TraceCapture mTrace{"quilltransport"};
};

TEST_P(NetworkNonBlockingTest, AcceptedSocketIsClosedBeforeAnyListenerAndAcceptingGoesOn) {
  Events events;  // outlives the Network, whose destruction closes the accepted session
  NetworkOptions options;
  options.mIOThreads = 1;  // one thread: the listener calls of both connections run in order
  const boost::shared_ptr<Network> network = Network::Create(options);
  const boost::shared_ptr<Server> server = network->Listen(quilltest::ListenSpecFor(GetParam()));
  server->AddSessionStartListener([&events](boost::shared_ptr<Session>) {
    events.Add("start");
    return kTransportErrorNone;
  });
  server->AddSessionCloseListener([&events](boost::shared_ptr<Session>) {
    events.Add("close");
    return kTransportErrorNone;
  });

  sFailuresWanted.store(1);
  quilltest::RawSocket refused = quilltest::RawConnect(server->GetSpec());
  ASSERT_TRUE(refused.IsOpen());
  EXPECT_TRUE(refused.WaitForEnd());
  EXPECT_EQ(sFailuresMade.load(), 1);
  EXPECT_TRUE(mTrace.WaitForLine("cannot make it non-blocking: " + InjectedText()));

  // Whatever the refused connection caused ran before this one's start, on the same thread.
  const quilltest::RawSocket accepted = quilltest::RawConnect(server->GetSpec());
  ASSERT_TRUE(accepted.IsOpen());
  ASSERT_TRUE(events.WaitForCount("start", 1));
  EXPECT_EQ(events.Count("start"), 1u);
  EXPECT_EQ(events.Count("close"), 0u);
}

TEST_P(NetworkNonBlockingTest, ConnectThrowsAndClosesTheSocket) {
  // A plain listener makes no ioctl of its own, so the only FIONBIO is the connecting one's.
  quilltest::RawListener listener(quilltest::ListenSpecFor(GetParam()));
  ASSERT_TRUE(listener.IsOpen());
  const boost::shared_ptr<Network> network = Network::Create();

  sFailuresWanted.store(1);
  EXPECT_EQ(quilltest::FailureText([&] { network->Connect(listener.Spec()); }),
            "cannot connect to " + listener.Spec() +
                ": cannot make the socket non-blocking: " + InjectedText());
  EXPECT_EQ(sFailuresMade.load(), 1);
  EXPECT_TRUE(mTrace.WaitForLine("cannot make it non-blocking: " + InjectedText()));

  quilltest::RawSocket peer = listener.Accept();
  ASSERT_TRUE(peer.IsOpen());
  EXPECT_TRUE(peer.WaitForEnd());
}

INSTANTIATE_TEST_SUITE_P(Sockets, NetworkNonBlockingTest,
                         ::testing::Values(Kind::kUnix, Kind::kTCP), quilltest::KindName);

}  // namespace
}  // namespace quilltransport
