/*
 * Checks the registrar that maps names to handlers: its single instance, lookup, duplicate names,
 * removal and teardown. The registrar shares ownership of what is registered while Find returns a
 * plain pointer, so the tests watch lifetimes through weak pointers and use counts. The instance
 * is shared by the whole process, so the fixture drops it around each test.
 */
#include <quillmarshal/MessageRegistrar.h>

#include "support/ScriptedHandler.h"

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <gtest/gtest.h>

namespace quillmarshal {
namespace {

using quilltest::ScriptedHandler;

class MessageRegistrarTest : public ::testing::Test {
 protected:
  // Dropping it beforehand as well clears whatever code outside this fixture may have registered.
  void SetUp() override { MessageRegistrar::TerminateInstance(); }
  void TearDown() override { MessageRegistrar::TerminateInstance(); }

  // No test here calls a handler; only addresses and ownership matter.
  static boost::shared_ptr<ScriptedHandler> NewHandler() {
    return boost::make_shared<ScriptedHandler>(false, 0);
  }
};

TEST_F(MessageRegistrarTest, InstanceIsCreatedOnceAndFreshAfterTerminate) {
  MessageRegistrar* registrar = MessageRegistrar::Instance();
  EXPECT_EQ(MessageRegistrar::Instance(), registrar);
  registrar->Register("m", NewHandler());

  MessageRegistrar::TerminateInstance();
  MessageRegistrar::TerminateInstance();  // none left: nothing happens

  // Freshness is judged by the missing name, not by address, since a new instance may be allocated
  // where the old one was.
  EXPECT_EQ(MessageRegistrar::Instance()->Find("m"), nullptr);
}

TEST_F(MessageRegistrarTest, FindsByExactName) {
  auto handler = NewHandler();
  auto unnamed = NewHandler();
  MessageRegistrar* registrar = MessageRegistrar::Instance();
  registrar->Register("getValue", handler);
  // The empty string is a name like any other.
  registrar->Register("", unnamed);

  EXPECT_EQ(registrar->Find("getValue"), handler.get());
  EXPECT_EQ(registrar->Find(WString(u"getValue")), handler.get());
  EXPECT_EQ(registrar->Find(""), unnamed.get());
  EXPECT_EQ(registrar->Find("getvalue"), nullptr);
  EXPECT_EQ(registrar->Find("GETVALUE"), nullptr);
  EXPECT_EQ(registrar->Find("getValue "), nullptr);
  EXPECT_EQ(registrar->Find("get"), nullptr);
}

TEST_F(MessageRegistrarTest, DuplicateKeepsFirstAndReleasesSecondAtOnce) {
  auto first = NewHandler();
  boost::weak_ptr<ScriptedHandler> second;
  {
    auto handler = NewHandler();
    second = handler;
    MessageRegistrar::Instance()->Register("m", first);
    MessageRegistrar::Instance()->Register("m", handler);
  }
  // The block has ended the local handle, so only a reference kept by the registrar could still
  // hold the second handler.
  EXPECT_TRUE(second.expired());
  EXPECT_EQ(MessageRegistrar::Instance()->Find("m"), first.get());
}

TEST_F(MessageRegistrarTest, UnRegisterThenRegisterInstallsNewHandler) {
  auto first = NewHandler();
  auto second = NewHandler();
  MessageRegistrar* registrar = MessageRegistrar::Instance();
  registrar->Register("m", first);
  registrar->UnRegister("m");
  EXPECT_EQ(registrar->Find("m"), nullptr);
  // Only the local pointer is left, so the registrar has let go of the handler and not merely
  // hidden its name.
  EXPECT_EQ(first.use_count(), 1);

  registrar->Register("m", second);
  EXPECT_EQ(registrar->Find("m"), second.get());
}

TEST_F(MessageRegistrarTest, UnRegisterOfUnknownNameChangesNothing) {
  auto handler = NewHandler();
  MessageRegistrar* registrar = MessageRegistrar::Instance();
  registrar->Register("m", handler);
  // Differs from the registered name in case alone.
  registrar->UnRegister("M");
  registrar->UnRegister("other");
  EXPECT_EQ(registrar->Find("m"), handler.get());
}

TEST_F(MessageRegistrarTest, TerminateReleasesEveryHandler) {
  boost::weak_ptr<ScriptedHandler> a;
  boost::weak_ptr<ScriptedHandler> b;
  {
    auto handlerA = NewHandler();
    auto handlerB = NewHandler();
    a = handlerA;
    b = handlerB;
    MessageRegistrar::Instance()->Register("a", handlerA);
    MessageRegistrar::Instance()->Register("b", handlerB);
  }
  // The local handles are gone, so the registrar alone keeps the handler alive. Without this check
  // the later ones would also pass if it had never held anything.
  EXPECT_FALSE(a.expired());
  MessageRegistrar::TerminateInstance();
  EXPECT_TRUE(a.expired());
  EXPECT_TRUE(b.expired());
}

}  // namespace
}  // namespace quillmarshal
