/*
 * Checks that Guid::Create gives distinct, non-nil version 4 identifiers and that Guids copy,
 * compare, order and print consistently.
 */
#include <quillcore/Guid.h>

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <sstream>

namespace quillcore {
namespace {

TEST(GuidTest, DefaultIsNilAndCreatedIsNot) {
  EXPECT_TRUE(Guid().IsNil());
  EXPECT_EQ(Guid(), Guid());
  EXPECT_EQ(Guid().ToString(), "00000000-0000-0000-0000-000000000000");
  EXPECT_FALSE(Guid::Create().IsNil());
}

TEST(GuidTest, CreatedGuidsAreUniqueAndStrictlyOrdered) {
  std::set<Guid> seen;
  // insert reports false for an element equivalent to one already held, so this tests uniqueness
  // through operator<.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(Guid::Create()).second);
  const Guid a = Guid::Create();
  const Guid b = Guid::Create();
  EXPECT_NE(a, b);
  EXPECT_TRUE((a < b) != (b < a));
  EXPECT_FALSE(a < a);
}

TEST(GuidTest, CopiesCompareEqual) {
  const Guid a = Guid::Create();
  Guid copy;
  copy = a;
  EXPECT_EQ(copy, a);
  EXPECT_FALSE(copy != a);
  EXPECT_EQ(copy.ToString(), a.ToString());
}

TEST(GuidTest, PrintsAsVersionFourHexGroups) {
  const Guid guid = Guid::Create();
  const std::string text = guid.ToString();
  ASSERT_EQ(text.size(), 36u);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(text[i], '-');
    } else {
      // The casts matter because the cctype functions are undefined for negative char values.
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(text[i])) &&
                  !std::isupper(static_cast<unsigned char>(text[i])))
          << text;
    }
  }
  // Place 14 opens the third group and holds the version digit. Place 19 opens the fourth, whose
  // top two bits are 10, which leaves 8, 9, a or b.
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  std::ostringstream out;
  out << guid;
  EXPECT_EQ(out.str(), text);
}

}  // namespace
}  // namespace quillcore
