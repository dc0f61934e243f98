/*
 * Sends notification messages through the dispatcher and checks that a matching handler runs and
 * that failures stay quiet. The outcome shows only in the return value: true when the handler ran,
 * false when there was no suitable handler, the parameter count differed or the handler threw.
 * Malformed method or params members are the exception and raise errors to the caller, before the
 * handler is asked anything.
 */
#include "DispatchMessage.h"
#include "support/DispatchFixture.h"
#include "support/ScriptedHandler.h"
#include "support/ValueTrees.h"

#include <boost/any.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace quillmarshal {
namespace {

using quilltest::Int;
using quilltest::Obj;
using quilltest::Params;
using quilltest::Text;

class DispatchNotificationTest : public quilltest::DispatchFixture {
 protected:
  bool Dispatch(const Variant& message) {
    return DispatchNotification(mSession, mOwnerName, mOwnerID, u"{}", message);
  }

  static Variant Notification(const char16_t* method, int paramCount) {
    return Obj({{"method", Text(method)}, {"params", Params(paramCount)}});
  }
};

TEST_F(DispatchNotificationTest, NotificationHandlerGetsTheParams) {
  auto handler = Register("changed", true, 2);
  handler->mOnNotification = [](Array& params) {
    ASSERT_EQ(params.size(), 2u);
    // Elements of the array are pointers to values, hence the dereference before the cast; the
    // cast throws unless the value is held as exactly a 64-bit signed integer.
    EXPECT_EQ(boost::any_cast<std::int64_t>(*params[1]), 2);
  };

  EXPECT_TRUE(Dispatch(Notification(u"changed", 2)));

  EXPECT_EQ(handler->mNotifications, 1);
  EXPECT_EQ(mSession->SentCount(), 0u);
}

TEST_F(DispatchNotificationTest, IDAndXidMembersAreIgnored) {
  auto handler = Register("m", true, 0);
  // A text ID makes request dispatch throw, so success here shows that the notification path does
  // not read the member.
  EXPECT_TRUE(Dispatch(Obj({{"id", Text(u"not read")},
                            {"push", Int(1)},
                            {"method", Text(u"m")},
                            {"params", Params(0)}})));
  EXPECT_EQ(handler->mNotifications, 1);
}

TEST_F(DispatchNotificationTest, NotificationsThatCannotBeHandledAreDropped) {
  const struct {
    const char* mName;
    bool mRegister;
    bool mNotificationHandler;
    int mParams;
  } kCases[] = {
      {"Unregistered", false, false, 1},
      {"RequestHandler", true, false, 1},
      {"WrongParameterCount", true, true, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    // A fresh registrar for each case keeps the "m" handler of the previous case from answering in
    // this one.
    MessageRegistrar::TerminateInstance();
    boost::shared_ptr<quilltest::ScriptedHandler> handler;
    if (c.mRegister) handler = Register("m", c.mNotificationHandler, 1);

    EXPECT_FALSE(Dispatch(Notification(u"m", c.mParams)));

    if (handler) {
      // Refusal happens before any entry point is called, including the one that belongs to the
      // handler's real kind.
      EXPECT_EQ(handler->mNotifications + handler->mRequests + handler->mExchanges, 0);
    }
  }
  EXPECT_EQ(mSession->SentCount(), 0u);
}

TEST_F(DispatchNotificationTest, ExceptionsOfTheHandlerAreDropped) {
  const auto throwStd = [] { throw std::runtime_error("x"); };
  const auto throwCast = [] { throw boost::bad_any_cast(); };
  // An int is not derived from std::exception, so only a catch-all handler can stop it.
  const auto throwOther = [] { throw 5; };
  const struct {
    const char* mName;
    // Takes the handler because the cases throw from different hooks: while it is asked for its
    // kind, while it is asked for its parameter count, and in the notification call itself. All
    // three have to end in a plain false.
    std::function<void(quilltest::ScriptedHandler&)> mArm;
  } kCases[] = {
      {"InIsNotificationHandler", [=](quilltest::ScriptedHandler& h) { h.mOnKind = throwStd; }},
      {"InGetParameterCount",
       [=](quilltest::ScriptedHandler& h) { h.mOnParameterCount = throwCast; }},
      {"InHandleNotification",
       [=](quilltest::ScriptedHandler& h) { h.mOnNotification = [=](Array&) { throwOther(); }; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    MessageRegistrar::TerminateInstance();
    auto handler = Register("m", true, 0);
    c.mArm(*handler);
    EXPECT_FALSE(Dispatch(Notification(u"m", 0)));
  }
}

TEST_F(DispatchNotificationTest, MembersOfTheWrongKindReachTheCaller) {
  auto handler = Register("m", true, 0);
  // The first message lacks params, which need not give a cast error, so only the base class is
  // expected; the two after it hold a value of the wrong type.
  EXPECT_THROW(Dispatch(Obj({{"method", Text(u"m")}})), std::exception);
  EXPECT_THROW(Dispatch(Obj({{"method", Text(u"m")}, {"params", Obj({})}})), boost::bad_any_cast);
  EXPECT_THROW(Dispatch(Obj({{"method", Int(3)}, {"params", Params(0)}})), boost::bad_any_cast);
  // A value without members, as an unparsable text gives.
  EXPECT_THROW(Dispatch(quilltest::Null()), std::exception);
  // The handler was registered and named correctly, so zero calls means that reading failed before
  // it was consulted.
  EXPECT_EQ(handler->mKindCalls, 0);
}

}  // namespace
}  // namespace quillmarshal
