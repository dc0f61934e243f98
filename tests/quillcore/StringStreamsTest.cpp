/*
 * Checks how the UTF-8 string streams write and read bool as the words true and false. The cases
 * cover accepted and refused spellings, what a failed read leaves behind, a write followed by a
 * read, and that numbers and words still extract as usual.
 */
#include <quillcore/StringStreams.h>

#include <gtest/gtest.h>

namespace quillcore {
namespace {

TEST(StringStreamsTest, WritesBoolAsWord) {
  oUTF8StringStream out;
  out << true << ' ' << false;
  EXPECT_EQ(out.str(), "true false");
}

TEST(StringStreamsTest, ReadsOnlyTheWordsTrueAndFalse) {
  // Spaces around the word are fine, but a character glued to it, as in "truex" or "false,", fails
  // the read.
  const struct {
    const char* mText;
    bool mSucceeds;
    bool mValue;
  } kCases[] = {
      {"true", true, true},   {"false", true, false},  {" true ", true, true},
      {"1", false, false},    {"0", false, false},     {"TRUE", false, false},
      {"True", false, false}, {"truex", false, false}, {"tru", false, false},
      {"", false, false},     {"yes", false, false},   {"false,", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mText);
    iUTF8StringStream in(c.mText);
    // Starts at the opposite of the expected value, so a read that succeeds without storing
    // anything is caught.
    bool value = !c.mValue;
    in >> value;
    EXPECT_EQ(!in.fail(), c.mSucceeds);
    if (c.mSucceeds) {
      EXPECT_EQ(value, c.mValue);
    }
  }
}

TEST(StringStreamsTest, FailedReadLeavesValueAndStaysFailed) {
  iUTF8StringStream in("maybe true");
  bool value = true;
  in >> value;
  EXPECT_TRUE(in.fail());
  EXPECT_TRUE(value);
  in >> value;
  // The word "true" is still to come, but a failed stream extracts nothing more until its state is
  // cleared.
  EXPECT_TRUE(in.fail());
}

TEST(StringStreamsTest, WrittenBoolReadsBack) {
  for (bool original : {true, false}) {
    oUTF8StringStream out;
    out << original;
    iUTF8StringStream in(out.str());
    bool value = !original;
    in >> value;
    EXPECT_FALSE(in.fail());
    EXPECT_EQ(value, original);
  }
}

TEST(StringStreamsTest, OtherKindsStillRead) {
  iUTF8StringStream in("42 word");
  int number = 0;
  std::string word;
  in >> number >> word;
  EXPECT_EQ(number, 42);
  EXPECT_EQ(word, "word");
}

}  // namespace
}  // namespace quillcore
