#pragma once

// The fixture of the tests that run over each kind of endpoint (memory:, unix:, tcp:): a
// server on a Network of its own and clients on another (on the same one for memory:, whose
// names live in one Network), with every listener call recorded in mEvents:
//   "server-start", "server-close", "client-close"    the session id
//   "server-message", "client-message"                the message text
//   "server-sequence"  "start:<id>", "message:<id>:<text>", "close:<id>", in call order
//
// Threads: the members from the test's threads; Connect and ServerSession from any thread.
// Locks: mMutex around the kept sessions, never held while calling the transport.

#include "support/Endpoints.h"
#include "support/Events.h"
#include "support/SessionText.h"
#include "support/TestCertificates.h"

#include <quilltransport/Network.h>
#include <quilltransport/NetworkOptions.h>
#include <quilltransport/Server.h>
#include <quilltransport/Session.h>
#include <quilltransport/TransportError.h>

#include <boost/shared_ptr.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace quilltest {

class NetworkFixture : public ::testing::TestWithParam<Kind> {
 protected:
  typedef boost::shared_ptr<quilltransport::Session> SessionPtr;
  typedef std::function<void(SessionPtr, quilltransport::ByteVectorPtr)> OnMessage;

  // Four I/O threads, so that sessions run on several at once. tls: sessions use the test
  // certificates: the server's, and on the client network the client's, which the server asks
  // for (TestCertificates.h).
  static quilltransport::NetworkOptions TestOptions() {
    quilltransport::NetworkOptions options;
    options.mIOThreads = 4;
    options.mTLS.mCAFile = Certificates().CAFile();
    options.mTLS.mCertificateFile = Certificates().Server().mCertificate;
    options.mTLS.mPrivateKeyFile = Certificates().Server().mKey;
    return options;
  }

  static const TestCertificates& Certificates() {
    static const TestCertificates certificates;
    return certificates;
  }

  void SetUp() override { StartNetworks(TestOptions()); }

  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mClients.clear();
    }
    StopNetworks();
  }

  bool IsMemory() const { return GetParam() == Kind::kMemory; }

  void StartNetworks(const quilltransport::NetworkOptions& options) {
    mNetwork = quilltransport::Network::Create(options);
    quilltransport::NetworkOptions client = options;
    client.mTLS.mCertificateFile = Certificates().Client().mCertificate;
    client.mTLS.mPrivateKeyFile = Certificates().Client().mKey;
    mClientNetwork = IsMemory() ? mNetwork : quilltransport::Network::Create(client);
  }

  // Destroys both networks, so that every listener call has happened when it returns.
  void StopNetworks() {
    mServer.reset();
    mClientNetwork.reset();
    mNetwork.reset();
  }

  // Listens with listeners that record the starts and closes of the server's sessions.
  void Listen() {
    using quilltransport::kTransportErrorNone;
    mServer = mNetwork->Listen(ListenSpecFor(GetParam()));
    Events* events = &mEvents;
    std::mutex* mutex = &mMutex;
    std::vector<SessionPtr>* sessions = &mServerSessions;
    mServer->AddSessionStartListener([=](SessionPtr session) {
      const std::string id = std::to_string(session->GetSessionID());
      {
        std::lock_guard<std::mutex> lock(*mutex);
        sessions->push_back(session);
      }
      // The sequence first: a test that waits for the start or the close then reads it whole.
      events->Add("server-sequence", "start:" + id);
      events->Add("server-start", id);
      return kTransportErrorNone;
    });
    mServer->AddSessionCloseListener([events](SessionPtr session) {
      const std::string id = std::to_string(session->GetSessionID());
      events->Add("server-sequence", "close:" + id);
      events->Add("server-close", id);
      return kTransportErrorNone;
    });
  }

  // Listen, and record the messages too; `onMessage` (may be empty) runs after recording.
  void StartServer(const OnMessage& onMessage = OnMessage()) {
    Listen();
    Events* events = &mEvents;
    mServer->AddRequestListener(
        [events, onMessage](SessionPtr session, quilltransport::ByteVectorPtr bytes) {
          const std::string text = AsText(*bytes);
          events->Add("server-sequence",
                      "message:" + std::to_string(session->GetSessionID()) + ":" + text);
          events->Add("server-message", text);
          if (onMessage) onMessage(session, bytes);
          return quilltransport::kTransportErrorNone;
        });
  }

  // Connects to the server and records the session's close; the caller keeps the session.
  SessionPtr Connect() {
    SessionPtr session = mClientNetwork->Connect(mServer->GetSpec());
    Events* events = &mEvents;
    session->AddSessionCloseListener([events](SessionPtr closed) {
      events->Add("client-close", std::to_string(closed->GetSessionID()));
      return quilltransport::kTransportErrorNone;
    });
    return session;
  }

  // Connect, recording the session's messages too, and keeps the session until TearDown.
  SessionPtr ConnectClient(bool withRequestListener = true) {
    SessionPtr session = Connect();
    if (withRequestListener) {
      Events* events = &mEvents;
      session->AddRequestListener([events](SessionPtr, quilltransport::ByteVectorPtr bytes) {
        events->Add("client-message", AsText(*bytes));
        return quilltransport::kTransportErrorNone;
      });
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mClients.push_back(session);
    return session;
  }

  // The server end of the n-th accepted session (0-based), once it has started; empty at the
  // deadline.
  SessionPtr ServerSession(std::size_t n) {
    if (!mEvents.WaitForCount("server-start", n + 1)) return SessionPtr();
    std::lock_guard<std::mutex> lock(mMutex);
    return mServerSessions.at(n);
  }

  // The server ends of every session accepted so far.
  std::vector<SessionPtr> ServerSessions() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mServerSessions;
  }

  Events mEvents;
  boost::shared_ptr<quilltransport::Network> mNetwork;
  boost::shared_ptr<quilltransport::Network> mClientNetwork;
  boost::shared_ptr<quilltransport::Server> mServer;

 private:
  std::mutex mMutex;
  std::vector<SessionPtr> mClients;         // guarded by mMutex
  std::vector<SessionPtr> mServerSessions;  // guarded by mMutex
};

}  // namespace quilltest
