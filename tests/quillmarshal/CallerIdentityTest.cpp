#include "support/Deadline.h"
#include "support/Endpoints.h"
#include "support/Events.h"
#include "support/Eventually.h"
#include "support/ScopedHandler.h"
#include "support/ScriptedHandler.h"

#include <quillmarshal/Convert.h>
#include <quillmarshal/MessageRegistrar.h>
#include <quillmarshal/Pusher.h>
#include <quillmarshal/RPCClient.h>
#include <quillmarshal/RPCError.h>
#include <quillmarshal/RPCServer.h>
#include <quillmarshal/Reply.h>
#include <quillmarshal/Responder.h>
#include <quillmarshal/Stream.h>
#include <quillmarshal/TypedClient.h>
#include <quillmarshal/TypedServer.h>

#include <quilltransport/Network.h>
#include <quilltransport/PeerIdentity.h>
#include <quilltransport/Session.h>

#include <quillcore/WString.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmarshal {
namespace {

using quilltest::Events;
using quilltest::kDeadline;

// "unix uid U pid P" for a peer process, the transport alone for a peer without one, "none" for
// an empty identity.
std::string Described(const quilltransport::PeerIdentity& peer) {
  if (!peer.mProcess) return peer.mTransport.empty() ? "none" : peer.mTransport;
  return peer.mTransport + " uid " + std::to_string(peer.mProcess->mUID) + " pid " +
         std::to_string(peer.mProcess->mPID);
}

// A server and a client in one process, joined by a unix: socket, with handlers that answer
// with the caller they see: "raw" (a message handler: Responder and Pusher), "reply" (a
// deferred typed method, called as a request or as an exchange) and "stream" (a streaming
// typed method). "heldReply" and "heldStream" keep their answer for the test's thread. The
// handlers are unregistered after the network has stopped, so that none runs then.
class CallerIdentityTest : public ::testing::Test {
 protected:
  CallerIdentityTest() {
    mRaw->mOnRequest = [](Responder& responder, Array&) {
      responder.SendGeneralResult(ToTree(Described(responder.GetPeer())));
    };
    mRaw->mOnExchange = [](boost::shared_ptr<Pusher> pusher, std::int64_t xid, Array&) {
      pusher->SendResponseExGeneral(xid, ToTree(Described(pusher->GetPeer())));
      pusher->EndExchange(xid);
    };
    Method("reply", [](Reply<std::string> reply) { reply.Send(Described(reply.GetPeer())); });
    Method("stream", [](Stream<std::string> stream) {
      stream.Send(Described(stream.GetPeer()));
      stream.End();
    });
    Method("heldReply", [this](Reply<std::string> reply) { Hold(mHeldReply, reply, "held"); });
    Method("heldStream", [this](Stream<std::string> stream) { Hold(mHeldStream, stream, "held"); });

    mNetwork = quilltransport::Network::Create();
    const std::string spec = quilltest::ListenSpecFor(quilltest::Kind::kUnix, "caller");
    mServer = std::make_unique<RPCServer>(mNetwork->Listen(spec),
                                          quillcore::AsciiToUTF16("identity-server"));
    mClientSession = mNetwork->Connect(spec);
    mClient = std::make_unique<RPCClient>(mClientSession, quillcore::AsciiToUTF16("client"));
  }

  ~CallerIdentityTest() override {
    mClient.reset();
    mServer.reset();
    mClientSession.reset();
    mNetwork.reset();
    for (const std::string& name : mNames) MessageRegistrar::Instance()->UnRegister(name.c_str());
  }

  template <typename F>
  void Method(const char* name, F callable) {
    RegisterMethod(name, std::move(callable));
    mNames.push_back(name);
  }

  template <typename T>
  void Hold(std::optional<T>& slot, const T& answer, const std::string& key) {
    {
      const std::lock_guard<std::mutex> lock(mMutex);
      slot.emplace(answer);
    }
    mEvents.Add(key);
  }

  template <typename T>
  T Held(const std::optional<T>& slot) {
    const std::lock_guard<std::mutex> lock(mMutex);
    return *slot;
  }

  // The first answer of an exchange of `method`, as text; "error: ..." when it failed.
  std::string FirstItem(const std::string& method) {
    Events items;
    const Subscription subscription = Subscribe<std::string>(
        *mClient, method, [&items](const std::string& item) { items.Add("item", item); },
        [&items](const RPCError& error) { items.Add("item", "error: " + error.GetMessage()); });
    if (!items.WaitForCount("item", 1)) return "no answer";
    return items.Values("item").front();
  }

  const std::string mOwnProcess =
      "unix uid " + std::to_string(::getuid()) + " pid " + std::to_string(::getpid());

  Events mEvents;
  std::vector<std::string> mNames;
  const boost::shared_ptr<quilltest::ScriptedHandler> mRaw =
      boost::make_shared<quilltest::ScriptedHandler>(false, 0);
  const quilltest::ScopedHandler mRawRegistration{"raw", mRaw};

  std::mutex mMutex;
  std::optional<Reply<std::string>> mHeldReply;    // guarded by mMutex
  std::optional<Stream<std::string>> mHeldStream;  // guarded by mMutex

  boost::shared_ptr<quilltransport::Network> mNetwork;
  std::unique_ptr<RPCServer> mServer;
  boost::shared_ptr<quilltransport::Session> mClientSession;
  std::unique_ptr<RPCClient> mClient;
};

// Every kind of handler reads the caller from what it answers through: the process that
// connected, as the unix: socket reported it.
TEST_F(CallerIdentityTest, HandlersSeeTheCallingProcess) {
  EXPECT_EQ(CallSync<std::string>(*mClient, "raw", kDeadline), mOwnProcess);
  EXPECT_EQ(FirstItem("raw"), mOwnProcess);
  EXPECT_EQ(CallSync<std::string>(*mClient, "reply", kDeadline), mOwnProcess);
  EXPECT_EQ(FirstItem("reply"), mOwnProcess);
  EXPECT_EQ(FirstItem("stream"), mOwnProcess);
}

// An answer kept past its session's end still answers GetPeer, with nobody.
TEST_F(CallerIdentityTest, PeerIsEmptyOnceTheSessionHasClosed) {
  std::future<std::string> pending = CallFuture<std::string>(*mClient, "heldReply");
  const Subscription subscription = Subscribe<std::string>(
      *mClient, "heldStream", [](const std::string&) {}, [](const RPCError&) {});
  ASSERT_TRUE(mEvents.WaitForCount("held", 2));
  const Reply<std::string> reply = Held(mHeldReply);
  const Stream<std::string> stream = Held(mHeldStream);
  EXPECT_EQ(Described(reply.GetPeer()), mOwnProcess);
  EXPECT_EQ(Described(stream.GetPeer()), mOwnProcess);

  mClientSession->Disconnect();
  EXPECT_TRUE(quilltest::Eventually([&] {
    return Described(reply.GetPeer()) == "none" && Described(stream.GetPeer()) == "none";
  })) << Described(reply.GetPeer())
      << " / " << Described(stream.GetPeer());
}

}  // namespace
}  // namespace quillmarshal
