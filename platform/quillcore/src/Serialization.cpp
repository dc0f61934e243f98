/*
 * Adds members to objects held in a boost::any and looks them up by ASCII key; where there is no
 * object, adding does nothing and lookups find nothing, without an error.
 */
#include <quillcore/Serialization.h>

#include <boost/make_shared.hpp>

namespace quillcore {

namespace {

const Object* ObjectIn(const Variant& node) {
  return node ? boost::any_cast<Object>(node.get()) : nullptr;
}

}  // namespace

// Wraps a copy of `value` in a new node, replacing a member already under that key.
void AddToObject(boost::any& object, const char* key, const boost::any& value) {
  Object* members = boost::any_cast<Object>(&object);
  if (members == nullptr) return;
  (*members)[AsciiToUTF16(key)] = boost::make_shared<boost::any>(value);
}

// Shares the caller's node instead of copying it.
void AddToObject(boost::any& object, const char* key, const Variant& value) {
  Object* members = boost::any_cast<Object>(&object);
  if (members == nullptr) return;
  (*members)[AsciiToUTF16(key)] = value;
}

Variant GetVariantInObject(const Variant& node, const char* key) {
  const Object* members = ObjectIn(node);
  if (members == nullptr) return Variant();
  const auto member = members->find(AsciiToUTF16(key));
  return member != members->end() ? member->second : Variant();
}

bool ObjectHasProperty(const Variant& node, const char* key) {
  const Object* members = ObjectIn(node);
  return members != nullptr && members->count(AsciiToUTF16(key)) != 0;
}

}  // namespace quillcore
