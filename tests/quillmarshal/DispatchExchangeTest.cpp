/*
 * Runs exchange messages through the dispatcher with a shared Pusher and checks what the handler
 * receives, what the session sends and what the call returns. An exchange differs from a request
 * in how it fails: with no usable handler, or when the handler throws, the dispatch returns false
 * and sends no error. Errors met while reading the message's own members are not swallowed and
 * reach the caller as exceptions.
 */
#include "DispatchMessage.h"
#include "support/DispatchFixture.h"
#include "support/ScriptedHandler.h"
#include "support/ValueTrees.h"

#include <boost/any.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace quillmarshal {
namespace {

using quilltest::Int;
using quilltest::Obj;
using quilltest::Params;
using quilltest::Text;

class DispatchExchangeTest : public quilltest::DispatchFixture {
 protected:
  bool Dispatch(const Variant& message) {
    return DispatchExchange(mSession, mPusher, mOwnerName, mOwnerID, u"{}", message);
  }

  static Variant Exchange(const Variant& xid, const char16_t* method, int paramCount) {
    return Obj({{"xid", xid}, {"method", Text(method)}, {"params", Params(paramCount)}});
  }

  // Initialised during construction, after the base fixture's constructor and before SetUp runs,
  // so it uses mSession as it stands at that point.
  const boost::shared_ptr<Pusher> mPusher =
      boost::make_shared<Pusher>(mSession, mOwnerName, mOwnerID);
};

TEST_F(DispatchExchangeTest, HandlerGetsThePusherAndAnswersAnyNumberOfTimes) {
  auto handler = Register("watch", false, 2);
  handler->mOnExchange = [this](boost::shared_ptr<Pusher> pusher, std::int64_t xid, Array& params) {
    EXPECT_EQ(pusher, mPusher);
    EXPECT_EQ(params.size(), 2u);
    // The same xid serves for several answers, results and errors alike; each call sends a message
    // of its own, in call order.
    EXPECT_TRUE(pusher->SendResponseExGeneral(xid, Int(1)));
    EXPECT_TRUE(pusher->SendResponseExGeneral(xid, Int(2)));
    EXPECT_TRUE(pusher->SendResponseEx(xid, 3, u"done"));
  };

  EXPECT_TRUE(Dispatch(Exchange(Int(9), u"watch", 2)));

  EXPECT_EQ(handler->mExchanges, 1);
  ASSERT_EQ(mSession->SentCount(), 3u);
  EXPECT_EQ(mSession->SentText(0), R"({"result":1,"xid":9})");
  EXPECT_EQ(mSession->SentText(1), R"({"result":2,"xid":9})");
  EXPECT_EQ(mSession->SentText(2), R"({"error":{"code":3,"message":"done"},"xid":9})");
}

TEST_F(DispatchExchangeTest, XidIsReadLikeAnID) {
  // Starts at a value that neither check below expects, so a handler that did not run cannot pass
  // for one that saw -1 or 0.
  std::int64_t seen = 1;
  Register("m", false, 0)->mOnExchange = [&seen](boost::shared_ptr<Pusher>, std::int64_t xid,
                                                 Array&) { seen = xid; };
  // The largest unsigned value, 2^64 - 1, has all bits set and so arrives as -1 in the signed xid.
  // The second message has no xid member at all, which reads as 0 instead of raising an error.
  EXPECT_TRUE(
      Dispatch(Exchange(quilltest::Unsigned(std::numeric_limits<std::uint64_t>::max()), u"m", 0)));
  EXPECT_EQ(seen, -1);
  EXPECT_TRUE(Dispatch(Obj({{"method", Text(u"m")}, {"params", Params(0)}})));
  EXPECT_EQ(seen, 0);
}

TEST_F(DispatchExchangeTest, ExchangesThatCannotBeHandledAreDroppedSilently) {
  const struct {
    const char* mName;
    bool mRegister;
    bool mNotificationHandler;
    int mParams;
  } kCases[] = {
      {"Unregistered", false, false, 0},
      {"NotificationHandler", true, true, 0},
      {"WrongParameterCount", true, false, 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    // The cases reuse the name "m", so the registrar is torn down first; otherwise a handler left
    // by an earlier case could take this case's message.
    MessageRegistrar::TerminateInstance();
    boost::shared_ptr<quilltest::ScriptedHandler> handler;
    if (c.mRegister) handler = Register("m", c.mNotificationHandler, 2);

    EXPECT_FALSE(Dispatch(Exchange(Int(9), u"m", c.mParams)));

    if (handler) {
      // The sum covers all three entry points, so a message handed to the wrong kind of handler
      // would fail here too.
      EXPECT_EQ(handler->mExchanges + handler->mRequests + handler->mNotifications, 0);
    }
  }
  EXPECT_EQ(mSession->SentCount(), 0u);
}

TEST_F(DispatchExchangeTest, HandlerExceptionsAreDropped) {
  const struct {
    const char* mName;
    void (*mThrow)();
  } kCases[] = {
      {"BadAnyCast", [] { throw boost::bad_any_cast(); }},
      {"StdException", [] { throw std::runtime_error("x"); }},
      {"Other", [] { throw 5; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    MessageRegistrar::TerminateInstance();
    // A lambda cannot capture a struct member by name, so the function pointer is copied to a
    // local first.
    auto throwing = c.mThrow;
    Register("m", false, 0)->mOnExchange = [throwing](boost::shared_ptr<Pusher>, std::int64_t,
                                                      Array&) { throwing(); };
    EXPECT_FALSE(Dispatch(Exchange(Int(9), u"m", 0)));
  }
  EXPECT_EQ(mSession->SentCount(), 0u);
}

TEST_F(DispatchExchangeTest, MembersOfTheWrongKindReachTheCaller) {
  auto handler = Register("m", false, 0);
  EXPECT_THROW(Dispatch(Exchange(Text(u"9"), u"m", 0)), boost::bad_any_cast);
  EXPECT_THROW(Dispatch(Obj({{"xid", Int(1)}, {"method", Int(1)}, {"params", Params(0)}})),
               boost::bad_any_cast);
  // A missing params member raises an error, unlike a missing xid.
  EXPECT_THROW(Dispatch(Obj({{"xid", Int(1)}, {"method", Text(u"m")}})), std::exception);
  EXPECT_THROW(Dispatch(Obj({{"xid", Int(1)}, {"method", Text(u"m")}, {"params", Text(u"")}})),
               boost::bad_any_cast);
  // No handler was even asked for its kind, so the members are read before the handler is
  // consulted.
  EXPECT_EQ(handler->mKindCalls, 0);
  EXPECT_EQ(mSession->SentCount(), 0u);
}

}  // namespace
}  // namespace quillmarshal
