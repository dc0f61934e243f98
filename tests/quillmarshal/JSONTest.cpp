#include <quillmarshal/JSON.h>

#include "JSONReader.h"
#include "support/TestTransport.h"
#include "support/TreeDifference.h"
#include "support/ValueTrees.h"

#include <quillmarshal/RPCClient.h>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <typeinfo>
#include <vector>

// The public entries of JSON text: the reader's results for whole texts, in UTF-16 and UTF-8,
// and the writer's texts read back.

namespace quillmarshal {
namespace {

using quilltest::Arr;
using quilltest::Node;
using quilltest::Obj;
using quilltest::TreeDifference;

// Nested arrays `depth` levels deep inside the top-level object.
std::string Nested(int depth) {
  return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST(JSONTest, BothFormsReadWhatTheLibraryReads) {
  const struct {
    std::string mText;
    bool mIsObject;  // else the result is the JSON null
  } cases[] = {
      {R"({"id":5,"method":"m","params":[1,-2,0.5,"x",true,null,{}]})", true},
      {" \t\r\n{ \"a\" : [ ] } \n", true},
      {R"({"dup":1,"dup":2})", true},
      {R"({"s":"\u00e9\ud83d\ude00\ud800"})", true},
      {R"({"big":1e999,"small":-1e999,"tiny":1e-999})", true},
      {Nested(512), true},
      {Nested(513), false},
      {"[1,2]", false},
      {"\"text\"", false},
      {"7", false},
      {"", false},
      {"{", false},
      {R"({"a":1} x)", false},
      {R"({"a":18446744073709551616})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mText.substr(0, 80));
    WString wide;
    ASSERT_TRUE(quillcore::UTF8to16(c.mText, wide));
    const Variant internal = ParseJSON(wide.cbegin(), wide.cend());
    ASSERT_TRUE(internal);
    EXPECT_EQ(internal->type() == typeid(Object), c.mIsObject);
    EXPECT_EQ(internal->empty(), !c.mIsObject);
    EXPECT_EQ(TreeDifference(internal, ParseJSON(wide)), "");
    EXPECT_EQ(TreeDifference(internal, ParseJSON(c.mText)), "");
  }
}

TEST(JSONTest, TextThatIsNoUTF8IsNoObject) {
  for (const std::string& text : {std::string("{\"a\":\"\xFF\"}"), std::string("{\"\xC0\xAF\":1}"),
                                  std::string("{\"a\":\"\xED\xA0\x80\"}")}) {
    const Variant read = ParseJSON(text);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->empty());
  }
  const Variant read = ParseJSON(std::string("{\"caf\xC3\xA9\":\"\xE2\x82\xAC\"}"));
  EXPECT_EQ(TreeDifference(quilltest::ObjectNode({{u"caf\u00E9", Node(WString(u"\u20AC"))}}), read),
            "");
}

// What the writer makes of each kind, read back: the tree's own kinds as they were (a signed
// integer >= 0 unsigned), infinities as the same infinity, NaN as null, other arithmetic
// types as the reader's integer or double of their value, UTF-8 text as a string.
TEST(JSONTest, WrittenTextsReadBack) {
  const double kInfinity = std::numeric_limits<double>::infinity();
  const Variant written = Obj({
      {"reals", Arr({Node(kInfinity), Node(-kInfinity), Node(1.5), Node(-0.0)})},
      {"nan", Node(std::numeric_limits<double>::quiet_NaN())},
      {"float", Node(0.1f)},
      {"floatInfinity", Node(-std::numeric_limits<float>::infinity())},
      {"longDouble", Node(2.5L)},
      {"integers", Arr({Node(short(-3)), Node(static_cast<unsigned char>(200)), Node(7LL),
                        Node(std::numeric_limits<unsigned long long>::max())})},
      {"text", Node(std::string("\xC3\xA9\"\n"))},
      {"pointer", Node("p")},
  });
  const Variant expected = Obj({
      {"reals", Arr({Node(kInfinity), Node(-kInfinity), Node(1.5), Node(-0.0)})},
      {"nan", quilltest::Null()},
      {"float", Node(0.1)},
      {"floatInfinity", Node(-kInfinity)},
      {"longDouble", Node(2.5)},
      {"integers", Arr({Node(std::int64_t(-3)), Node(std::uint64_t(200)), Node(std::uint64_t(7)),
                        Node(std::numeric_limits<std::uint64_t>::max())})},
      {"text", Node(WString(u"\u00E9\"\n"))},
      {"pointer", Node(WString(u"p"))},
  });
  const WString text = GetJSONString(written);
  EXPECT_EQ(TreeDifference(expected, ParseJSON(text)), "") << quillcore::UTF16to8(text);
  EXPECT_EQ(TreeDifference(expected, ParseJSON(quillcore::UTF16to8(text))), "");
}

TEST(JSONTest, MessageBuiltFromTextGoesOutWithItsID) {
  const auto session = boost::make_shared<quilltest::TestSession>(3);
  RPCClient client(session, u"Client");
  const Variant request = ParseJSON(std::string(R"({"method":"add","params":[2,3]})"));
  client.SendRequest(request, {}, {});
  const std::int64_t id =
      boost::any_cast<std::int64_t>(*quillcore::GetVariantInObject(request, "id"));
  ASSERT_EQ(session->SentCount(), 1u);
  EXPECT_EQ(session->SentText(0),
            R"({"id":)" + std::to_string(id) + R"(,"method":"add","params":[2,3]})");
}

}  // namespace
}  // namespace quillmarshal
