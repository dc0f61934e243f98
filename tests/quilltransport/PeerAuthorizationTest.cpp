/*
 * Checks the decision that AuthorizePeers makes about a new session from a PeerAllowList: the
 * error it returns, the refusals it counts and the warning line it writes. Two tests call the
 * returned listener directly on sessions made for the purpose, one of which cannot name its peer;
 * the last installs it on servers behind unix: and tls: sockets. Warning counts and captured lines
 * carry on from case to case, so each case notes both before it acts and then checks only the
 * difference.
 */
#include <quilltransport/PeerAuthorization.h>

#include "support/Endpoints.h"
#include "support/Events.h"
#include "support/SessionText.h"
#include "support/TestCertificates.h"
#include "support/TestTransport.h"

#include <quilltransport/Network.h>
#include <quilltransport/NetworkOptions.h>
#include <quilltransport/PeerIdentity.h>
#include <quilltransport/Server.h>
#include <quilltransport/Session.h>
#include <quilltransport/TransportError.h>
#include <quilltransport/Warnings.h>

#include <quillcore/Trace.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using quilltransport::AuthorizePeers;
using quilltransport::kTransportErrorNone;
using quilltransport::kTransportErrorSessionRefused;
using quilltransport::PeerAllowList;
using quilltransport::PeerIdentity;
using quilltransport::WarningCount;
using quilltransport::WarningKind;

typedef boost::shared_ptr<quilltransport::Session> SessionPtr;

// The uid doubles as the gid and the pid is fixed, so a refusal of uid 1001 reads "uid 1001 gid
// 1001 pid 42". The address stays unset.
PeerIdentity UnixPeer(uid_t uid) {
  PeerIdentity peer;
  peer.mTransport = "unix";
  peer.mProcess = PeerIdentity::Process{uid, uid, 42};
  return peer;
}

// The names are filled in even when `verified` is false, so a case can show that matching names
// count for nothing without a verified certificate.
PeerIdentity TLSPeer(bool verified, const std::string& subject,
                     const std::vector<std::string>& altNames) {
  PeerIdentity peer;
  peer.mTransport = "tls";
  peer.mAddress = "127.0.0.1:40312";
  peer.mCertificateVerified = verified;
  peer.mCertificateSubject = subject;
  peer.mSubjectAltNames = altNames;
  return peer;
}

// Sets neither process nor certificate, which a refusal reports as "with no identity". An empty
// address is left out of that text: "unix: peer with no identity".
PeerIdentity AddressPeer(const std::string& transport, const std::string& address) {
  PeerIdentity peer;
  peer.mTransport = transport;
  peer.mAddress = address;
  return peer;
}

// A session whose GetPeer fails, for the decision that cannot be made.
class UnknowableSession final : public quilltransport::Session {
 public:
  quillcore::Guid AddSessionCloseListener(const quilltransport::SessionListener&) override {
    return quillcore::Guid();
  }
  quillcore::Guid AddRequestListener(const quilltransport::MessageListener&) override {
    return quillcore::Guid();
  }
  void RemoveListener(const quillcore::Guid&) override {}
  // The 9 here and in GetSpec make up the "test:9 session 9" that the expected warning line starts
  // with.
  std::uint64_t GetSessionID() override { return 9; }
  quilltransport::TransportError Send(const std::uint8_t*, std::size_t) override {
    return kTransportErrorNone;
  }
  void Disconnect() override {}
  bool IsDisconnected() override { return false; }
  boost::shared_ptr<quilltransport::Transporter> GetTransporter() override {
    return boost::shared_ptr<quilltransport::Transporter>();
  }
  std::string GetSpec() override { return "test:9"; }
  // The exception's text comes back in the warning, in parentheses after "cannot decide on the
  // peer".
  PeerIdentity GetPeer() override { throw std::runtime_error("no credentials"); }
};

// Captures the warning lines for the test's lifetime.
class PeerAuthorizationTest : public ::testing::Test {
 protected:
  PeerAuthorizationTest() {
    quillcore::SetTraceChannel(quillcore::kWarningChannel, true);
    // The sink may be called from a network's thread while the test reads, so mLines is touched
    // only under mMutex.
    quillcore::SetTraceSink([this](const quillcore::UTF8String& line) {
      const std::lock_guard<std::mutex> lock(mMutex);
      mLines.push_back(line);
    });
  }
  // The sink holds `this`; it is replaced here, before the members it writes to are destroyed.
  ~PeerAuthorizationTest() override { quillcore::SetTraceSink({}); }

  // Take this before the step under test and hand it to LinesSince or ExpectLineSince, which skip
  // that many lines.
  std::size_t LineCount() {
    const std::lock_guard<std::mutex> lock(mMutex);
    return mLines.size();
  }

  // The lines written since there were `count`, without their line ends and without the note
  // on lines that the rate limit held back before them.
  std::vector<std::string> LinesSince(std::size_t count) {
    const std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::string> lines;
    for (std::size_t i = count; i < mLines.size(); ++i) {
      // A line without a line end is kept whole, as substr then gets npos for its length.
      std::string line = mLines[i].substr(0, mLines[i].find("\r\n"));
      // Searching from the back finds the last parenthesis only, and it is cut only if the
      // held-back phrase follows it. A refusal's own parentheses, such as "(DNS:client.test)" or
      // "(no credentials)", therefore stay in the text to compare.
      const std::string::size_type note = line.rfind(" (");
      if (note != std::string::npos && line.find("more warnings held back)", note) != line.npos) {
        line.erase(note);
      }
      lines.push_back(line);
    }
    return lines;
  }

  // Expects `line` as the one line written since there were `count`, or none: the rate limit
  // holds warnings back once a run repeats the tests.
  void ExpectLineSince(std::size_t count, const std::string& line) {
    const std::vector<std::string> lines = LinesSince(count);
    EXPECT_LE(lines.size(), 1u);
    // No line at all passes too, so callers must also check the warning count to know that a
    // refusal was reported.
    if (!lines.empty()) {
      EXPECT_EQ(lines.back(), line);
    }
  }

  std::mutex mMutex;
  std::vector<std::string> mLines;  // guarded by mMutex
};

// Each peer against the allow list it meets: the result, the warning count, and for a
// refusal the line that names the session and describes the peer.
TEST_F(PeerAuthorizationTest, AcceptsOnlyPeersThatMatchARule) {
  // One matching rule of any sort is enough: uid 1002 passes by the first list, and a certificate
  // for "CN=someone" passes by its URI name although its subject is not listed.
  PeerAllowList identities;
  identities.mUIDs = {1000, 1002};
  identities.mCertificateSubjects = {"CN=quill-test-client"};
  identities.mSubjectAltNames = {"URI:spiffe://test/client"};
  // Admits by transport alone. The app peer on memory passes without an identity, while uid 1000
  // is refused over unix because this list names no uids.
  PeerAllowList openMemory;
  openMemory.mOpenTransports = {"memory"};
  // A list without rules refuses everyone, uid 0 included.
  const PeerAllowList nobody;

  const char* const kPrefix = "<quillwarning> peer-refused: test:7 session 7: ";
  const struct {
    const char* mName;
    // A reference, so the lists above have to outlive the table.
    const PeerAllowList& mList;
    PeerIdentity mPeer;
    const char* mRefusal;  // the warning's reason; nullptr: accepted
  } kCases[] = {
      {"UnixListedUID", identities, UnixPeer(1002), nullptr},
      {"UnixOtherUID", identities, UnixPeer(1001),
       "unix: peer uid 1001 gid 1001 pid 42 matches no rule of the allow list: refused"},
      {"UnixWithoutCredentials", identities, AddressPeer("unix", ""),
       "unix: peer with no identity matches no rule of the allow list: refused"},
      {"TLSListedSubject", identities, TLSPeer(true, "CN=quill-test-client", {}), nullptr},
      {"TLSListedAltName", identities,
       TLSPeer(true, "CN=someone", {"DNS:client.test", "URI:spiffe://test/client"}), nullptr},
      {"TLSUnverifiedCertificate", identities,
       TLSPeer(false, "CN=quill-test-client", {"URI:spiffe://test/client"}),
       "tls: peer 127.0.0.1:40312 without a verified certificate matches no rule of the allow "
       "list: refused"},
      {"TLSUnlistedNames", identities, TLSPeer(true, "CN=someone", {"DNS:client.test"}),
       "tls: peer 127.0.0.1:40312 certificate \"CN=someone\" (DNS:client.test) matches no rule "
       "of the allow list: refused"},
      {"TLSSubjectMatchesExactlyOnly", identities,
       TLSPeer(true, "CN=quill-test-client,O=Example", {}),
       "tls: peer 127.0.0.1:40312 certificate \"CN=quill-test-client,O=Example\" matches no "
       "rule of the allow list: refused"},
      {"TCPProvesNoIdentity", identities, AddressPeer("tcp", "127.0.0.1:40312"),
       "tcp: peer 127.0.0.1:40312 with no identity matches no rule of the allow list: refused"},
      {"MemoryNotOpen", identities, AddressPeer("memory", "app"),
       "memory: peer app with no identity matches no rule of the allow list: refused"},
      {"UnnamedTransport", identities, PeerIdentity(),
       "peer with no identity matches no rule of the allow list: refused"},
      {"MemoryOpen", openMemory, AddressPeer("memory", "app"), nullptr},
      {"OtherTransportNotOpen", openMemory, UnixPeer(1000),
       "unix: peer uid 1000 gid 1000 pid 42 matches no rule of the allow list: refused"},
      {"EmptyListRefusesAll", nobody, UnixPeer(0),
       "unix: peer uid 0 gid 0 pid 42 matches no rule of the allow list: refused"},
  };
  for (const auto& testCase : kCases) {
    SCOPED_TRACE(testCase.mName);
    // A new session for each case keeps DisconnectCount at the calls of that case alone.
    const auto session = boost::make_shared<quilltest::TestSession>(7);
    session->SetPeer(testCase.mPeer);
    const std::uint64_t before = WarningCount(WarningKind::kPeerRefused);
    const std::size_t lines = LineCount();

    // The listener runs right here on the test's thread, with no server around it, so the checks
    // below need not wait for anything.
    const auto result = AuthorizePeers(testCase.mList)(session);

    if (testCase.mRefusal == nullptr) {
      EXPECT_EQ(result, kTransportErrorNone);
      EXPECT_EQ(WarningCount(WarningKind::kPeerRefused), before);
      EXPECT_EQ(LinesSince(lines), std::vector<std::string>());
    } else {
      EXPECT_EQ(result, kTransportErrorSessionRefused);
      // The count rises by one even when the rate limit holds the line back, which makes it the
      // firm half of this check.
      EXPECT_EQ(WarningCount(WarningKind::kPeerRefused), before + 1);
      ExpectLineSince(lines, kPrefix + std::string(testCase.mRefusal));
    }
    EXPECT_EQ(session->DisconnectCount(), 0);  // closing is the server's part
  }
}

// A start listener's exception would count as acceptance: a peer that cannot be identified
// is refused instead, and the reason reported.
TEST_F(PeerAuthorizationTest, RefusesWhenThePeerCannotBeRead) {
  // Every transport these tests use is open, so no missing rule can explain the refusal; it has to
  // come from GetPeer throwing.
  PeerAllowList open;
  open.mOpenTransports = {"unix", "tcp", "tls", "memory", ""};
  const std::uint64_t before = WarningCount(WarningKind::kPeerRefused);
  const std::size_t lines = LineCount();
  EXPECT_EQ(AuthorizePeers(open)(boost::make_shared<UnknowableSession>()),
            kTransportErrorSessionRefused);
  EXPECT_EQ(WarningCount(WarningKind::kPeerRefused), before + 1);
  ExpectLineSince(lines,
                  "<quillwarning> peer-refused: test:9 session 9: cannot decide on the peer (no "
                  "credentials): refused");
}

// Over real sockets the listener sees who connected: over unix: the connecting process's
// uid, over tls: the client's certificate. Allowed, the session carries messages; not allowed,
// the server closes it before delivering any.
TEST_F(PeerAuthorizationTest, ServersAdmitOnlyListedPeers) {
  const quilltest::TestCertificates certificates;
  const std::string uid = std::to_string(::getuid());
  PeerAllowList ownUID;
  ownUID.mUIDs = {::getuid()};
  PeerAllowList anotherUID;
  // Differs from the uid this process connects with: run as uid 1000, the list holds only 1001.
  anotherUID.mUIDs = {::getuid() + 1};
  PeerAllowList clientSubject;
  clientSubject.mCertificateSubjects = {quilltest::TestCertificates::kClientSubject};
  PeerAllowList clientAltName;
  // Only the last of the client's alternative names is listed, since a single match has to be
  // enough.
  clientAltName.mSubjectAltNames = {quilltest::TestCertificates::ClientSubjectAltNames().back()};
  PeerAllowList anotherSubject;
  anotherSubject.mCertificateSubjects = {"CN=someone-else"};

  const struct {
    const char* mName;
    quilltest::Kind mKind;
    const PeerAllowList& mList;
    std::string mRefusal;  // part of the warning's reason; empty: admitted
  } kCases[] = {
      {"UnixOwnUID", quilltest::Kind::kUnix, ownUID, ""},
      {"UnixAnotherUID", quilltest::Kind::kUnix, anotherUID, "unix: peer uid " + uid + " gid "},
      {"TLSListedSubject", quilltest::Kind::kTLS, clientSubject, ""},
      {"TLSListedAltName", quilltest::Kind::kTLS, clientAltName, ""},
      {"TLSAnotherSubject", quilltest::Kind::kTLS, anotherSubject,
       "certificate \"CN=quill-test-client\""},
      {"TLSUIDsDoNotCount", quilltest::Kind::kTLS, ownUID, "tls: peer 127.0.0.1:"},
  };
  for (const auto& testCase : kCases) {
    SCOPED_TRACE(testCase.mName);
    // Declared before the networks and so destroyed after them; the listeners below keep a
    // reference to it.
    quilltest::Events events;
    quilltransport::NetworkOptions serverOptions;
    serverOptions.mTLS.mCertificateFile = certificates.Server().mCertificate;
    serverOptions.mTLS.mPrivateKeyFile = certificates.Server().mKey;
    serverOptions.mTLS.mCAFile = certificates.CAFile();
    // The client has to present its certificate, so the TLS refusals below turn on the names in it
    // and not on its absence.
    serverOptions.mTLS.mRequireClientCertificate = true;
    quilltransport::NetworkOptions clientOptions;
    clientOptions.mTLS.mCertificateFile = certificates.Client().mCertificate;
    clientOptions.mTLS.mPrivateKeyFile = certificates.Client().mKey;
    clientOptions.mTLS.mCAFile = certificates.CAFile();
    const auto serverNetwork = quilltransport::Network::Create(serverOptions);
    const auto clientNetwork = quilltransport::Network::Create(clientOptions);
    const auto server = serverNetwork->Listen(quilltest::ListenSpecFor(testCase.mKind, "peer"));
    // Has to be added before the listener that records "admitted": a refusal here keeps the later
    // one from being called, which the zero count below relies on.
    server->AddSessionStartListener(AuthorizePeers(testCase.mList));
    server->AddSessionStartListener([&events](const SessionPtr&) {
      events.Add("admitted");
      return kTransportErrorNone;
    });
    server->AddSessionCloseListener([&events](const SessionPtr&) {
      events.Add("server-close");
      return kTransportErrorNone;
    });
    server->AddRequestListener([&events](const SessionPtr&, quilltransport::ByteVectorPtr bytes) {
      events.Add("message", quilltest::AsText(*bytes));
      return kTransportErrorNone;
    });
    // Both are read before Connect, since the server may decide on the peer as soon as the
    // connection is made.
    const std::uint64_t before = WarningCount(WarningKind::kPeerRefused);
    const std::size_t lines = LineCount();

    const SessionPtr client = clientNetwork->Connect(server->GetSpec());
    // The result is left unchecked because a refusing server may already have closed the session
    // by now.
    quilltest::SendText(*client, "hello");

    if (testCase.mRefusal.empty()) {
      // A message is delivered only after the start listeners have accepted the session, so
      // "admitted" can be read without another wait.
      ASSERT_TRUE(events.WaitForCount("message", 1));
      EXPECT_EQ(events.Count("admitted"), 1u);
      EXPECT_EQ(WarningCount(WarningKind::kPeerRefused), before);
    } else {
      // The close is the last call for the session, so the zero counts that follow are final. A
      // refused session still gets its close listener called.
      ASSERT_TRUE(events.WaitForCount("server-close", 1));
      EXPECT_EQ(events.Count("admitted"), 0u);
      EXPECT_EQ(events.Count("message"), 0u);
      EXPECT_EQ(WarningCount(WarningKind::kPeerRefused), before + 1);
      // Lines of other warnings are passed over, and no line at all is accepted because of the
      // rate limit; the count above has already shown the refusal.
      for (const std::string& line : LinesSince(lines)) {
        if (line.find("peer-refused:") == std::string::npos) continue;
        EXPECT_NE(line.find(testCase.mRefusal), std::string::npos) << line;
      }
    }
    client->Disconnect();
  }
}

}  // namespace
