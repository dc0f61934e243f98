/*
 * Checks which texts ParseJSON accepts, what tree it builds from them and how deep their nesting
 * may go. Most cases are pairs of strings: a text is parsed, the tree is written back with
 * GetJSONString and the result is compared as ASCII. That form hides the C++ type of a number, so
 * the number tests take the member "a" out of the tree and check its type too. A rejected text
 * shows as a valid handle to an empty value, and the helpers tell failure from success by that.
 * The depth tests generate their texts and run some of them on a separate thread, with a time
 * limit and a chosen stack size.
 */
#include "JSONReader.h"

#include <quillcore/Serialization.h>

#include <boost/any.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <future>
#include <limits>
#include <string>
#include <typeinfo>
#include <vector>

namespace quillmarshal {
namespace {

// Text as ASCII with every other unit written \uXXXX, so that failures show each unit.
std::string Readable(const WString& text) {
  std::string readable;
  for (const char16_t unit : text) {
    if (unit >= 0x20 && unit < 0x7F) {
      readable += static_cast<char>(unit);
    } else {
      // Backslash, u, four hex digits and the terminator take 7 bytes; a 16-bit unit never needs
      // more than four digits.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(unit));
      readable += escape;
    }
  }
  return readable;
}

// The text written for an object starts with a brace, so this marker can't be mistaken for one.
constexpr char kRejected[] = "(rejected)";

std::string Written(const Variant& tree) {
  if (!tree) return "(empty handle)";  // never a valid result
  // An empty value at the root can only mean failure here, because a top-level null is itself
  // rejected (case NullAtTopLevel).
  if (tree->empty()) return kRejected;
  return Readable(quillcore::GetJSONString(tree));
}

// The tree read from `text` as GetJSONString writes it, or kRejected. Every position type
// must read the same.
std::string ParseAndWrite(const std::u16string& text) {
  const WString held(text.begin(), text.end());
  // begin() of a non-const string yields the mutable iterator type. With the const iterators and
  // plain pointers taken from the other string, three position types are covered.
  WString modifiable = held;
  const std::string byConstIterator = Written(ParseJSON(held.cbegin(), held.cend()));
  EXPECT_EQ(Written(ParseJSON(modifiable.begin(), modifiable.end())), byConstIterator);
  EXPECT_EQ(Written(ParseJSON(held.data(), held.data() + held.size())), byConstIterator);
  return byConstIterator;
}

TEST(JSONReaderTest, ReadsWhatTheTableSays) {
  // mWritten is the writer's form, not a copy of the source: whitespace is gone, numbers are
  // normalized (+1 becomes 1, 007 becomes 7) and members stand in key order by code unit, so "B"
  // (0x42) comes before "a" (0x61).
  const struct {
    const char* mName;
    const char16_t* mText;
    const char* mWritten;  // nullptr: rejected
  } kCases[] = {
      // The whole text.
      {"EmptyObject", u"{}", "{}"},
      {"WhitespaceAroundEveryToken", u" \t\r\n\v\f{ \"a\" : [ 1 , \"b\" ] ,\n \"c\" : { } } \n",
       "{\"a\":[1,\"b\"],\"c\":{}}"},
      {"LongRunsOfSpaces", u"{        \"a\"         :          [         1        ]  }     ",
       "{\"a\":[1]}"},
      {"LetterAfterRunOfSpaces", u"{}        x", nullptr},
      {"LettersAfterRunOfSpaces", u"{}         xyzu", nullptr},
      {"EmptyText", u"", nullptr},
      {"OnlyWhitespace", u" \n\t ", nullptr},
      {"OnlyOpeningBrace", u"{", nullptr},
      {"LetterAfterObject", u"{} x", nullptr},
      {"SecondObject", u"{}{}", nullptr},
      {"ArrayAtTopLevel", u"[1]", nullptr},
      {"StringAtTopLevel", u"\"a\"", nullptr},
      {"NumberAtTopLevel", u"1", nullptr},
      {"TrueAtTopLevel", u"true", nullptr},
      {"NullAtTopLevel", u"null", nullptr},
      {"NonSpaceUnitBeforeObject", u"\u00e9{}", nullptr},

      // Members and elements.
      {"MembersInKeyOrder", u"{\"b\":1,\"a\":2,\"B\":3}", "{\"B\":3,\"a\":2,\"b\":1}"},
      {"LastDuplicateKeyWins", u"{\"a\":1,\"b\":0,\"a\":2}", "{\"a\":2,\"b\":0}"},
      {"LastDuplicateKeyWinsAcrossKinds", u"{\"a\":{\"x\":1},\"a\":[2]}", "{\"a\":[2]}"},
      {"ElementsInTextOrder", u"{\"a\":[1,\"b\",null,{\"c\":true}]}",
       "{\"a\":[1,\"b\",null,{\"c\":true}]}"},
      {"EmptyContainersAsValues", u"{\"a\":[],\"o\":{},\"n\":[[],{}]}",
       "{\"a\":[],\"n\":[[],{}],\"o\":{}}"},
      {"Literals", u"{\"t\":true,\"f\":false,\"n\":null}", "{\"f\":false,\"n\":null,\"t\":true}"},
      {"CommaBeforeClosingBrace", u"{\"a\":1,}", nullptr},
      {"CommaBeforeClosingBracket", u"{\"a\":[1,]}", nullptr},
      {"CommaBeforeFirstElement", u"{\"a\":[,1]}", nullptr},
      {"MemberWithoutValue", u"{\"a\":}", nullptr},
      {"MemberWithoutColon", u"{\"a\"}", nullptr},
      {"KeyNotAString", u"{1:2}", nullptr},
      {"MissingComma", u"{\"a\":1 \"b\":2}", nullptr},
      {"UnclosedArray", u"{\"a\":[1}", nullptr},
      {"KeywordWithTrailingLetter", u"{\"a\":truex}", nullptr},
      {"ShortKeyword", u"{\"a\":nul}", nullptr},
      {"SingleQuotes", u"{'a':1}", nullptr},

      // Strings.
      {"UnicodeEscape", u"{\"s\":\"x\\u0041y\"}", "{\"s\":\"xAy\"}"},
      {"UpperCaseHexDigits", u"{\"s\":\"\\u00E9\\u00e9\"}", "{\"s\":\"\\u00e9\\u00e9\"}"},
      {"TwoCharacterEscapes", u"{\"s\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"}",
       "{\"s\":\"\\\"\\\\/\\b\\f\\n\\r\\t\"}"},
      {"EscapedSurrogatePairGivesItsTwoUnits", u"{\"s\":\"\\ud83d\\ude00\"}",
       "{\"s\":\"\\ud83d\\ude00\"}"},
      {"LoneEscapedSurrogateIsCopied", u"{\"s\":\"a\\udc00\"}", "{\"s\":\"a\\udc00\"}"},
      {"UnescapedUnitsAreCopied", u"{\"s\":\"\u00e9\u4e2d\U0001F600\"}",
       "{\"s\":\"\\u00e9\\u4e2d\\ud83d\\ude00\"}"},
      {"UnescapedControlCharacterIsAccepted", u"{\"s\":\"a\tb\"}", "{\"s\":\"a\\tb\"}"},
      {"EscapedKey", u"{\"\\u0061\\n\":1}", "{\"a\\n\":1}"},
      {"UnknownEscape", u"{\"s\":\"\\q\"}", nullptr},
      {"ShortUnicodeEscape", u"{\"s\":\"\\u12\"}", nullptr},
      {"NonHexUnicodeEscape", u"{\"s\":\"\\u12G4\"}", nullptr},
      {"UnterminatedString", u"{\"s\":\"abc}", nullptr},

      // Numbers.
      {"Integers", u"{\"a\":[0,1,-1,+1,-0,007]}", "{\"a\":[0,1,-1,1,0,7]}"},
      {"Reals", u"{\"a\":[1.0,.5,5.,-.5,5e3,1E+2,-2.5e-3,1.e1]}",
       "{\"a\":[1.0,0.5,5.0,-0.5,5000.0,100.0,-0.0025,10.0]}"},
      {"RealsReadBackExactly", u"{\"a\":[0.3,2.2250738585072014e-308,1.7976931348623157e308]}",
       "{\"a\":[0.3,2.2250738585072014e-308,1.7976931348623157e+308]}"},
      {"LargestUnsigned", u"{\"a\":18446744073709551615}", "{\"a\":18446744073709551615}"},
      {"SmallestSigned", u"{\"a\":-9223372036854775808}", "{\"a\":-9223372036854775808}"},
      {"UnsignedOverflow", u"{\"a\":18446744073709551616}", nullptr},
      {"SignedUnderflow", u"{\"a\":-9223372036854775809}", nullptr},
      {"ExponentWithoutDigits", u"{\"a\":5e}", nullptr},
      {"PointAlone", u"{\"a\":.}", nullptr},
      {"SignAlone", u"{\"a\":-}", nullptr},
      {"Infinity", u"{\"a\":inf}", nullptr},
      {"SignedInfinity", u"{\"a\":-Infinity}", nullptr},
      {"NotANumber", u"{\"a\":nan}", nullptr},
      {"Hexadecimal", u"{\"a\":0x10}", nullptr},
      {"NonASCIIDigit", u"{\"a\":1\u0661}", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    // The nullptr has to be replaced before the comparison, since comparing a std::string with a C
    // string reads through the pointer.
    EXPECT_EQ(ParseAndWrite(c.mText), c.mWritten != nullptr ? c.mWritten : kRejected);
  }
}

// The member "a" of the object read from {"a":<literal>}.
Variant ReadMember(const std::u16string& literal) {
  // The literal is pasted in as it is, so a malformed one spoils the whole text. Callers test the
  // returned handle before they dereference it.
  const WString text = WString(u"{\"a\":") + WString(literal.begin(), literal.end()) + u"}";
  return quillcore::GetVariantInObject(ParseJSON(text.cbegin(), text.cend()), "a");
}

// T is spelled out at each call; deduced from an expected value such as 1 it would be int, which
// is none of the reader's kinds. A failed ASSERT leaves only this helper, so the caller's
// remaining literals are still checked.
template <typename T>
void ExpectNumber(const std::u16string& literal, T expected) {
  SCOPED_TRACE(Readable(WString(literal.begin(), literal.end())));
  const Variant member = ReadMember(literal);
  ASSERT_TRUE(member);
  // Has to come before the any_cast, which throws when the held type is not exactly T.
  ASSERT_EQ(member->type(), typeid(T));
  EXPECT_EQ(boost::any_cast<T>(*member), expected);
}

// A point or an exponent makes a double. Otherwise any sign, even a plus, makes a signed integer,
// and a literal without sign makes an unsigned one: 1 is uint64_t, +1 is int64_t.
TEST(JSONReaderTest, NumberKindFollowsTheLiteral) {
  ExpectNumber<std::uint64_t>(u"1", 1);
  ExpectNumber<std::uint64_t>(u"01", 1);
  // This is 2^63, one more than int64_t can hold, so an unsigned literal must not pass through the
  // signed type on its way.
  ExpectNumber<std::uint64_t>(u"9223372036854775808", 9223372036854775808ULL);
  ExpectNumber<std::uint64_t>(u"18446744073709551615", std::numeric_limits<std::uint64_t>::max());
  ExpectNumber<std::int64_t>(u"-1", -1);
  ExpectNumber<std::int64_t>(u"+1", 1);
  ExpectNumber<std::int64_t>(u"-0", 0);
  ExpectNumber<std::int64_t>(u"-9223372036854775808", std::numeric_limits<std::int64_t>::min());
  ExpectNumber<double>(u"1.0", 1.0);
  ExpectNumber<double>(u"5.", 5.0);
  ExpectNumber<double>(u".5", 0.5);
  ExpectNumber<double>(u"5e3", 5000.0);
  ExpectNumber<double>(u"-0.5", -0.5);
  // A real too small for a double becomes zero and is not an error.
  ExpectNumber<double>(u"1e-400", 0.0);
}

// Reals out of range are accepted, unlike integers, which the table shows rejected from
// 18446744073709551616 on. The exponent 2147483648 is 2^31, one past the largest 32-bit int, so it
// also covers an exponent that such a counter could not hold.
TEST(JSONReaderTest, RealBeyondDoubleIsInfinite) {
  for (const char16_t* literal : {u"1e400", u"-1e400", u"1e2147483648"}) {
    const Variant member = ReadMember(literal);
    ASSERT_TRUE(member);
    ASSERT_EQ(member->type(), typeid(double));
    EXPECT_TRUE(std::isinf(boost::any_cast<double>(*member)));
  }
}

// The handle is set and the value behind it is empty. A rejected text gives the same at the root,
// so only the place in the tree tells the two apart.
TEST(JSONReaderTest, NullIsAPresentMemberHoldingNothing) {
  const Variant member = ReadMember(u"null");
  ASSERT_TRUE(member);
  EXPECT_TRUE(member->empty());
}

// An object holding `depth` levels of nesting in all: the object itself, then arrays (or
// objects) down to the innermost one.
WString Nested(int depth, bool objects) {
  // The loops start at 1 because the outer object is the first level: depth 3 gives {"a":[[]]} or
  // {"a":{"a":{}}}. With arrays the depth must be at least 2, as depth 1 would leave "a" without a
  // value.
  WString text = objects ? u"{" : u"{\"a\":";
  for (int level = 1; level < depth; ++level) text += objects ? u"\"a\":{" : u"[";
  for (int level = 1; level < depth; ++level) text += objects ? u"}" : u"]";
  return text + u"}";
}

// Dereferences the handle untested, so it relies on ParseJSON returning one for rejected texts
// too.
bool Parses(const WString& text) { return !ParseJSON(text.cbegin(), text.cend())->empty(); }

// The limit is inclusive and counts the outer object. Arrays and objects are each tried at the
// limit and one level past it.
TEST(JSONReaderTest, NestingUpToTheLimitParses) {
  EXPECT_TRUE(Parses(Nested(kMaxNestingDepth, false)));
  EXPECT_TRUE(Parses(Nested(kMaxNestingDepth, true)));
  EXPECT_FALSE(Parses(Nested(kMaxNestingDepth + 1, false)));
  EXPECT_FALSE(Parses(Nested(kMaxNestingDepth + 1, true)));
}

// Texts to parse on a new thread and whether each parsed. The thread shares only this, so
// that a thread that has to be left behind refers to nothing of the caller's.
struct ThreadRun {
  std::vector<WString> mTexts;
  // One entry per text, in the order of mTexts. The caller reads it only after the thread has been
  // joined.
  std::vector<bool> mParsed;
  // A promise hands out its future only once, so each ThreadRun serves a single call of
  // ParseOnNewThread.
  std::promise<void> mDone;
};

// Parses the run's texts on a new thread with `stackSize` bytes of stack (0: the default).
::testing::AssertionResult ParseOnNewThread(const boost::shared_ptr<ThreadRun>& run,
                                            std::size_t stackSize) {
  std::future<void> done = run->mDone.get_future();
  boost::thread::attributes attributes;
  if (stackSize != 0) attributes.set_stack_size(stackSize);
  // Capturing the pointer by value keeps the run alive for a detached thread after the test has
  // returned.
  boost::thread parser(attributes, [run] {
    for (const WString& text : run->mTexts) run->mParsed.push_back(Parses(text));
    run->mDone.set_value();
  });
  // The wait on the future supplies the time limit. Joining straight away would block the whole
  // test program if the parse never ended.
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    parser.detach();
    return ::testing::AssertionFailure() << "the parsing thread did not finish within 60 s";
  }
  parser.join();
  return ::testing::AssertionSuccess();
}

TEST(JSONReaderTest, DeepNestingFailsLikeMalformedText) {
  // Apart from its depth this text is well formed, so nothing but the limit can reject it; the
  // next one also lacks every closing bracket.
  const WString balanced = Nested(300000, false);
  const WString unterminated = u"{\"a\":" + WString(300000, u'[');
  EXPECT_FALSE(Parses(balanced));
  EXPECT_FALSE(Parses(unterminated));

  // A thread that has not parsed before, with the default stack.
  const boost::shared_ptr<ThreadRun> run = boost::make_shared<ThreadRun>();
  run->mTexts = {balanced, unterminated};
  // A failure must end the test here, because the detached thread may still be appending to
  // mParsed.
  ASSERT_TRUE(ParseOnNewThread(run, 0));
  EXPECT_EQ(run->mParsed, std::vector<bool>({false, false}));
}

// A level of nested objects takes about 350 bytes of stack in an optimized build (192 KiB
// for the limit); unoptimized and sanitized code take several times that, AddressSanitizer
// up to 7 KiB a level. The small stack is sized for the build at hand.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define QUILLMARSHAL_TEST_STACK_MIB 8
#elif __has_feature(thread_sanitizer)
#define QUILLMARSHAL_TEST_STACK_MIB 2
#endif
#endif
#if !defined(QUILLMARSHAL_TEST_STACK_MIB)
#if defined(__SANITIZE_ADDRESS__)
// Compilers that lack __has_feature, or report no sanitizer through it, are asked here through
// predefined macros.
#define QUILLMARSHAL_TEST_STACK_MIB 8
#elif defined(__SANITIZE_THREAD__) || !defined(__OPTIMIZE__)
// A compiler that does not define __OPTIMIZE__ gets this larger size even when it optimizes.
#define QUILLMARSHAL_TEST_STACK_MIB 2
#endif
#endif
#if defined(QUILLMARSHAL_TEST_STACK_MIB)
constexpr std::size_t kSmallStack = QUILLMARSHAL_TEST_STACK_MIB * std::size_t{1024 * 1024};
#else
// Leaves 64 KiB above the 192 KiB that the nesting itself is reckoned to take.
constexpr std::size_t kSmallStack = 256 * 1024;
#endif

// Running out of stack would end the process instead of failing an expectation, so reaching the
// comparison is part of the result. The texts at the limit must succeed on this stack, and the far
// deeper ones must be turned away before they use it up.
TEST(JSONReaderTest, NestingLimitKeepsTheParseWithinASmallStack) {
  const boost::shared_ptr<ThreadRun> run = boost::make_shared<ThreadRun>();
  run->mTexts = {Nested(kMaxNestingDepth, false), Nested(kMaxNestingDepth, true),
                 Nested(300000, false), Nested(300000, true)};
  ASSERT_TRUE(ParseOnNewThread(run, kSmallStack));
  EXPECT_EQ(run->mParsed, std::vector<bool>({true, true, false, false}));
}

}  // namespace
}  // namespace quillmarshal
