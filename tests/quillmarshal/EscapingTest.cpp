/*
 * Checks two escaping functions on tables of named cases, then checks them chained.
 */
#include "Escaping.h"

#include <gtest/gtest.h>

namespace quillmarshal {
namespace {

// The zero-unit case passes its length, 6, because a plain literal would already end at the zero
// and never test the cut.
TEST(EscapingTest, EscapeJSONTextEscapesBackslashAndQuoteOnly) {
  const struct {
    const char* mName;
    WString mText;
    WString mEscaped;
  } kCases[] = {
      {"Empty", u"", u""},
      {"Plain", u"Unknown request", u"Unknown request"},
      {"Quote", u"a\"b", u"a\\\"b"},
      {"Backslash", u"a\\b", u"a\\\\b"},
      {"EscapedQuote", u"\\\"", u"\\\\\\\""},
      {"ControlAndNonASCIIUnchanged", u"\n\t\u00e9\u4e2d", u"\n\t\u00e9\u4e2d"},
      {"StopsAtFirstZeroUnit", WString(u"ab\0\"cd", 6), u"ab"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    EXPECT_EQ(EscapeJSONText(c.mText), c.mEscaped);
  }
}

// Unlike EscapeJSONText, this leaves backslashes alone and carries on past a zero unit.
TEST(EscapingTest, EscapeQuotesPutsBackslashBeforeEveryQuote) {
  const struct {
    const char* mName;
    WString mText;
    WString mEscaped;
  } kCases[] = {
      {"Empty", u"", u""},
      {"NoQuote", u"a\\b", u"a\\b"},
      {"AdjacentQuotes", u"\"\"\"", u"\\\"\\\"\\\""},
      {"Request", u"{\"id\":7}", u"{\\\"id\\\":7}"},
      {"AfterZeroUnit", WString(u"a\0\"", 3), WString(u"a\0\\\"", 4)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    EXPECT_EQ(EscapeQuotes(c.mText), c.mEscaped);
  }
}

// The first pass turns a quote into \"; the second doubles that backslash and escapes the quote
// again, giving three backslashes before it.
TEST(EscapingTest, QuoteInRequestTextGetsThreeBackslashes) {
  EXPECT_EQ(EscapeJSONText(EscapeQuotes(u"say \"hi\"")), u"say \\\\\\\"hi\\\\\\\"");
}

}  // namespace
}  // namespace quillmarshal
