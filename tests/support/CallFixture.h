#pragma once

// A client and a server joined by the test transport (JoinedSessions), with the server's
// session started, a handler "hold" that keeps every Responder and exchange it gets for the
// test to answer, and a record of the client's endings. Each side's clock is its session's
// TestTaskRunner: advance it and run the queue to let time pass.

#include "support/Endings.h"
#include "support/JSON.h"
#include "support/JoinedSessions.h"
#include "support/ScopedHandler.h"
#include "support/ScriptedHandler.h"

#include <quillmarshal/Pusher.h>
#include <quillmarshal/RPCClient.h>
#include <quillmarshal/RPCServer.h>
#include <quillmarshal/Responder.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quilltest {

class CallFixture : public ::testing::Test, protected JoinedSessions {
 protected:
  CallFixture() {
    mHold->mOnRequest = [this](quillmarshal::Responder& responder, quillmarshal::Array&) {
      mHeld.push_back(responder);
    };
    mHold->mOnExchange = [this](boost::shared_ptr<quillmarshal::Pusher> pusher, std::int64_t xid,
                                quillmarshal::Array&) {
      mPusher = pusher;
      mHeldExchanges.push_back(xid);
    };
    EXPECT_EQ(mTransport->DeliverSessionStart(mServerSide), 0);
  }

  // Moves one side's clock by `by` and runs what came due.
  static void Pass(TestSession& side, std::chrono::milliseconds by) {
    side.DefaultTaskRunner()->AdvanceTime(by);
    side.DefaultTaskRunner()->RunAll();
  }
  void PassOnBothSides(std::chrono::milliseconds by) {
    Pass(*mClientSide, by);
    Pass(*mServerSide, by);
  }

  // The text of the last message the client sent.
  std::string LastSentByClient() { return mClientSide->SentText(mClientSide->SentCount() - 1); }
  std::string LastSentByServer() { return mServerSide->SentText(mServerSide->SentCount() - 1); }

  const boost::shared_ptr<ScriptedHandler> mHold = boost::make_shared<ScriptedHandler>(false, 0);
  ScopedHandler mHoldRegistration{"hold", mHold};
  std::vector<quillmarshal::Responder> mHeld;
  std::vector<std::int64_t> mHeldExchanges;
  boost::shared_ptr<quillmarshal::Pusher> mPusher;

  Endings mEndings;
  std::unique_ptr<quillmarshal::RPCServer> mServer =
      std::make_unique<quillmarshal::RPCServer>(mTransport, Wide("Server"));
  std::unique_ptr<quillmarshal::RPCClient> mClient =
      std::make_unique<quillmarshal::RPCClient>(mClientSide, Wide("Client"));
};

}  // namespace quilltest
