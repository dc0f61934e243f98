#include "JSONReader.h"
#include "support/TreeDifference.h"
#include "support/ValueTrees.h"

#include <quillcore/Serialization.h>

#include <boost/any.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

// The writer's texts read back by the reader: the two halves of the library agree.

namespace quillmarshal {
namespace {

using quilltest::Arr;
using quilltest::Node;
using quilltest::ObjectNode;
using quilltest::UnitText;

TEST(JSONWriterRoundTripTest, ReaderReadsTheTextBackToAnEqualTree) {
  const Variant tree = ObjectNode({
      {u"id", Node(std::int64_t(-7))},
      {u"xid", Node(std::uint64_t(18446744073709551615ull))},
      {u"reals", Arr({Node(1.0), Node(0.1), Node(1e300), Node(-0.0), Node(5e-324), Node(-1.5e-7),
                      Node(123456789012345678.0)})},
      {u"text", Node(UnitText({u'q', u'"', u'\\', u'/', 0x01, 0x1F, u'\n', 0xD800, 0xDE00, 0xD83D,
                               0xDE00, 0xFFFF, u'z'}))},
      {u"flags", Arr({Node(true), Node(false), Node(boost::any())})},
      {UnitText({u'k', 0x0A}), ObjectNode({{u"", Arr({})}})},
  });
  const WString text = quillcore::GetJSONString(tree);
  const Variant back = ParseJSON(text.cbegin(), text.cend());
  EXPECT_EQ(quilltest::TreeDifference(tree, back), "") << quillcore::UTF16to8(text);
  EXPECT_EQ(quillcore::GetJSONString(back), text);
}

TEST(JSONWriterRoundTripTest, UnsignedComesBackUnsignedAndPositiveSignedToo) {
  // A non-negative signed integer is written without sign, so it reads back as unsigned
  // with the same value; every other kind keeps its kind.
  const WString text = quillcore::GetJSONString(ObjectNode({{u"a", Node(std::int64_t(5))}}));
  const Variant back = ParseJSON(text.cbegin(), text.cend());
  EXPECT_EQ(boost::any_cast<std::uint64_t>(*quillcore::GetVariantInObject(back, "a")), 5u);
}

}  // namespace
}  // namespace quillmarshal
