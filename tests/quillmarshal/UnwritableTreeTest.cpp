// Trees from application code that the writer refuses: a request, notification or exchange
// raises to its sender and leaves nothing pending; an answer becomes the library's -10000
// error; a push is not sent.

#include "DispatchMessage.h"
#include "support/DispatchFixture.h"
#include "support/Endings.h"
#include "support/JSON.h"
#include "support/TestTransport.h"
#include "support/TraceCapture.h"
#include "support/ValueTrees.h"

#include <quillmarshal/ErrorCodes.h>
#include <quillmarshal/Pusher.h>
#include <quillmarshal/RPCClient.h>
#include <quillmarshal/Responder.h>

#include <quillcore/Contract.h>
#include <quillcore/Serialization.h>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quillmarshal {
namespace {

using quilltest::Arr;
using quilltest::Int;
using quilltest::Node;
using quilltest::Obj;
using quilltest::Text;

// A variant can hold this type, but the writer has no rule for it, and its error contains the
// type's name.
struct NoJSONForm {
  int mValue = 0;
};

// Nodes that the writer refuses, each for another reason.
struct UnwritableCase {
  const char* mName;
  Variant mNode;
};

// The second text ends in 0xE9, a byte that in UTF-8 must be followed by two more. The third node
// puts the bad value behind a good one and inside an object, so the writer is already under way
// when it fails.
std::vector<UnwritableCase> UnwritableNodes() {
  return {{"StructType", Node(NoJSONForm())},
          {"NotUTF8", Node(std::string("caf\xE9"))},
          {"DeepInside", Arr({Int(1), Obj({{"x", Node(NoJSONForm())}})})}};
}

// What the writer raises for `node`.
std::string WriterError(const Variant& node) {
  // Expected texts are taken from the writer itself and not spelled out, so the tests hold for
  // whatever wording it uses.
  try {
    quillcore::GetJSONString(node);
  } catch (const quillcore::Error& error) {
    return error.what();
  }
  // Records a failure without ending the test, as a function that returns a value cannot use the
  // fatal assertions.
  ADD_FAILURE() << "the writer took the node";
  return std::string();
}

// The text of the -10000 answer that stands for `node`, as a handler raising the writer's
// error gets it.
std::string HandlerExceptionText(const Variant& node) {
  return "Got std::exception '" + WriterError(node) + "'";
}

// The lines of the channel "quillmarshal" among those traced.
std::vector<std::string> LibraryLines(quilltest::TraceCapture& trace) {
  // Matches the channel as a whole field between two others, so a line that merely mentions the
  // name in its text is not taken.
  std::vector<std::string> lines;
  for (const std::string& line : trace.Lines()) {
    if (line.find("> <quillmarshal> <") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// Puts the value inside "params", so the writer meets it below the top level, as it would in a
// real message.
Variant Request(const Variant& param) {
  return Obj({{"method", Text(u"m")}, {"params", Arr({param})}});
}

TEST(UnwritableTreeTest, WriterErrorNamesTheHeldType) {
  EXPECT_NE(WriterError(Node(NoJSONForm())).find("NoJSONForm"), std::string::npos);
  EXPECT_NE(WriterError(Node(std::string("\xFF"))).find("not UTF-8"), std::string::npos);
}

// Holds a client on a test session and records which callbacks end, by key.
class UnwritableRequestTest : public ::testing::Test {
 protected:
  // Runs what is left on the task runner once the client is gone (see RPCClientTest).
  ~UnwritableRequestTest() override {
    // The client goes first, so that what it still posts is run by the next line. Both happen
    // before the members are destroyed, while callbacks can still reach mEndings.
    mClient.reset();
    mSession->DefaultTaskRunner()->RunAll();
  }

  quilltest::Endings mEndings;
  boost::shared_ptr<quilltest::TestSession> mSession =
      boost::make_shared<quilltest::TestSession>(7);
  std::unique_ptr<RPCClient> mClient =
      std::make_unique<RPCClient>(mSession, quilltest::Wide("Client"));
};

// Each send raises the writer's error before anything goes out; nothing is pending after it, so
// neither termination nor any answer reaches a callback.
TEST_F(UnwritableRequestTest, SendsRaiseAndLeaveNothingPending) {
  for (const UnwritableCase& c : UnwritableNodes()) {
    SCOPED_TRACE(c.mName);
    // Taken from the bare node, yet compared with the error for the whole request: the text does
    // not depend on where the node sits.
    const std::string expected = WriterError(c.mNode);
    // Callbacks get key 1 for the request and 2 for the exchange, so a stray ending would tell
    // which send left it.
    const std::function<void()> sends[] = {
        [&] { mClient->SendRequest(Request(c.mNode), mEndings.OnResult(1), mEndings.OnError(1)); },
        [&] {
          mClient->SendRequestEx(Request(c.mNode), mEndings.OnExchangeResult(2),
                                 mEndings.OnExchangeError(2));
        },
        [&] { mClient->SendNotification(Request(c.mNode)); },
    };
    for (const auto& send : sends) {
      try {
        send();
        ADD_FAILURE() << "nothing raised";
      } catch (const quillcore::Error& error) {
        EXPECT_EQ(error.what(), expected);
      }
    }
  }
  EXPECT_EQ(mSession->SentCount(), 0u);
  // Returns false when there is no open exchange to complete, which shows that the refused
  // SendRequestEx calls registered none.
  EXPECT_FALSE(mClient->CompleteAllRequestEx()) << "an exchange stayed pending";

  // A broken session fails what is pending on the task runner: still nothing.
  mSession->SetDisconnected(true);
  mClient->ClearRequest();
  mSession->DefaultTaskRunner()->RunAll();
  // Destroyed before the count, because a pending request would end at that point too.
  mClient.reset();
  EXPECT_EQ(mEndings.Count(), 0u);
}

// A failed send must not spoil the client's state: the next request goes out and is the session's
// first message.
TEST_F(UnwritableRequestTest, ClientStaysUsableAfterARefusedRequest) {
  EXPECT_THROW(
      mClient->SendRequest(Request(Node(NoJSONForm())), mEndings.OnResult(1), mEndings.OnError(1)),
      quillcore::Error);
  const Variant good = Request(Int(5));
  mClient->SendRequest(good, mEndings.OnResult(2), mEndings.OnError(2));
  ASSERT_EQ(mSession->SentCount(), 1u);
  EXPECT_EQ(quilltest::JSONText(quilltest::Sent(*mSession, 0)), quilltest::JSONText(good));

  // The accepted request was never answered, so destroying the client ends it. One ending with key
  // 2 means the refused request left nothing behind.
  mClient.reset();
  ASSERT_EQ(mEndings.Count(), 1u);
  EXPECT_EQ(mEndings.All()[0].mKey, 2) << "only the request that went out ends";
}

class UnwritableAnswerTest : public quilltest::DispatchFixture {};

// The Responder answers as the dispatch answers a handler that raised the writer's error: the
// same -10000 text with the original request, traced like every SendError.
TEST_F(UnwritableAnswerTest, ResultBecomesTheHandlerExceptionError) {
  // Each node takes two routes: handed to the Responder as a result, and raised by a handler that
  // calls the writer itself.
  for (const UnwritableCase& c : UnwritableNodes()) {
    SCOPED_TRACE(c.mName);
    // Both dispatches get this same text although their parsed messages name different methods.
    // The errors carry the original request, so this is what lets them be compared whole.
    const WString requestText = u"{\"id\":4,\"method\":\"m\",\"params\":[]}";
    // Separate sessions, so that each route's answer is at index 0.
    const auto answering = boost::make_shared<quilltest::TestSession>();
    const auto raising = boost::make_shared<quilltest::TestSession>();
    const Variant result = c.mNode;
    Register("answers", false, 0)->mOnRequest = [result](Responder& responder, Array&) {
      responder.SendGeneralResult(result);
      // The error sent in place of the result counts as the response, so a second one breaks the
      // Responder's contract.
      EXPECT_TRUE(responder.DidSendResponse());
      EXPECT_THROW(responder.SendSimpleOK(), quillcore::Error) << "the request is answered";
    };
    Register("raises", false, 0)->mOnRequest = [result](Responder&, Array&) {
      // Called just for the exception, which leaves the handler and is turned into an answer by
      // the dispatch.
      quillcore::GetJSONString(result);
    };
    quilltest::TraceCapture trace("quillmarshal");

    // The client sees the same answer on both routes, but the return value differs: true when the
    // handler returned, false when it threw.
    EXPECT_TRUE(DispatchRequest(answering, mOwnerName, mOwnerID, requestText,
                                quilltest::JSON(R"({"id":4,"method":"answers","params":[]})")));
    EXPECT_FALSE(DispatchRequest(raising, mOwnerName, mOwnerID, requestText,
                                 quilltest::JSON(R"({"id":4,"method":"raises","params":[]})")));

    ASSERT_EQ(answering->SentCount(), 1u);
    ASSERT_EQ(raising->SentCount(), 1u);
    EXPECT_EQ(answering->SentText(0), raising->SentText(0));
    const Variant error = quillcore::GetVariantInObject(quilltest::Sent(*answering, 0), "error");
    EXPECT_EQ(quilltest::JSONText(quillcore::GetVariantInObject(error, "code")), "-10000");
    EXPECT_EQ(quillcore::UTF16to8(
                  boost::any_cast<WString>(*quillcore::GetVariantInObject(error, "message"))),
              HandlerExceptionText(result));
    EXPECT_TRUE(quillcore::ObjectHasProperty(error, "originalRequest"));
    const std::vector<std::string> lines = LibraryLines(trace);
    ASSERT_EQ(lines.size(), 2u);
    // One line per route, and equal ones, so the trace does not tell the routes apart either.
    EXPECT_EQ(lines[0], lines[1]);
    EXPECT_NE(lines[0].find("SendError: Got std::exception '"), std::string::npos) << lines[0];
    // Clears the registered handlers, as the next pass registers the same two names with another
    // result.
    MessageRegistrar::TerminateInstance();
  }
}

// The same session serves all nodes, so each pass looks at the one message added since `before`.
TEST_F(UnwritableAnswerTest, ExchangeResultBecomesAnErrorForTheXid) {
  Pusher pusher(mSession, mOwnerName, mOwnerID);
  for (const UnwritableCase& c : UnwritableNodes()) {
    SCOPED_TRACE(c.mName);
    const std::size_t before = mSession->SentCount();
    // False means that the result was not sent, though an error for the xid was.
    EXPECT_FALSE(pusher.SendResponseExGeneral(9, c.mNode));
    ASSERT_EQ(mSession->SentCount(), before + 1);
    const Variant expected =
        Obj({{"error", Obj({{"code", Int(kErrorHandlerException)},
                            {"message", Node(quilltest::Wide(HandlerExceptionText(c.mNode)))}})},
             {"xid", Int(9)}});
    // Compares the whole text, so the error holds code and message and nothing more.
    EXPECT_EQ(mSession->SentText(before), quilltest::JSONText(expected));
  }
  // A refused result does not close the xid; a good one is still sent under 9.
  EXPECT_TRUE(pusher.SendResponseExGeneral(9, Int(1))) << "the exchange goes on";
  EXPECT_EQ(mSession->SentText(mSession->SentCount() - 1), R"({"result":1,"xid":9})");
}

// A push has no id or xid that an error could refer to, so nothing goes out in its place, and the
// trace is the one sign of the failure besides the return value.
TEST_F(UnwritableAnswerTest, PushIsNotSentAndTraced) {
  Pusher pusher(mSession, mOwnerName, mOwnerID);
  for (const UnwritableCase& c : UnwritableNodes()) {
    SCOPED_TRACE(c.mName);
    quilltest::TraceCapture trace("quillmarshal");
    const Variant message = Request(c.mNode);
    EXPECT_FALSE(pusher.SendPushNotification(message));
    EXPECT_EQ(mSession->SentCount(), 0u);
    // The "push" member is added to the caller's own tree before the writing fails, and it stays
    // there afterwards.
    EXPECT_TRUE(quillcore::ObjectHasProperty(message, "push"));
    const std::vector<std::string> lines = LibraryLines(trace);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("> <quillmarshal> <0> SendPushNotification: not sent: " +
                            HandlerExceptionText(c.mNode) + "\r\n"),
              std::string::npos)
        << lines[0];
  }
  // The same Pusher still sends a writable message, and the count of 1 confirms that the refused
  // ones never reached the session.
  EXPECT_TRUE(pusher.SendPushNotification(Request(Int(1))));
  EXPECT_EQ(mSession->SentCount(), 1u);
}

}  // namespace
}  // namespace quillmarshal
