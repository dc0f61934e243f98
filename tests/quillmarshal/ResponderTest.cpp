/*
 * Checks the JSON that a responder sends for results and errors, and that one request gets one
 * answer. Each responder is bound to a test session that keeps the messages sent, so tests compare
 * the exact text. Copies of a responder share the record of having answered, and a second answer
 * through whichever copy raises a contract error. Further tests cover failing or absent sessions
 * and the trace line that errors write, but results do not.
 */
#include <quillmarshal/Responder.h>

#include "JSONReader.h"
#include "ValueReading.h"
#include "support/TestTransport.h"
#include "support/TraceCapture.h"
#include "support/ValueTrees.h"

#include <quillmarshal/ErrorCodes.h>

#include <quillcore/Contract.h>
#include <quillcore/Threads.h>
#include <quillcore/Trace.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace quillmarshal {
namespace {

using quilltest::TraceCapture;

using quilltest::Arr;
using quilltest::Int;
using quilltest::Text;

class ResponderTest : public ::testing::Test {
 protected:
  // The request text is empty by default, which leaves "originalRequest" out of error answers. The
  // request id is independent of the session's own id, 7.
  Responder MakeResponder(std::int64_t id, const WString& requestText = WString()) {
    return Responder(mSession, id, u"TestServer", 0x1234, requestText);
  }

  const boost::shared_ptr<quilltest::TestSession> mSession =
      boost::make_shared<quilltest::TestSession>(7);
};

TEST_F(ResponderTest, ResultGoesOutWithIDBeforeResult) {
  Responder responder = MakeResponder(7);
  responder.SendGeneralResult(Int(3));
  ASSERT_EQ(mSession->SentCount(), 1u);
  EXPECT_EQ(mSession->SentText(0), R"({"id":7,"result":3})");
}

TEST_F(ResponderTest, SimpleOKSendsEmptyObjectAndMarksEveryCopy) {
  Responder responder = MakeResponder(12);
  const Responder copy = responder;
  Responder assigned = MakeResponder(99);
  // Assignment replaces what `assigned` was made for: it now shares the state of request 12, and
  // nothing goes out for 99.
  assigned = responder;

  EXPECT_FALSE(copy.DidSendResponse());
  responder.SendSimpleOK();

  ASSERT_EQ(mSession->SentCount(), 1u);
  EXPECT_EQ(mSession->SentText(0), R"({"id":12,"result":{}})");
  EXPECT_TRUE(responder.DidSendResponse());
  EXPECT_TRUE(copy.DidSendResponse());
  EXPECT_TRUE(assigned.DidSendResponse());
}

TEST_F(ResponderTest, ResultTreeIsWrittenAsGiven) {
  Responder responder = MakeResponder(-5);
  // The quote in a result is escaped once, by the writer. Error texts differ: they are escaped
  // before they enter the tree, and then again.
  responder.SendGeneralResult(Arr({Text(u"a\"b"), quilltest::Null()}));
  EXPECT_EQ(mSession->SentText(0), R"({"id":-5,"result":["a\"b",null]})");
}

TEST_F(ResponderTest, ErrorCarriesEscapedMessageAndOriginalRequestAfterCode) {
  // The message gains one layer of escapes before it is put into the tree and the request text
  // two; the writer adds one more to each. A quote in the message therefore leaves as \\\" on the
  // wire.
  Responder responder = MakeResponder(3, u"{\"id\":3}");
  responder.SendError(42, u"Bad \"x\" \\ y");

  ASSERT_EQ(mSession->SentCount(), 1u);
  // The tree holds  Bad \"x\" \\ y  and  {\\\"id\\\":3} ; the writer escapes those again.
  EXPECT_EQ(mSession->SentText(0), R"({"error":{"code":42,"message":"Bad \\\"x\\\" \\\\ y",)"
                                   R"("originalRequest":"{\\\\\\\"id\\\\\\\":3}"},"id":3})");
  EXPECT_TRUE(responder.DidSendResponse());
}

// With a writer that escapes string contents, a receiver reads back the library's own escapes.
TEST_F(ResponderTest, ReceiverReadsTheErrorTextsWithTheLibrarysEscapes) {
  Responder responder = MakeResponder(3, u"{\"id\":3}");
  responder.SendError(kErrorUnknownRequest, u"a\"b\\c");

  const WString sent = quilltest::DecodeMessage(mSession->SentMessages().at(0));
  // Parsing removes just the writer's layer. The receiver still sees one layer of escapes in the
  // message and two in the request text, and would have to undo those itself.
  const Variant answer = ParseJSON(sent.cbegin(), sent.cend());
  const Variant error = quillcore::GetVariantInObject(answer, "error");
  EXPECT_EQ(GetIntegerMember(error, "code"), kErrorUnknownRequest);
  EXPECT_EQ(GetTextMember(error, "message"), u"a\\\"b\\\\c");
  EXPECT_EQ(GetTextMember(error, "originalRequest"), u"{\\\\\\\"id\\\\\\\":3}");
  EXPECT_EQ(GetIntegerMember(answer, "id"), 3);
}

TEST_F(ResponderTest, ErrorWithoutRequestTextHasNoOriginalRequest) {
  Responder responder = MakeResponder(3);
  responder.SendError(-1, u"m");
  EXPECT_EQ(mSession->SentText(0), R"({"error":{"code":-1,"message":"m"},"id":3})");
}

TEST_F(ResponderTest, IDsAndCodesKeepTheirSign) {
  // The smallest 64-bit id and 32-bit code must appear with all their digits, which a narrower
  // type on the way would change. An empty message is still written as a member.
  const std::int64_t kMinID = std::numeric_limits<std::int64_t>::min();
  Responder responder = MakeResponder(kMinID);
  responder.SendError(std::numeric_limits<std::int32_t>::min(), u"");
  EXPECT_EQ(mSession->SentText(0),
            R"({"error":{"code":-2147483648,"message":""},"id":-9223372036854775808})");
}

// Every pair of answers: the second raises the contract error, reports the check's line and
// sends nothing; the first answer's state stays.
TEST_F(ResponderTest, SecondAnswerIsContractViolationAndSendsNothing) {
  enum Answer { kResult, kSimpleOK, kError };
  const auto answer = [](Responder& responder, Answer kind) {
    switch (kind) {
      case kResult:
        responder.SendGeneralResult(Int(1));
        break;
      case kSimpleOK:
        responder.SendSimpleOK();
        break;
      case kError:
        responder.SendError(5, u"late");
        break;
    }
  };
  // The last column is the source position of the check that fails, so it has to follow when code
  // in that source moves. A simple OK reports the same position as a result, while errors have a
  // check of their own.
  const struct {
    const char* mName;
    Answer mFirst;
    Answer mSecond;
    const char* mReportedLine;
  } kCases[] = {
      {"ResultThenResult", kResult, kResult, "src/DispatchMessage.cpp:141"},
      {"ErrorThenResult", kError, kResult, "src/DispatchMessage.cpp:141"},
      {"ResultThenSimpleOK", kResult, kSimpleOK, "src/DispatchMessage.cpp:141"},
      {"ResultThenError", kResult, kError, "src/DispatchMessage.cpp:154"},
      {"ErrorThenError", kError, kError, "src/DispatchMessage.cpp:154"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    // A new session for each case, so that the count of 1 below stands for the first answer alone.
    auto session = boost::make_shared<quilltest::TestSession>();
    Responder first(session, 1, u"S", 1, u"{}");
    Responder copy = first;  // the second answer comes through a copy
    answer(first, c.mFirst);

    ::testing::internal::CaptureStderr();
    try {
      answer(copy, c.mSecond);
      ADD_FAILURE() << "no contract error";
    } catch (const quillcore::Error& error) {
      EXPECT_STREQ(error.what(),
                   "$$$/quillcore/utility/Error/Contract/InputContractViolation="
                   "An input contract violation has occurred!");
    }
    // Fetched after the try block, so the capture of stderr ends whether or not the contract error
    // came.
    const std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("*mResponse == ResponseType_kResponsePending"), std::string::npos)
        << report;
    EXPECT_NE(report.find(c.mReportedLine), std::string::npos) << report;
    EXPECT_EQ(session->SentCount(), 1u);
    EXPECT_TRUE(first.DidSendResponse());
  }
}

TEST_F(ResponderTest, CancelChangesNothing) {
  Responder responder = MakeResponder(4);
  // Cancel leaves the responder pending: nothing is sent, and the result that follows goes out as
  // usual.
  responder.Cancel();
  EXPECT_FALSE(responder.DidSendResponse());
  EXPECT_EQ(mSession->SentCount(), 0u);

  responder.SendGeneralResult(Int(1));
  EXPECT_EQ(mSession->SentText(0), R"({"id":4,"result":1})");
  EXPECT_TRUE(responder.DidSendResponse());
}

TEST_F(ResponderTest, FailedSendStillCountsAsAnswerAndDisconnects) {
  // The first send fails. The responder then disconnects the session, and the answer counts as
  // given, so a later SendError raises the contract error instead of trying again.
  mSession->FailSendNumber(1, quilltransport::kTransportErrorSendFailed);
  Responder responder = MakeResponder(8);

  responder.SendGeneralResult(Int(1));

  EXPECT_EQ(mSession->SentCount(), 1u);  // tried once, not retried
  EXPECT_EQ(mSession->DisconnectCount(), 1);
  EXPECT_TRUE(responder.IsDisconnected());
  EXPECT_TRUE(responder.DidSendResponse());
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(responder.SendError(1, u"again"), quillcore::Error);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(mSession->SentCount(), 1u);
}

TEST_F(ResponderTest, EmptySessionAnswersWithoutSending) {
  // With no session the answer is still recorded as given, although there is nowhere to send it.
  Responder responder(boost::shared_ptr<quilltransport::Session>(), 1, u"S", 1, u"{}");
  responder.SendError(1, u"nobody listens");
  EXPECT_TRUE(responder.DidSendResponse());
  EXPECT_FALSE(responder.GetSession());
}

TEST_F(ResponderTest, SessionQueriesForwardToTheSession) {
  // Wider than 32 bits, so an id cut short on its way through the responder would show.
  mSession->SetSessionID(0xfedcba9876543210u);
  const Responder responder = MakeResponder(1);
  EXPECT_EQ(responder.GetSessionID(), 0xfedcba9876543210u);
  EXPECT_EQ(responder.GetSession(), mSession);
  EXPECT_FALSE(responder.IsDisconnected());
  // Changed after the responder was made: IsDisconnected asks the session at each call and keeps
  // no copy of the state.
  mSession->SetDisconnected(true);
  EXPECT_TRUE(responder.IsDisconnected());
}

TEST_F(ResponderTest, SendErrorTracesOneLineWhenChannelIsOn) {
  TraceCapture trace("quillmarshal", true);
  MakeResponder(1).SendError(1, u"Bad \u00e9");
  // The trace is UTF-8, so U+00E9 becomes the two bytes c3 a9, and the line ends in CR LF.
  const std::string expected = "<" + std::to_string(quillcore::GetCurrentThreadID()) +
                               "> <quillmarshal> <0> SendError: Bad \xc3\xa9\r\n";
  EXPECT_EQ(trace.Lines(), std::vector<std::string>{expected});
}

TEST_F(ResponderTest, SendErrorTraceFollowsChannelChanges) {
  TraceCapture trace("quillmarshal", false);
  MakeResponder(1).SendError(1, u"off");
  // The channel's state is looked up at each SendError. Of the three errors only the middle one is
  // sent while it is on, so one line is expected.
  quillcore::SetTraceChannel("quillmarshal", true);
  MakeResponder(2).SendError(1, u"on");
  quillcore::SetTraceChannel("quillmarshal", false);
  MakeResponder(3).SendError(1, u"off again");

  const std::vector<std::string> lines = trace.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("SendError: on\r\n"), std::string::npos);
}

TEST_F(ResponderTest, SendErrorTracesBeforeTheContractCheck) {
  TraceCapture trace("quillmarshal", true);
  Responder responder = MakeResponder(1);
  responder.SendSimpleOK();
  ::testing::internal::CaptureStderr();
  // The rejected error still leaves its trace line, as tracing comes before the check. The simple
  // OK wrote none, which is why the count is 1.
  EXPECT_THROW(responder.SendError(1, u"second"), quillcore::Error);
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(trace.Lines().size(), 1u);
  EXPECT_NE(trace.Lines()[0].find("SendError: second"), std::string::npos);
}

TEST_F(ResponderTest, ResultsAreNotTraced) {
  TraceCapture trace("quillmarshal", true);
  MakeResponder(1).SendGeneralResult(Int(1));
  EXPECT_TRUE(trace.Lines().empty());
}

}  // namespace
}  // namespace quillmarshal
