/*
 * Runs real client and server networks in one process and checks how TLS sessions begin, fail and
 * report the other end. Option builders turn certificate files into network options, and an
 * echoing server records the peer of each session that starts. Successful connections are proved
 * by a "ping" that comes back, refused ones by the text of the exception and the server's count of
 * failed handshakes. Since client and server finish independently, what the other end does is
 * mostly polled for with Eventually rather than read once.
 */
#include "support/Endpoints.h"
#include "support/Eventually.h"
#include "support/RawListener.h"
#include "support/RawSocket.h"
#include "support/SessionText.h"
#include "support/TestCertificates.h"

#include <quilltransport/Network.h>
#include <quilltransport/NetworkOptions.h>
#include <quilltransport/Server.h>
#include <quilltransport/Session.h>
#include <quilltransport/TransportError.h>
#include <quilltransport/TransportFailure.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

// What tls: adds to the transport: verification on both ends, the peer's identity, the
// handshake's time limit, mismatched ends, and the consent that plain TCP off loopback needs.

namespace quilltransport {
namespace {

using quilltest::CertificateFiles;
using quilltest::Eventually;
using quilltest::SendText;
using quilltest::TestCertificates;

// Made on the first call and shared by the tests that use it, so the files are generated once per
// process. The function-local static lives until the process exits, so references taken from it
// hold for a whole test.
const TestCertificates& Certificates() {
  static const TestCertificates certificates;
  return certificates;
}

// The CA file is filled in whether or not a client certificate is demanded; requireClient alone
// decides whether a client without one is turned away. The other options, such as the handshake's
// time limit, keep their defaults until a test changes them.
NetworkOptions ServerOptions(const CertificateFiles& own, bool requireClient) {
  NetworkOptions options;
  options.mTLS.mCertificateFile = own.mCertificate;
  options.mTLS.mPrivateKeyFile = own.mKey;
  options.mTLS.mCAFile = Certificates().CAFile();
  options.mTLS.mRequireClientCertificate = requireClient;
  return options;
}

// With own null the client presents no certificate. With serverName empty the name to check comes
// from the spec's host, as the "DNS name" and "wrong host name" cases below show.
NetworkOptions ClientOptions(const std::string& caFile, const CertificateFiles* own,
                             const std::string& serverName = std::string()) {
  NetworkOptions options;
  options.mTLS.mCAFile = caFile;
  options.mTLS.mServerName = serverName;
  if (own != nullptr) {
    options.mTLS.mCertificateFile = own->mCertificate;
    options.mTLS.mPrivateKeyFile = own->mKey;
  }
  return options;
}

// A tls: server that echoes and records who its peers were.
class EchoServer {
 public:
  // Port 0 lets the system pick a free port, so tests can't collide on a fixed one; the real port
  // is read back through Spec(). A failing Listen throws out of the constructor.
  explicit EchoServer(const NetworkOptions& options, const std::string& spec = "tls:127.0.0.1:0")
      : mNetwork(Network::Create(options)), mServer(mNetwork->Listen(spec)) {
    // Records the peer under the lock, because Peers() is called from the test's thread while
    // sessions start elsewhere. A session that reaches this listener counts as accepted, which is
    // why tests of refused clients look at the size of Peers().
    mServer->AddSessionStartListener([this](boost::shared_ptr<Session> session) {
      std::lock_guard<std::mutex> lock(mMutex);
      mPeers.push_back(session->GetPeer());
      return kTransportErrorNone;
    });
    mServer->AddRequestListener([](boost::shared_ptr<Session> session, ByteVectorPtr bytes) {
      session->Send(bytes->data(), bytes->size());
      return kTransportErrorNone;
    });
  }

  std::string Spec() const { return mServer->GetSpec(); }
  std::string Port() const { return Spec().substr(Spec().rfind(':') + 1); }
  // Returns a copy made under the lock, so the caller can go through it while further sessions
  // start.
  std::vector<PeerIdentity> Peers() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPeers;
  }
  std::uint64_t HandshakeFailures() { return mNetwork->GetCounters().mTLSHandshakeFailures; }

 private:
  // Members are destroyed in reverse order, so the server and network handles are released before
  // the mutex and the list that the start listener uses. mNetwork must also stay ahead of mServer,
  // whose initializer calls Listen on it.
  std::mutex mMutex;
  std::vector<PeerIdentity> mPeers;
  const boost::shared_ptr<Network> mNetwork;
  const boost::shared_ptr<Server> mServer;
};

// Sends "ping" and waits for the echo.
bool Echoes(const boost::shared_ptr<Session>& session) {
  std::mutex mutex;
  std::string answer;
  // Added before the send, so that the echo can't arrive while nobody listens. Each message
  // replaces the answer instead of extending it, so "ping" has to come back as one message.
  session->AddRequestListener([&](boost::shared_ptr<Session>, ByteVectorPtr bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    answer = quilltest::AsText(*bytes);
    return kTransportErrorNone;
  });
  SendText(*session, "ping");
  return Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return answer == "ping";
  });
}

// Returns the exception's text, or an empty string if Connect succeeds. An unexpected success
// therefore fails the caller's search for a message. Exceptions of other types pass through to the
// test.
std::string FailureOf(const NetworkOptions& client, const std::string& spec) {
  try {
    Network::Create(client)->Connect(spec);
  } catch (const TransportFailure& failure) {
    return failure.what();
  }
  return std::string();
}

TEST(TLSTransportTest, ClientVerifiesTheServersCertificate) {
  struct Case {
    const char* mName;
    const CertificateFiles& mServer;
    std::string mCA;
    std::string mHost;        // of the spec
    std::string mServerName;  // the client's expected name
    std::string mFailure;     // empty: connects
  };
  const TestCertificates& certificates = Certificates();
  const Case cases[] = {
      {"IP address name", certificates.Server(), certificates.CAFile(), "127.0.0.1", "", ""},
      {"DNS name", certificates.Server(), certificates.CAFile(), "localhost", "", ""},
      {"chosen name", certificates.OtherNameServer(), certificates.CAFile(), "127.0.0.1",
       "other.test", ""},
      {"wrong CA", certificates.OtherCAServer(), certificates.CAFile(), "127.0.0.1", "",
       "unable to get local issuer certificate"},
      {"CA of another", certificates.Server(), certificates.OtherCAFile(), "127.0.0.1", "",
       "certificate verify failed"},
      {"wrong host name", certificates.OtherNameServer(), certificates.CAFile(), "localhost", "",
       "hostname mismatch"},
      {"wrong IP address", certificates.OtherNameServer(), certificates.CAFile(), "127.0.0.1", "",
       "IP address mismatch"},
      {"expired", certificates.ExpiredServer(), certificates.CAFile(), "127.0.0.1", "",
       "certificate has expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mName);
    // A new server for each case starts with no peers and a failure count of zero, so the checks
    // below can expect exactly one failure.
    EchoServer server(ServerOptions(c.mServer, false));
    const std::string spec = "tls:" + c.mHost + ":" + server.Port();
    const NetworkOptions client = ClientOptions(c.mCA, nullptr, c.mServerName);
    if (c.mFailure.empty()) {
      const auto network = Network::Create(client);
      EXPECT_TRUE(Echoes(network->Connect(spec)));
      continue;
    }
    const std::string failure = FailureOf(client, spec);
    EXPECT_NE(failure.find("cannot connect to " + spec + ": TLS handshake failed"),
              std::string::npos)
        << failure;
    // The reason for the refusal has to be in the message as well, so a case can't pass because
    // the handshake failed for some other cause.
    EXPECT_NE(failure.find(c.mFailure), std::string::npos) << failure;
    // The client can throw before the server has noted the broken handshake, so the count is
    // awaited.
    EXPECT_TRUE(Eventually([&] { return server.HandshakeFailures() == 1; }));
    EXPECT_TRUE(server.Peers().empty());  // no start listener saw the session
  }
}

TEST(TLSTransportTest, ServerKnowsAVerifiedClientAndRefusesOthers) {
  const TestCertificates& certificates = Certificates();
  EchoServer server(ServerOptions(certificates.Server(), true));
  {
    const auto network =
        Network::Create(ClientOptions(certificates.CAFile(), &certificates.Client()));
    const auto session = network->Connect(server.Spec());
    ASSERT_TRUE(Echoes(session));
    // Read only after the echo: by then the server has handled a request of this session, so its
    // start should be on record.
    const std::vector<PeerIdentity> peers = server.Peers();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].mTransport, "tls");
    EXPECT_TRUE(peers[0].mCertificateVerified);
    EXPECT_EQ(peers[0].mCertificateSubject, TestCertificates::kClientSubject);
    EXPECT_EQ(peers[0].mSubjectAltNames, TestCertificates::ClientSubjectAltNames());
    // rfind with position 0 matches only at the start, so this tests a prefix. The port after it
    // is the client's own and not known here.
    EXPECT_EQ(peers[0].mAddress.rfind("127.0.0.1:", 0), 0u) << peers[0].mAddress;
    // The client knows the server's certificate too.
    const PeerIdentity serverSide = session->GetPeer();
    EXPECT_TRUE(serverSide.mCertificateVerified);
    EXPECT_EQ(serverSide.mCertificateSubject, "CN=localhost");
  }
  // Without a certificate, or with one of another CA, the server ends the handshake. With
  // TLS 1.3 the client may have finished its side first: then its session closes at once.
  const CertificateFiles* refused[] = {nullptr, &certificates.OtherCAClient()};
  // The server is shared by both refused clients, so its count adds up: 1 after the first, 2 after
  // the second. The accepted client above must have added nothing.
  std::uint64_t failures = 0;
  for (const CertificateFiles* own : refused) {
    const auto network = Network::Create(ClientOptions(certificates.CAFile(), own));
    try {
      const auto session = network->Connect(server.Spec());
      EXPECT_TRUE(Eventually([&] { return session->IsDisconnected(); }));
    } catch (const TransportFailure& failure) {
      EXPECT_NE(std::string(failure.what()).find("TLS handshake failed"), std::string::npos);
    }
    ++failures;
    EXPECT_TRUE(Eventually([&] { return server.HandshakeFailures() == failures; }));
  }
  // Still just the accepted client: neither refused one reached the start listener, even if its
  // own Connect returned.
  EXPECT_EQ(server.Peers().size(), 1u);
}

TEST(TLSTransportTest, HandshakesThatDoNotFinishAreBounded) {
  const TestCertificates& certificates = Certificates();
  NetworkOptions serverOptions = ServerOptions(certificates.Server(), false);
  // Short, so the test need not sit out the default limit.
  serverOptions.mTLS.mHandshakeTimeout = std::chrono::milliseconds(50);
  EchoServer server(serverOptions);
  // A peer that connects and says nothing is closed.
  quilltest::RawSocket silent = quilltest::RawConnect("tcp:127.0.0.1:" + server.Port());
  ASSERT_TRUE(silent.IsOpen());
  EXPECT_TRUE(Eventually([&] { return server.HandshakeFailures() == 1; }));
  char byte = 0;
  // A read of 0 means the server closed the connection in order; a reset would give -1, and a byte
  // sent first would give 1.
  EXPECT_EQ(::read(silent.FD(), &byte, 1), 0);

  // A server that says nothing fails the client's Connect.
  quilltest::RawListener mute("tcp:127.0.0.1:0");
  NetworkOptions clientOptions = ClientOptions(certificates.CAFile(), nullptr);
  clientOptions.mTLS.mHandshakeTimeout = std::chrono::milliseconds(50);
  const std::string failure = FailureOf(clientOptions, "tls:" + mute.Spec().substr(4));
  EXPECT_NE(failure.find("TLS handshake timed out after 50 ms"), std::string::npos) << failure;
}

TEST(TLSTransportTest, PlainAndTLSEndsDoNotTalk) {
  const TestCertificates& certificates = Certificates();
  // A tcp: client on a tls: port: the server refuses the handshake and closes.
  EchoServer tlsServer(ServerOptions(certificates.Server(), false));
  const auto plain = Network::Create();
  const auto session = plain->Connect("tcp:127.0.0.1:" + tlsServer.Port());
  // The plain client has no handshake of its own, so Connect succeeds. The mismatch shows once
  // these bytes reach the server, which expects the start of a TLS handshake.
  SendText(*session, "ping");
  EXPECT_TRUE(Eventually([&] { return session->IsDisconnected(); }));
  EXPECT_TRUE(Eventually([&] { return tlsServer.HandshakeFailures() == 1; }));

  // A tls: client on a tcp: port: its Connect fails.
  const auto tcpNetwork = Network::Create();
  const auto tcpServer = tcpNetwork->Listen("tcp:127.0.0.1:0");
  NetworkOptions client = ClientOptions(certificates.CAFile(), nullptr);
  client.mTLS.mHandshakeTimeout = std::chrono::milliseconds(200);
  const std::string spec = "tls:" + tcpServer->GetSpec().substr(4);
  const std::string failure = FailureOf(client, spec);
  // The expected text stops after "TLS handshake", so a failed and a timed-out handshake both fit;
  // the 200 ms limit bounds the wait. Position 0 requires the message to begin with it.
  EXPECT_EQ(failure.find("cannot connect to " + spec + ": TLS handshake"), 0u) << failure;
}

TEST(TLSTransportTest, ListenTakesConsentForPlainTCPOffLoopback) {
  const auto strict = Network::Create();
  // Caught by hand rather than with EXPECT_THROW, because the message matters: it must name the
  // same address under tls: as the way out.
  try {
    strict->Listen("tcp:0.0.0.0:0");
    ADD_FAILURE() << "listened in clear text on every address";
  } catch (const TransportFailure& failure) {
    EXPECT_NE(std::string(failure.what()).find("listen on tls:0.0.0.0:0 instead"),
              std::string::npos)
        << failure.what();
  }
  EXPECT_NO_THROW(strict->Listen("tcp:127.0.0.1:0"));
  EXPECT_NO_THROW(strict->Listen("tcp:localhost:0"));

  NetworkOptions consenting;
  consenting.mAllowInsecureTCP = true;
  EXPECT_NO_THROW(Network::Create(consenting)->Listen("tcp:0.0.0.0:0"));
  // No consent is set here: a tls: listener may take every address without it.
  EXPECT_NO_THROW(
      Network::Create(ServerOptions(Certificates().Server(), false))->Listen("tls:0.0.0.0:0"));

  // tls: needs the server's certificate and key, readable.
  try {
    Network::Create()->Listen("tls:127.0.0.1:0");
    ADD_FAILURE() << "listened on tls: without a certificate";
  } catch (const TransportFailure& failure) {
    EXPECT_NE(std::string(failure.what()).find("needs a certificate file"), std::string::npos);
  }
  // The certificate stays valid and only the key's path is broken, so the error has to name the
  // key file.
  NetworkOptions missing = ServerOptions(Certificates().Server(), false);
  missing.mTLS.mPrivateKeyFile = Certificates().Directory() + "/no-such-key.pem";
  try {
    Network::Create(missing)->Listen("tls:127.0.0.1:0");
    ADD_FAILURE() << "listened on tls: without a key";
  } catch (const TransportFailure& failure) {
    EXPECT_NE(std::string(failure.what()).find("no-such-key.pem"), std::string::npos);
  }
}

TEST(TLSTransportTest, SocketSessionsKnowTheirPeers) {
  const auto network = Network::Create();
  std::mutex mutex;
  std::vector<PeerIdentity> peers;
  const auto unixServer = network->Listen("unix:" + quilltest::FreshSocketPath("peer"));
  const auto tcpServer = network->Listen("tcp:127.0.0.1:0");
  // Both servers share one listener and one list, so the order of the two entries depends on which
  // session starts first.
  for (const auto& server : {unixServer, tcpServer}) {
    server->AddSessionStartListener([&](boost::shared_ptr<Session> session) {
      std::lock_guard<std::mutex> lock(mutex);
      peers.push_back(session->GetPeer());
      return kTransportErrorNone;
    });
  }
  const auto unixClient = network->Connect(unixServer->GetSpec());
  const auto tcpClient = network->Connect(tcpServer->GetSpec());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return peers.size() == 2;
  }));
  // Chooses by transport, not by position. If neither entry is "unix", byUnix becomes peers[1] and
  // the next assertion stops the test.
  const PeerIdentity& byUnix = peers[0].mTransport == "unix" ? peers[0] : peers[1];
  const PeerIdentity& byTCP = peers[0].mTransport == "unix" ? peers[1] : peers[0];
  ASSERT_EQ(byUnix.mTransport, "unix");
  ASSERT_TRUE(byUnix.mProcess);
  // Both ends live in this process, so the peer's user and process ids must be the test's own.
  EXPECT_EQ(byUnix.mProcess->mUID, ::getuid());
  EXPECT_EQ(byUnix.mProcess->mPID, ::getpid());
  EXPECT_EQ(byTCP.mTransport, "tcp");
  EXPECT_FALSE(byTCP.mProcess);
  EXPECT_FALSE(byTCP.mCertificateVerified);
  EXPECT_EQ(byTCP.mAddress.rfind("127.0.0.1:", 0), 0u) << byTCP.mAddress;
  // Seen from the client, the peer is the server's listening address, which is its spec without
  // "tcp:".
  EXPECT_EQ(tcpClient->GetPeer().mAddress, tcpServer->GetSpec().substr(4));
  EXPECT_EQ(unixClient->GetPeer().mTransport, "unix");
}

}  // namespace
}  // namespace quilltransport
