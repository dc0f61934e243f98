/*
 * Renders the place of a node in a tree as text and raises conversion errors that carry it. A path
 * is a chain of steps, each pointing to its parent, so the parents must outlive the steps made
 * from them. The text is put together only when asked for, as on a failure.
 */
#include <quillmarshal/convert/ConversionError.h>
#include <quillmarshal/convert/TreePath.h>

#include <boost/any.hpp>

#include <cstdint>
#include <cstdio>
#include <string>
#include <typeinfo>
#include <vector>

namespace quillmarshal {

namespace {

bool IsIdentifier(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    // A digit counts except in first place: a1 is an identifier, 1a is not and is written as
    // ["1a"].
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// A member name as a step: .name for an identifier (just name at the start of the path),
// ["name"] with the quote, the backslash and control characters escaped otherwise.
void AppendMember(std::string_view name, bool first, std::string& text) {
  if (IsIdentifier(name)) {
    if (!first) text += '.';
    text += name;
    return;
  }
  text += "[\"";
  for (const char c : name) {
    if (c == '"' || c == '\\') {
      text += '\\';
      text += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
      text += escaped;
    } else {
      text += c;
    }
  }
  text += "\"]";
}

}  // namespace

std::string TreePath::Text() const {
  std::string text;
  AppendTo(text);
  return text;
}

void TreePath::AppendTo(std::string& text) const {
  // The parents write first, so the text grows from the root: member items, element 2, member name
  // gives items[2].name.
  if (mParent != nullptr) mParent->AppendTo(text);
  switch (mStep) {
    case Step::kRoot:
      text += mText;
      break;
    case Step::kElement:
      text += '[';
      text += std::to_string(mIndex);
      text += ']';
      break;
    case Step::kMember:
      // Text still empty means that no step has written anything, so the name gets no leading dot.
      // A root with a text of its own makes the dot appear.
      AppendMember(mText, text.empty(), text);
      break;
    case Step::kMemberUTF16:
      AppendMember(UTF16to8(*mUnits), text.empty(), text);
      break;
  }
}

// Throws in every case; callers rely on it and go on without a check of their own.
void TreePath::Fail(const std::string& problem) const { throw ConversionError(Text(), problem); }

void TreePath::FailExpected(const char* expected, const Variant& node) const {
  Fail(std::string("expected ") + expected + ", got " + DescribeNode(node));
}

std::string DescribeNode(const Variant& node) {
  // A null pointer is "nothing", a node without a value is "null"; the order matters, as the next
  // test dereferences the pointer.
  if (!node) return "nothing";
  if (node->empty()) return "null";
  const std::type_info& kind = node->type();
  if (kind == typeid(bool)) return "a boolean";
  if (kind == typeid(std::uint64_t) || kind == typeid(std::int64_t)) return "an integer";
  if (kind == typeid(double)) return "a number";
  if (kind == typeid(WString) || kind == typeid(std::u16string)) return "a string";
  if (kind == typeid(Array)) return "an array";
  if (kind == typeid(Object)) return "an object";
  return "a value of an unknown kind";
}

}  // namespace quillmarshal
