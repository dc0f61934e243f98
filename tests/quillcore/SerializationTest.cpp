/*
 * Checks the helpers that change and query a tree: AddToObject, GetVariantInObject and
 * ObjectHasProperty. A Variant is a shared handle to a boost::any, so the tests look at which node
 * a handle refers to as well as at its value. On a node that is not an object, adding changes
 * nothing and the queries answer with an empty handle or false.
 */
#include <quillcore/Serialization.h>

#include "support/ValueTrees.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quillcore {
namespace {

using quilltest::Node;

// The member must exist and hold exactly a std::int64_t: a missing key gives an empty handle,
// which must not be dereferenced, and any_cast throws for another type.
std::int64_t SignedMember(const Variant& object, const char* key) {
  return boost::any_cast<std::int64_t>(*GetVariantInObject(object, key));
}

TEST(SerializationTest, AddToObjectAddsAndReplacesMembers) {
  const Variant object = Node(Object());
  AddToObject(*object, "id", boost::any(std::int64_t(12)));
  AddToObject(*object, "push", Node(true));
  EXPECT_EQ(SignedMember(object, "id"), 12);
  EXPECT_TRUE(boost::any_cast<bool>(*GetVariantInObject(object, "push")));

  // Keeps the old node alive, so that 12 can still be read from it after the member has become 13.
  const Variant previous = GetVariantInObject(object, "id");
  AddToObject(*object, "id", boost::any(std::int64_t(13)));
  EXPECT_EQ(SignedMember(object, "id"), 13);
  EXPECT_EQ(boost::any_cast<std::int64_t>(*previous), 12) << "a replaced member is a new node";

  const Variant replacement = Node(WString(u"text"));
  AddToObject(*object, "push", replacement);
  // Comparing handles compares addresses, so this demands the same node and not merely an equal
  // value.
  EXPECT_EQ(GetVariantInObject(object, "push"), replacement);
  EXPECT_EQ(boost::any_cast<const Object&>(*object).size(), 2u);
}

TEST(SerializationTest, AddToObjectSharesTheGivenHandle) {
  const Variant object = Node(Object());
  const Variant params = Node(Array());
  AddToObject(*object, "params", params);
  // The array is changed after it was added; the object sees the new element because it holds the
  // same node.
  boost::any_cast<Array&>(*params).push_back(Node(std::uint64_t(1)));
  EXPECT_EQ(boost::any_cast<const Array&>(*GetVariantInObject(object, "params")).size(), 1u);
}

TEST(SerializationTest, MemberAddedThroughOneCopyIsSeenThroughTheOther) {
  const Variant original = Node(Object());
  // Copies the handle, not the tree.
  const Variant copy = original;
  AddToObject(*copy, "push", boost::any(true));
  EXPECT_TRUE(ObjectHasProperty(original, "push"));
  EXPECT_EQ(GetVariantInObject(original, "push"), GetVariantInObject(copy, "push"));
}

TEST(SerializationTest, AddToObjectChangesNothingButObjects) {
  const boost::any kinds[] = {boost::any(), boost::any(Array()), boost::any(WString(u"x")),
                              boost::any(std::int64_t(1)), boost::any(true)};
  for (const boost::any& kind : kinds) {
    SCOPED_TRACE(kind.type().name());
    // Works on a copy, since AddToObject needs a node it can modify and the table is const.
    boost::any node = kind;
    const WString before = GetJSONString(node);
    // The value is offered once as a plain any and once as a handle, and neither form may turn the
    // node into an object.
    AddToObject(node, "id", boost::any(std::int64_t(1)));
    AddToObject(node, "id", Node(std::int64_t(1)));
    EXPECT_EQ(node.type(), kind.type());
    EXPECT_EQ(GetJSONString(node), before);
  }
}

TEST(SerializationTest, EmptyHandleAsMemberIsPresentAndWrittenAsNull) {
  const Variant object = Node(Object());
  AddToObject(*object, "absent", Variant());
  EXPECT_TRUE(ObjectHasProperty(object, "absent"));
  // The same answer as for a missing key, so only ObjectHasProperty can tell the two apart.
  EXPECT_FALSE(GetVariantInObject(object, "absent"));
  EXPECT_EQ(GetJSONString(object), WString(u"{\"absent\":null}"));
}

TEST(SerializationTest, GetVariantInObjectReturnsTheSharedMemberOrNothing) {
  const Variant object = Node(Object());
  const Variant member = Node(std::uint64_t(5));
  AddToObject(*object, "id", member);
  EXPECT_EQ(GetVariantInObject(object, "id"), member);
  // Keys are matched with regard to case.
  EXPECT_FALSE(GetVariantInObject(object, "ID"));
  EXPECT_FALSE(GetVariantInObject(object, ""));

  const Variant notObjects[] = {Variant(), Node(boost::any()), Node(Array()), Node(WString(u"id")),
                                Node(std::uint64_t(1))};
  for (const Variant& node : notObjects) EXPECT_FALSE(GetVariantInObject(node, "id"));
}

TEST(SerializationTest, ObjectHasPropertyIsFalseWithoutRaisingForNonObjects) {
  Object members;
  members[u"method"] = Node(WString(u"Render"));
  const Variant object = Node(members);
  EXPECT_TRUE(ObjectHasProperty(object, "method"));
  EXPECT_FALSE(ObjectHasProperty(object, "id"));

  // The string node holds the very word that is looked up, so a search through its content would
  // wrongly answer true.
  const Variant notObjects[] = {
      Variant(), Node(boost::any()), Node(Array()), Node(WString(u"method")), Node(std::int64_t(1)),
      Node(1.5)};
  for (const Variant& node : notObjects) EXPECT_FALSE(ObjectHasProperty(node, "method"));
}

}  // namespace
}  // namespace quillcore
