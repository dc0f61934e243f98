/*
 * Checks how an answer object turns into a callback. ReadAnswerContent picks the result or works
 * out the error's code and text, and DeliverAnswer passes that on to one of the two callbacks.
 * DispatchResponse gives the same outcome in one call, and DispatchExchangeResponse does so for
 * callbacks that also take the exchange id. The tests record what the callbacks receive in a
 * Delivered and compare it with hand-built answers, including answers whose members are missing or
 * of the wrong kind.
 */
#include "DispatchMessage.h"
#include "support/ValueTrees.h"

#include <boost/any.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quillmarshal {
namespace {

using quilltest::ErrorAnswer;
using quilltest::Int;
using quilltest::Obj;
using quilltest::ResultAnswer;
using quilltest::Text;

// What the callbacks of one answer received.
struct Delivered {
  std::vector<Variant> mResults;
  std::vector<std::pair<std::int32_t, WString>> mErrors;
  std::vector<std::int64_t> mXids;  // exchange form: the id each callback got
};

// The callbacks keep a reference to delivered, so it has to outlive the returned pair. The result
// callback is first and the error callback second.
PendingRequest RecordInto(Delivered& delivered) {
  return PendingRequest(
      [&delivered](const Variant& result) { delivered.mResults.push_back(result); },
      [&delivered](std::int32_t code, const WString& message) {
        delivered.mErrors.emplace_back(code, message);
      });
}

// Both callbacks add to mXids, so it lists the ids in the order of delivery, whichever kind of
// answer came.
PendingExchange RecordExchangeInto(Delivered& delivered) {
  return PendingExchange(
      [&delivered](std::int64_t xid, const Variant& result) {
        delivered.mXids.push_back(xid);
        delivered.mResults.push_back(result);
      },
      [&delivered](std::int64_t xid, std::int32_t code, const WString& message) {
        delivered.mXids.push_back(xid);
        delivered.mErrors.emplace_back(code, message);
      });
}

TEST(AnswerDeliveryTest, ResultReachesTheResultCallbackAsStored) {
  const Variant result = Obj({{"n", Int(3)}});
  const Variant null = quilltest::Null();
  // A null result is still a result and must not fall through to the error path. When an answer
  // holds both members, the result wins and the error is not delivered.
  const struct {
    const char* mName;
    Variant mAnswer;
    Variant mExpected;
  } kCases[] = {
      {"Object", ResultAnswer("id", 1, result), result},
      {"Null", ResultAnswer("id", 1, null), null},
      {"ResultWinsOverError",
       Obj({{"error", Obj({{"code", Int(5)}})}, {"id", Int(1)}, {"result", result}}), result},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    Delivered delivered;
    EXPECT_TRUE(DispatchResponse(c.mAnswer, RecordInto(delivered)));
    ASSERT_EQ(delivered.mResults.size(), 1u);
    // Works because mExpected and the answer were built from the same Variant.
    EXPECT_EQ(delivered.mResults[0], c.mExpected);  // the same node, not a copy
    EXPECT_TRUE(delivered.mErrors.empty());
  }
}

TEST(AnswerDeliveryTest, ErrorCodeAndTextFollowTheRules) {
  const Variant original = Text(u"{\"id\":1}");
  // A missing code counts as 0 and a missing message as empty text. For codes from -10004 to
  // -10000 the text " - Original request: '...'" is appended, with nothing between the quotes when
  // that member is absent. The code is cut to 32 bits before the range is tested: 4294967286 is
  // 2^32 - 10 and becomes -10, while 2^32 - 10002 becomes -10002 and so gets the suffix.
  const struct {
    const char* mName;
    Variant mAnswer;
    std::int32_t mCode;
    WString mMessage;
  } kCases[] = {
      {"NeitherResultNorError", Obj({{"id", Int(1)}}), 0, u""},
      {"ErrorWithoutMembers", ErrorAnswer("id", 1, Obj({})), 0, u""},
      {"ErrorNotAnObject", ErrorAnswer("id", 1, Text(u"bad")), 0, u""},
      {"ApplicationCode",
       ErrorAnswer("id", 1,
                   Obj({{"code", Int(5)}, {"message", Text(u"m")}, {"originalRequest", original}})),
       5, u"m"},
      {"UnknownRequestAppendsOriginal",
       ErrorAnswer("id", 1,
                   Obj({{"code", Int(-10002)},
                        {"message", Text(u"Unknown request")},
                        {"originalRequest", original}})),
       -10002, u"Unknown request - Original request: '{\"id\":1}'"},
      {"LowestLibraryCode",
       ErrorAnswer(
           "id", 1,
           Obj({{"code", Int(-10004)}, {"message", Text(u"m")}, {"originalRequest", original}})),
       -10004, u"m - Original request: '{\"id\":1}'"},
      {"HighestLibraryCode",
       ErrorAnswer(
           "id", 1,
           Obj({{"code", Int(-10000)}, {"message", Text(u"m")}, {"originalRequest", original}})),
       -10000, u"m - Original request: '{\"id\":1}'"},
      {"OriginalRequestAbsent",
       ErrorAnswer("id", 1, Obj({{"code", Int(-10001)}, {"message", Text(u"m")}})), -10001,
       u"m - Original request: ''"},
      {"MessageAbsent",
       ErrorAnswer("id", 1, Obj({{"code", Int(-10003)}, {"originalRequest", original}})), -10003,
       u" - Original request: '{\"id\":1}'"},
      // Outside the range "originalRequest" is not read, so its kind does not matter.
      {"JustAboveRange",
       ErrorAnswer(
           "id", 1,
           Obj({{"code", Int(-9999)}, {"message", Text(u"m")}, {"originalRequest", Int(1)}})),
       -9999, u"m"},
      {"JustBelowRange",
       ErrorAnswer(
           "id", 1,
           Obj({{"code", Int(-10005)}, {"message", Text(u"m")}, {"originalRequest", Int(1)}})),
       -10005, u"m"},
      {"CodeCutToLow32Bits",
       ErrorAnswer("id", 1, Obj({{"code", quilltest::Unsigned(4294967286u)}})), -10, u""},
      {"CutCodeInRangeAppends",
       ErrorAnswer("id", 1,
                   Obj({{"code", Int(0x100000000LL - 10002)}, {"originalRequest", original}})),
       -10002, u" - Original request: '{\"id\":1}'"},
      {"MessageWithStandardAllocator",
       ErrorAnswer("id", 1,
                   Obj({{"code", Int(1)}, {"message", quilltest::Node(std::u16string(u"std"))}})),
       1, u"std"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    Delivered delivered;
    EXPECT_TRUE(DispatchResponse(c.mAnswer, RecordInto(delivered)));
    EXPECT_TRUE(delivered.mResults.empty());
    ASSERT_EQ(delivered.mErrors.size(), 1u);
    EXPECT_EQ(delivered.mErrors[0].first, c.mCode);
    EXPECT_EQ(delivered.mErrors[0].second, c.mMessage);
  }
}

TEST(AnswerDeliveryTest, MembersOfTheWrongKindRaiseBeforeAnyCallback) {
  // No conversion is tried: the text "5" and the real number 5.0 are both refused as a code. A
  // numeric originalRequest raises only here, with a code inside the range; the rows just outside
  // it in the test above accept one.
  const struct {
    const char* mName;
    Variant mAnswer;
  } kCases[] = {
      {"CodeText", ErrorAnswer("id", 1, Obj({{"code", Text(u"5")}}))},
      {"CodeReal", ErrorAnswer("id", 1, Obj({{"code", quilltest::Node(5.0)}}))},
      {"MessageNumber", ErrorAnswer("id", 1, Obj({{"code", Int(5)}, {"message", Int(1)}}))},
      {"OriginalRequestNumberInRange",
       ErrorAnswer("id", 1, Obj({{"code", Int(-10002)}, {"originalRequest", Int(1)}}))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    EXPECT_THROW(ReadAnswerContent(c.mAnswer), boost::bad_any_cast);
    Delivered delivered;
    // The content is read in full before a callback is chosen, so the exception leaves the caller
    // with nothing delivered.
    EXPECT_THROW(DispatchResponse(c.mAnswer, RecordInto(delivered)), boost::bad_any_cast);
    EXPECT_TRUE(delivered.mErrors.empty());
  }
}

TEST(AnswerDeliveryTest, ExchangeCallbacksGetTheXidFirst) {
  Delivered delivered;
  // One pair of callbacks serves both answers below, so delivering does not use it up.
  const PendingExchange callbacks = RecordExchangeInto(delivered);
  EXPECT_TRUE(DispatchExchangeResponse(9, ResultAnswer("xid", 9, Int(1)), callbacks));
  EXPECT_TRUE(DispatchExchangeResponse(
      9,
      ErrorAnswer(
          "xid", 9,
          Obj({{"code", Int(-10000)}, {"message", Text(u"m")}, {"originalRequest", Text(u"r")}})),
      callbacks));

  EXPECT_EQ(delivered.mXids, (std::vector<std::int64_t>{9, 9}));
  ASSERT_EQ(delivered.mResults.size(), 1u);
  // A Variant points to its value, hence the dereference before the cast; integers are held as
  // 64-bit, and a cast to int would throw.
  EXPECT_EQ(boost::any_cast<std::int64_t>(*delivered.mResults[0]), 1);
  ASSERT_EQ(delivered.mErrors.size(), 1u);
  EXPECT_EQ(delivered.mErrors[0].first, -10000);
  // The suffix rule for codes in the library range holds for exchanges too.
  EXPECT_EQ(delivered.mErrors[0].second, u"m - Original request: 'r'");
}

TEST(AnswerDeliveryTest, EmptyCallbacksAreSkipped) {
  const Variant result = Obj({{"result", Int(1)}});
  const Variant error = Obj({{"error", Obj({{"code", Int(1)}})}});
  // An answer with nobody to receive it still counts as dispatched, so the return value does not
  // tell whether a callback ran.
  EXPECT_TRUE(DispatchResponse(result, PendingRequest()));
  EXPECT_TRUE(DispatchResponse(error, PendingRequest()));
  EXPECT_TRUE(DispatchExchangeResponse(1, result, PendingExchange()));
  EXPECT_TRUE(DispatchExchangeResponse(1, error, PendingExchange()));

  Delivered delivered;
  PendingRequest onlyError = RecordInto(delivered);
  // Clears only the result callback. The result must then be dropped, not redirected to the error
  // callback that is still set.
  onlyError.first.clear();
  DispatchResponse(result, onlyError);
  EXPECT_TRUE(delivered.mErrors.empty());
}

TEST(AnswerDeliveryTest, ReadThenDeliverMatchesDispatchResponse) {
  const Variant answer = ErrorAnswer("id", 1,
                                     Obj({{"code", Int(-10003)},
                                          {"message", Text(u"Expected 2 parameters, got 3")},
                                          {"originalRequest", Text(u"req")}}));
  // Reading and delivering can be done as separate steps. The suffix is already part of mMessage
  // at this point.
  const AnswerContent content = ReadAnswerContent(answer);
  EXPECT_FALSE(content.mIsResult);
  EXPECT_EQ(content.mCode, -10003);
  EXPECT_EQ(content.mMessage, u"Expected 2 parameters, got 3 - Original request: 'req'");

  Delivered delivered;
  DeliverAnswer(content, RecordInto(delivered));
  ASSERT_EQ(delivered.mErrors.size(), 1u);
  // Delivery passes the text on unchanged; adding the suffix again here would show up as a
  // mismatch.
  EXPECT_EQ(delivered.mErrors[0].second, content.mMessage);
}

}  // namespace
}  // namespace quillmarshal
