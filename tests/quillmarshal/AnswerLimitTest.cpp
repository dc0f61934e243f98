/*
 * Runs a real client and server over a network with a small message limit, once for each wire kind
 * listed at the end. One test makes a plain request and the other opens an exchange; each first
 * asks for text too long to send and then checks that the same session still delivers short
 * answers.
 */
#include "support/Deadline.h"
#include "support/Endpoints.h"
#include "support/Events.h"

#include <quillmarshal/ErrorCodes.h>
#include <quillmarshal/MessageRegistrar.h>
#include <quillmarshal/RPCClient.h>
#include <quillmarshal/RPCError.h>
#include <quillmarshal/RPCServer.h>
#include <quillmarshal/Stream.h>
#include <quillmarshal/TypedClient.h>
#include <quillmarshal/TypedServer.h>

#include <quilltransport/Network.h>
#include <quilltransport/NetworkOptions.h>

#include <quillcore/WString.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// An answer longer than the session's message limit is answered with -10009 instead, and the
// session carries on: the other calls on it are not lost with it.

namespace quillmarshal {
namespace {

using quilltest::Events;
using quilltest::kDeadline;

// The expected error text spells this number out as 16384, so the two have to change together.
constexpr std::size_t kLimitBytes = 16 * 1024;

class AnswerLimitTest : public ::testing::TestWithParam<quilltest::Kind> {
 protected:
  AnswerLimitTest() {
    // Methods live in a process-wide registrar rather than in the server, so the destructor has to
    // take them out again by name.
    RegisterMethod("text", [](std::size_t length) { return std::string(length, 'x'); });
    RegisterMethod("texts", [](Stream<std::string> stream, std::size_t length) {
      stream.Send(std::string(length, 'x'));
      stream.Send("small");
      stream.End();
    });
    quilltransport::NetworkOptions options;
    options.mMaxMessageBytes = kLimitBytes;
    mNetwork = quilltransport::Network::Create(options);
    const std::string spec = quilltest::ListenSpecFor(GetParam(), "answer-limit");
    // The server listens before the client connects to the same spec.
    mServer = std::make_unique<RPCServer>(mNetwork->Listen(spec),
                                          quillcore::AsciiToUTF16("limit-server"));
    mClient = std::make_unique<RPCClient>(mNetwork->Connect(spec), quillcore::AsciiToUTF16("c"));
  }

  ~AnswerLimitTest() override {
    // The client goes first, then the server, then the network both were built on. The methods are
    // unregistered only when no server is left that could call them.
    mClient.reset();
    mServer.reset();
    mNetwork.reset();
    MessageRegistrar::Instance()->UnRegister("text");
    MessageRegistrar::Instance()->UnRegister("texts");
  }

  boost::shared_ptr<quilltransport::Network> mNetwork;
  std::unique_ptr<RPCServer> mServer;
  std::unique_ptr<RPCClient> mClient;
};

TEST_P(AnswerLimitTest, RequestGetsAnErrorAndTheSessionStays) {
  // Each character is two bytes of UTF-16; the answer's members come on top.
  try {
    // 8192 characters take 16384 bytes, exactly the limit, so the surrounding members are what
    // push the answer over it.
    CallSync<std::string>(*mClient, "text", kDeadline, std::size_t{kLimitBytes / 2});
    ADD_FAILURE() << "an answer over the limit arrived";
  } catch (const RPCError& error) {
    EXPECT_EQ(error.GetCode(), kErrorAnswerTooLarge);
    // A search that may only match at position 0, which makes it a prefix check.
    EXPECT_EQ(error.GetMessage().rfind("Answer too large: ", 0), 0u) << error.GetMessage();
    EXPECT_NE(error.GetMessage().find("over the limit of 16384"), std::string::npos);
  }
  EXPECT_EQ(CallSync<std::string>(*mClient, "text", kDeadline, std::size_t{3}), "xxx");
}

TEST_P(AnswerLimitTest, ExchangeGetsAnErrorAndGoesOn) {
  Events answers;
  // The first item needs 32768 bytes and is replaced by an error; the stream stays open for
  // "small" and the end.
  const Subscription subscription = Subscribe<std::string>(
      *mClient, "texts", std::size_t{kLimitBytes},
      [&answers](const std::string& item) { answers.Add("answer", item); },
      [&answers](const RPCError& error) { answers.Add("answer", std::to_string(error.GetCode())); },
      [&answers] { answers.Add("answer", "end"); });
  // Answers arrive asynchronously, so the test waits for all three, up to a deadline, before
  // reading the values.
  ASSERT_TRUE(answers.WaitForCount("answer", 3));
  EXPECT_EQ(answers.Values("answer"),
            (std::vector<std::string>{std::to_string(kErrorAnswerTooLarge), "small", "end"}));
}

INSTANTIATE_TEST_SUITE_P(Wires, AnswerLimitTest,
                         ::testing::Values(quilltest::Kind::kMemory, quilltest::Kind::kUnix),
                         quilltest::KindName);

}  // namespace
}  // namespace quillmarshal
