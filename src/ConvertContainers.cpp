/*
 * Gives typed access to the array or object inside a node, or fails with the node's path in the
 * error. The references returned point into the node's own tree.
 */
#include <quillmarshal/convert/Maps.h>
#include <quillmarshal/convert/Sequences.h>

#include <string>

namespace quillmarshal::detail {

namespace {

std::string Elements(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " element" : " elements");
}

}  // namespace

const Array& ArrayElements(const Variant& node, const TreePath& path) {
  const auto* elements = Held<Array>(node);
  // FailExpected throws, so the dereference below is not reached with null.
  if (elements == nullptr) path.FailExpected("an array", node);
  return *elements;
}

const Array& ArrayElements(const Variant& node, const TreePath& path, std::size_t size) {
  // The kind is checked before the size: for size 2, a string fails as "expected an array", three
  // elements as "expected an array of 2 elements, got an array of 3".
  const Array& elements = ArrayElements(node, path);
  if (elements.size() != size) {
    path.Fail("expected an array of " + Elements(size) + ", got an array of " +
              std::to_string(elements.size()));
  }
  return elements;
}

const Object& ObjectMembers(const Variant& node, const TreePath& path) {
  const auto* members = Held<Object>(node);
  if (members == nullptr) path.FailExpected("an object", node);
  return *members;
}

}  // namespace quillmarshal::detail
