#pragma once

// The fixture of the dispatch path tests: a test session and an empty registrar, which
// TearDown empties again.

#include "support/ScriptedHandler.h"
#include "support/TestTransport.h"

#include <quillmarshal/MessageRegistrar.h>
#include <quillmarshal/ValueTree.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <gtest/gtest.h>

#include <cstdint>

namespace quilltest {

class DispatchFixture : public ::testing::Test {
 protected:
  void SetUp() override { quillmarshal::MessageRegistrar::TerminateInstance(); }
  void TearDown() override { quillmarshal::MessageRegistrar::TerminateInstance(); }

  // A new handler registered under `name`, until TearDown.
  boost::shared_ptr<ScriptedHandler> Register(const char* name, bool notificationHandler,
                                              std::uint32_t parameterCount) {
    auto handler = boost::make_shared<ScriptedHandler>(notificationHandler, parameterCount);
    quillmarshal::MessageRegistrar::Instance()->Register(name, handler);
    return handler;
  }

  const boost::shared_ptr<TestSession> mSession = boost::make_shared<TestSession>(7);
  const quillmarshal::WString mOwnerName = u"TestServer";
  const std::int64_t mOwnerID = 0x1234;
};

}  // namespace quilltest
