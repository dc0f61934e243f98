#pragma once

#include <quillmarshal/Export.h>
#include <quillmarshal/ValueTree.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmarshal {

/// The place of a node in a tree, as a conversion passes it down to the conversions of the
/// node's children: the caller's root text and the steps from there. Making a step costs no
/// allocation; the text is spelled out only when a conversion fails:
///
///   root "params", Element(1), Member("size")   ->  params[1].size
///   root "",       Element(1), Member("size")   ->  [1].size
///   root "",       Member("size")               ->  size
///   a member name that is no identifier         ->  params["first name"]
///
/// Owns: nothing. A path refers to its parent, to its root text and to its member name, which
/// must outlive it; make each step in the call that converts the child:
///   quillmarshal::FromTree<int>(child, path.Member("size"))
/// Threads: a value; any thread.
class QUILLMARSHAL_EXPORT TreePath {
 public:
  explicit TreePath(std::string_view root) : mText(root) {}

  TreePath Element(std::size_t index) const { return TreePath(this, Step::kElement, index); }
  /// A member name in UTF-8, or in UTF-16 as an Object's key holds it.
  TreePath Member(std::string_view name) const { return TreePath(this, name); }
  TreePath Member(const WString& name) const { return TreePath(this, name); }

  /// The path as text, e.g. "params[1].size".
  std::string Text() const;

  /// Throws ConversionError(Text(), problem).
  [[noreturn]] void Fail(const std::string& problem) const;
  /// Throws ConversionError(Text(), "expected <expected>, got <DescribeNode(node)>").
  [[noreturn]] void FailExpected(const char* expected, const Variant& node) const;

 private:
  enum class Step { kRoot, kElement, kMember, kMemberUTF16 };

  TreePath(const TreePath* parent, Step step, std::size_t index)
      : mParent(parent), mStep(step), mIndex(index) {}
  TreePath(const TreePath* parent, std::string_view name)
      : mParent(parent), mStep(Step::kMember), mText(name) {}
  TreePath(const TreePath* parent, const WString& name)
      : mParent(parent), mStep(Step::kMemberUTF16), mUnits(&name) {}

  void AppendTo(std::string& text) const;

  const TreePath* mParent = nullptr;
  Step mStep = Step::kRoot;
  std::size_t mIndex = 0;
  std::string_view mText;           ///< the root text, or the member name of a kMember step
  const WString* mUnits = nullptr;  ///< the member name of a kMemberUTF16 step
};

/// What a node holds, as the conversions' errors name it: "nothing" (an empty handle), "null",
/// "a boolean", "an integer", "a number" (a double), "a string", "an array", "an object", or
/// "a value of an unknown kind".
QUILLMARSHAL_EXPORT std::string DescribeNode(const Variant& node);

}  // namespace quillmarshal
