#pragma once

// An RPCServer on a test transport with one session whose task runner keeps a manual clock:
// the fixture of the tests of what a server reports about itself (built-in methods, metrics,
// hooks). The test delivers messages and reads the answers; time moves only through Advance.

#include "support/JSON.h"
#include "support/TestTransport.h"

#include <quillmarshal/RPCServer.h>
#include <quillmarshal/ValueTree.h>

#include <quillcore/Serialization.h>

#include <boost/any.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace quilltest {

class ServedSession : public ::testing::Test {
 protected:
  // Delivers `text` (UTF-8) and returns the one message sent in answer, or "" when nothing or
  // more than one was sent.
  std::string Call(const std::string& text) {
    const std::size_t sent = mSession->SentCount();
    mTransport->DeliverMessageUTF8(mSession, text);
    return mSession->SentCount() == sent + 1 ? mSession->SentText(sent) : std::string();
  }
  // Every message sent since message `from`, without "originalRequest", each followed by a
  // new line.
  std::string SentSince(std::size_t from) {
    std::string joined;
    for (std::size_t index = from; index < mSession->SentCount(); ++index) {
      joined += WithoutOriginalRequest(mSession->SentText(index)) + "\n";
    }
    return joined;
  }
  // `text` as written again, without the "originalRequest" of its error (the library's error
  // answers carry the request's text); "" when it is no JSON object.
  static std::string WithoutOriginalRequest(const std::string& text) {
    const quillmarshal::Variant answer = JSON(text);
    if (!answer) return std::string();
    if (quillcore::ObjectHasProperty(answer, "error")) {
      const quillmarshal::Variant error = quillcore::GetVariantInObject(answer, "error");
      boost::any_cast<quillmarshal::Object&>(*error).erase(Wide("originalRequest"));
    }
    return JSONText(answer);
  }
  void Advance(std::chrono::microseconds by) { mSession->DefaultTaskRunner()->AdvanceTime(by); }

  boost::shared_ptr<TestServer> mTransport = boost::make_shared<TestServer>();
  boost::shared_ptr<TestSession> mSession = boost::make_shared<TestSession>(11);
  std::unique_ptr<quillmarshal::RPCServer> mServer =
      std::make_unique<quillmarshal::RPCServer>(mTransport, Wide("Served"));
};

}  // namespace quilltest
