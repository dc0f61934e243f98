/*
 * Covers request dispatch from the received message to the answer on the session. A request that
 * finds a matching handler is answered by that handler through a Responder, at once, later through
 * a copy, or not at all. When no handler fits or the handler throws before answering, the library
 * sends one error itself and the dispatch returns false. Message members of the wrong kind raise
 * to the caller with nothing sent. Several tests loop over cases with a new session each, so that
 * the first sent text belongs to the current case.
 */
#include "DispatchMessage.h"
#include "support/DispatchFixture.h"
#include "support/ScriptedHandler.h"
#include "support/TestTransport.h"
#include "support/ValueTrees.h"

#include <quillmarshal/ErrorCodes.h>

#include <quillcore/Contract.h>

#include <boost/any.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/weak_ptr.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace quillmarshal {
namespace {

using quilltest::Int;
using quilltest::Obj;
using quilltest::Params;
using quilltest::Text;

class DispatchRequestTest : public quilltest::DispatchFixture {
 protected:
  // The text is the request as received, which error answers quote back, while the message is the
  // parsed tree that is dispatched. They are passed separately, so a test may let them differ.
  bool Dispatch(const Variant& message, const WString& text = u"{}") {
    return DispatchRequest(mSession, mOwnerName, mOwnerID, text, message);
  }

  static Variant Request(std::int64_t id, const char16_t* method, int paramCount) {
    return Obj({{"id", Int(id)}, {"method", Text(method)}, {"params", Params(paramCount)}});
  }
};

TEST_F(DispatchRequestTest, HandlerAnswersThroughResponder) {
  auto handler = Register("add", false, 2);
  handler->mOnRequest = [this](Responder& responder, Array& params) {
    EXPECT_EQ(params.size(), 2u);
    EXPECT_EQ(responder.GetSession(), mSession);
    EXPECT_FALSE(responder.DidSendResponse());
    responder.SendGeneralResult(Int(3));
  };

  EXPECT_TRUE(Dispatch(Request(7, u"add", 2)));

  EXPECT_EQ(handler->mRequests, 1);
  // A successful dispatch asks the handler for its kind once and for its parameter count once; a
  // count mismatch asks for the count twice, as the case table further down shows.
  EXPECT_EQ(handler->mKindCalls, 1);
  EXPECT_EQ(handler->mParameterCountCalls, 1);
  ASSERT_EQ(mSession->SentCount(), 1u);
  EXPECT_EQ(mSession->SentText(0), R"({"id":7,"result":3})");
}

TEST_F(DispatchRequestTest, ParamsAreTheMessagesOwnArray) {
  const Variant message = Request(1, u"m", 1);
  Register("m", false, 1)->mOnRequest = [&message](Responder& responder, Array& params) {
    // Compares addresses, not contents: the handler gets a reference into the message tree, so a
    // change it makes to params changes the message itself.
    EXPECT_EQ(&params, &boost::any_cast<Array&>(*quillcore::GetVariantInObject(message, "params")));
    responder.SendSimpleOK();
  };
  EXPECT_TRUE(Dispatch(message));
}

TEST_F(DispatchRequestTest, RequestsThatCannotBeHandledGetTheLibrarysErrors) {
  struct Registration {
    bool mNotificationHandler;
    // Unsigned, and reported as such: 4294967295 must appear in the error in full and not as -1.
    std::uint32_t mParameterCount;
  };
  const struct {
    const char* mName;
    boost::optional<Registration> mHandler;
    int mParams;
    const char* mAnswer;
    // Stays 0 when the handler is missing or is a notification handler, since the kind is checked
    // before the count: a notification handler expecting 2 parameters and given 3 gets the kind
    // error. It is 2 on a mismatch, where the expected count also appears in the message.
    int mParameterCountCalls;
  } kCases[] = {
      {"Unregistered", boost::none, 0,
       R"({"error":{"code":-10002,"message":"Unknown request","originalRequest":"{}"},"id":7})", 0},
      {"NotificationHandler", Registration{true, 0}, 0,
       R"({"error":{"code":-10002,"message":"Handler exists but does not provide a response.",)"
       R"("originalRequest":"{}"},"id":7})",
       0},
      {"NotificationHandlerWithWrongCount", Registration{true, 2}, 3,
       R"({"error":{"code":-10002,"message":"Handler exists but does not provide a response.",)"
       R"("originalRequest":"{}"},"id":7})",
       0},
      {"TooManyParams", Registration{false, 2}, 3,
       R"({"error":{"code":-10003,"message":"Expected 2 parameters, got 3",)"
       R"("originalRequest":"{}"},"id":7})",
       2},
      {"TooFewParams", Registration{false, 1}, 0,
       R"({"error":{"code":-10003,"message":"Expected 1 parameters, got 0",)"
       R"("originalRequest":"{}"},"id":7})",
       2},
      {"ExpectedCountIsUnsigned", Registration{false, 4294967295u}, 1,
       R"({"error":{"code":-10003,"message":"Expected 4294967295 parameters, got 1",)"
       R"("originalRequest":"{}"},"id":7})",
       2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    MessageRegistrar::TerminateInstance();
    // With a session of its own, each case can demand exactly one sent message and find it at
    // index 0.
    auto session = boost::make_shared<quilltest::TestSession>();
    boost::shared_ptr<quilltest::ScriptedHandler> handler;
    if (c.mHandler) {
      handler = Register("m", c.mHandler->mNotificationHandler, c.mHandler->mParameterCount);
    }

    EXPECT_FALSE(
        DispatchRequest(session, mOwnerName, mOwnerID, u"{}", Request(7, u"m", c.mParams)));

    ASSERT_EQ(session->SentCount(), 1u);
    EXPECT_EQ(session->SentText(0), c.mAnswer);
    if (handler) {
      EXPECT_EQ(handler->mRequests + handler->mNotifications + handler->mExchanges, 0);
      EXPECT_EQ(handler->mParameterCountCalls, c.mParameterCountCalls);
    }
  }
}

TEST_F(DispatchRequestTest, MissingMethodIsLookedUpUnderTheEmptyName) {
  Register("", false, 0)->mOnRequest = [](Responder& responder, Array&) {
    responder.SendSimpleOK();
  };
  // Without a method member the lookup uses the empty string, so a handler registered under that
  // name answers. Missing params, in contrast, raise an error.
  EXPECT_TRUE(Dispatch(Obj({{"id", Int(2)}, {"params", Params(0)}})));
  EXPECT_EQ(mSession->SentText(0), R"({"id":2,"result":{}})");
}

TEST_F(DispatchRequestTest, MethodNamesMatchCaseSensitively) {
  auto handler = Register("getValue", false, 0);
  EXPECT_FALSE(Dispatch(Request(1, u"getvalue", 0)));
  EXPECT_EQ(handler->mRequests, 0);
  EXPECT_NE(mSession->SentText(0).find("Unknown request"), std::string::npos);
}

// Each escaping pass turns n backslashes before a quote into 2n + 1, so a plain quote goes from 0
// to 1 to 3 in the tree and to 7 in the sent text.
TEST_F(DispatchRequestTest, OriginalRequestIsTheReceivedTextEscaped) {
  EXPECT_FALSE(Dispatch(Request(7, u"nope", 0), u"{\"id\":7,\"method\":\"nope\"}"));
  // The tree holds {\\\"id\\\":7,...}; the writer escapes it once more.
  EXPECT_EQ(mSession->SentText(0),
            R"({"error":{"code":-10002,"message":"Unknown request","originalRequest":)"
            R"("{\\\\\\\"id\\\\\\\":7,\\\\\\\"method\\\\\\\":\\\\\\\"nope\\\\\\\"}"},"id":7})");
}

TEST_F(DispatchRequestTest, EmptyRequestTextGivesNoOriginalRequest) {
  // With an empty text the originalRequest member is left out altogether instead of being sent as
  // an empty string. Later tests pass an empty text to keep their expected answers short.
  EXPECT_FALSE(Dispatch(Request(7, u"nope", 0), u""));
  EXPECT_EQ(mSession->SentText(0),
            R"({"error":{"code":-10002,"message":"Unknown request"},"id":7})");
}

TEST_F(DispatchRequestTest, HandlerExceptionsBeforeAnAnswerBecomeErrors) {
  const struct {
    const char* mName;
    void (*mThrow)();
    // Built at run time for the cast error because the wording of what() belongs to the Boost
    // library. That type has a message of its own although it also derives from std::exception, so
    // it must be caught ahead of the general case.
    std::string mMessage;
  } kCases[] = {
      {"BadAnyCast", [] { throw boost::bad_any_cast(); },
       std::string("Got boost::bad_any_cast exception '") + boost::bad_any_cast().what() + "'"},
      {"StdException", [] { throw std::runtime_error("disk full"); },
       "Got std::exception 'disk full'"},
      {"ContractError", [] { throw quillcore::Error("broken"); }, "Got std::exception 'broken'"},
      {"Other", [] { throw 5; }, "Got unknown exception"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    MessageRegistrar::TerminateInstance();
    auto session = boost::make_shared<quilltest::TestSession>();
    auto throwing = c.mThrow;
    Register("m", false, 0)->mOnRequest = [throwing](Responder&, Array&) { throwing(); };

    // False although an answer goes out: the return value tells that the handler failed, not
    // whether something was sent.
    EXPECT_FALSE(DispatchRequest(session, mOwnerName, mOwnerID, WString(), Request(4, u"m", 0)));

    ASSERT_EQ(session->SentCount(), 1u);
    EXPECT_EQ(session->SentText(0),
              R"({"error":{"code":-10000,"message":")" + c.mMessage + R"("},"id":4})");
  }
}

TEST_F(DispatchRequestTest, HandlerThatAnswersAndThenThrowsSendsOnlyItsAnswer) {
  const struct {
    const char* mName;
    void (*mThrow)();
  } kCases[] = {
      {"BadAnyCast", [] { throw boost::bad_any_cast(); }},
      {"StdException", [] { throw std::logic_error("late"); }},
      {"Other", [] { throw "text"; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    MessageRegistrar::TerminateInstance();
    auto session = boost::make_shared<quilltest::TestSession>();
    auto throwing = c.mThrow;
    Register("m", false, 0)->mOnRequest = [throwing](Responder& responder, Array&) {
      // Once this answer is out, the exception that follows must not produce a second one for the
      // same ID; the dispatch still returns false.
      responder.SendError(17, u"handled");
      throwing();
    };

    ::testing::internal::CaptureStderr();  // a contract report would land here
    EXPECT_FALSE(DispatchRequest(session, mOwnerName, mOwnerID, WString(), Request(4, u"m", 0)));
    // Checks that the suppressed second answer is skipped quietly and not attempted and then
    // reported as a misuse of the Responder.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    ASSERT_EQ(session->SentCount(), 1u);
    EXPECT_EQ(session->SentText(0), R"({"error":{"code":17,"message":"handled"},"id":4})");
  }
}

TEST_F(DispatchRequestTest, HandlerMayAnswerLaterThroughACopy) {
  boost::optional<Responder> kept;
  // The reference belongs to the dispatch, so the handler stores a copy; the copy can still answer
  // after the dispatch has returned.
  Register("m", false, 0)->mOnRequest = [&kept](Responder& responder, Array&) { kept = responder; };

  EXPECT_TRUE(Dispatch(Request(5, u"m", 0)));
  // The dispatch itself must not fill in an answer for a handler that returned without one.
  EXPECT_EQ(mSession->SentCount(), 0u);

  kept->SendGeneralResult(Int(1));
  EXPECT_EQ(mSession->SentText(0), R"({"id":5,"result":1})");
}

// The Responder shares the received bytes instead of copying the text: an error answered
// later through a copy, after the dispatch and the transport have let the bytes go, still
// carries the request as it arrived.
TEST_F(DispatchRequestTest, LaterErrorCarriesTheReceivedRequestItShares) {
  boost::optional<Responder> kept;
  Register("m", false, 0)->mOnRequest = [&kept](Responder& responder, Array&) { kept = responder; };
  const WString request = u"{\"id\":5}";
  auto bytes = boost::make_shared<quilltransport::ByteVector>();
  // Writes each UTF-16 unit with its low byte first, so '{' (0x7B) becomes 7B 00. The appended
  // zero unit ends the text: 8 characters plus the terminator give 18 bytes.
  for (const char16_t unit : request + u'\0') {
    bytes->push_back(static_cast<std::uint8_t>(unit & 0xff));
    bytes->push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  // A weak pointer observes the buffer without keeping it alive, so expired() tells whether
  // someone else still owns it.
  const boost::weak_ptr<quilltransport::ByteVector> received = bytes;

  EXPECT_TRUE(
      DispatchRequest(mSession, mOwnerName, mOwnerID, MessageText::Of(bytes), Request(5, u"m", 0)));
  // Gives up the test's own reference; without this the next check would hold even if the
  // Responder had made a copy.
  bytes.reset();
  EXPECT_FALSE(received.expired());  // held by the Responder, not copied

  kept->SendError(-10000, u"later");
  EXPECT_EQ(mSession->SentText(0), R"({"error":{"code":-10000,"message":"later","originalRequest":)"
                                   R"("{\\\\\\\"id\\\\\\\":5}"},"id":5})");
  // Destroying the kept Responder releases the last owner, which shows that nothing else, such as
  // the session, holds on to the bytes after the answer.
  kept.reset();
  EXPECT_TRUE(received.expired());
}

TEST_F(DispatchRequestTest, UnansweredRequestSendsNothing) {
  Register("m", false, 0);
  // True means that the handler ran without throwing, not that the request was answered. A client
  // waiting for ID 5 gets nothing in this case.
  EXPECT_TRUE(Dispatch(Request(5, u"m", 0)));
  EXPECT_EQ(mSession->SentCount(), 0u);
}

TEST_F(DispatchRequestTest, AnswerEchoesTheIDAsRead) {
  const struct {
    const char* mName;
    Variant mID;  // empty: no "id" member
    const char* mAnswer;
  } kCases[] = {
      {"Zero", Int(0), R"({"id":0,"result":{}})"},
      {"Negative", Int(-5), R"({"id":-5,"result":{}})"},
      {"UnsignedBitForBit", quilltest::Unsigned(std::numeric_limits<std::uint64_t>::max()),
       R"({"id":-1,"result":{}})"},
      {"Absent", Variant(), R"({"id":0,"result":{}})"},
  };
  // One registration serves all the cases, since only the ID changes between them.
  Register("m", false, 0)->mOnRequest = [](Responder& responder, Array&) {
    responder.SendSimpleOK();
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    auto session = boost::make_shared<quilltest::TestSession>();
    Variant message = Obj({{"method", Text(u"m")}, {"params", Params(0)}});
    // An empty Variant tests as false, so the "Absent" case gets no id member and is answered with
    // ID 0. This is not the same as a null id, which raises a cast error. The message is built
    // anew in each round because this call modifies it.
    if (c.mID) quillcore::AddToObject(*message, "id", c.mID);

    EXPECT_TRUE(DispatchRequest(session, mOwnerName, mOwnerID, u"{}", message));
    EXPECT_EQ(session->SentText(0), c.mAnswer);
  }
}

TEST_F(DispatchRequestTest, MembersOfTheWrongKindReachTheCallerUnanswered) {
  auto handler = Register("m", false, 1);
  const Variant goodParams = Params(1);
  const struct {
    const char* mName;
    Variant mMessage;
    // The last two cases in the table lack params and also have a bad id or method. Getting the
    // cast error and not the missing member's error proves that id and method are read before
    // params.
    bool mBadCast;  // else a plain std::exception
  } kCases[] = {
      {"IDString", Obj({{"id", Text(u"5")}, {"method", Text(u"m")}, {"params", goodParams}}), true},
      {"IDReal",
       Obj({{"id", quilltest::Node(5.0)}, {"method", Text(u"m")}, {"params", goodParams}}), true},
      {"IDNull", Obj({{"id", quilltest::Null()}, {"method", Text(u"m")}, {"params", goodParams}}),
       true},
      {"IDBool",
       Obj({{"id", quilltest::Node(true)}, {"method", Text(u"m")}, {"params", goodParams}}), true},
      {"MethodNumber", Obj({{"id", Int(1)}, {"method", Int(7)}, {"params", goodParams}}), true},
      {"ParamsMissing", Obj({{"id", Int(1)}, {"method", Text(u"m")}}), false},
      {"ParamsObject", Obj({{"id", Int(1)}, {"method", Text(u"m")}, {"params", Obj({})}}), true},
      {"IDReadBeforeParams", Obj({{"id", Text(u"5")}, {"method", Text(u"m")}}), true},
      {"MethodReadBeforeParams", Obj({{"id", Int(1)}, {"method", Int(7)}}), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    if (c.mBadCast) {
      EXPECT_THROW(Dispatch(c.mMessage), boost::bad_any_cast);
    } else {
      // EXPECT_THROW with std::exception would also accept bad_any_cast, which derives from it, so
      // the two are told apart by hand, with the derived type caught first.
      try {
        Dispatch(c.mMessage);
        ADD_FAILURE() << "nothing raised";
      } catch (const boost::bad_any_cast&) {
        ADD_FAILURE() << "a type error, not the missing member's error";
      } catch (const std::exception&) {
      }
    }
  }
  EXPECT_EQ(handler->mRequests, 0);
  // Zero kind calls show that every case failed while the message was being read, before the
  // registered handler was consulted.
  EXPECT_EQ(handler->mKindCalls, 0);
  EXPECT_EQ(mSession->SentCount(), 0u);
}

TEST_F(DispatchRequestTest, RefusedErrorAnswerDisconnectsTheSession) {
  mSession->SetSendResult(quilltransport::kTransportErrorSendFailed);
  EXPECT_FALSE(Dispatch(Request(1, u"nope", 0)));
  // The refused send is still counted by the test session, so this shows a single attempt with no
  // retry; the failure to deliver the error then leads to exactly one disconnect.
  EXPECT_EQ(mSession->SentCount(), 1u);
  EXPECT_EQ(mSession->DisconnectCount(), 1);
}

}  // namespace
}  // namespace quillmarshal
