#pragma once

// A client session and a server session of the test transport, joined: what one side sends is
// delivered to the other at once, on the sending thread, and the receiving side's listeners
// must take it (result 0). Delivering the server's session start is left to the test.
//
// A fixture derives from it (before its own members, which may then use the sessions).

#include "support/TestTransport.h"

#include <quilltransport/TransportError.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <gtest/gtest.h>

#include <cstddef>

namespace quilltest {

struct JoinedSessions {
  JoinedSessions() {
    TestSession* const clientSide = mClientSide.get();
    TestSession* const serverSide = mServerSide.get();
    TestServer* const transport = mTransport.get();
    mClientSide->SetSendFunction([=](const ByteVector& bytes, std::size_t) {
      EXPECT_EQ(transport->DeliverMessage(serverSide->shared_from_this(),
                                          boost::make_shared<ByteVector>(bytes)),
                0);
      return quilltransport::kTransportErrorNone;
    });
    mServerSide->SetSendFunction([=](const ByteVector& bytes, std::size_t) {
      EXPECT_EQ(clientSide->DeliverMessage(boost::make_shared<ByteVector>(bytes)), 0);
      return quilltransport::kTransportErrorNone;
    });
  }

  boost::shared_ptr<TestServer> mTransport = boost::make_shared<TestServer>();
  boost::shared_ptr<TestSession> mClientSide = boost::make_shared<TestSession>(1);
  boost::shared_ptr<TestSession> mServerSide = boost::make_shared<TestSession>(2);
};

}  // namespace quilltest
