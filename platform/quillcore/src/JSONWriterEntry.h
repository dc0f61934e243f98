// One node of a tree in the table that the JSON writer's first pass fills, one level after
// the other. Plain data: the table lives in the writing thread's scratch storage, and an
// entry points into the tree and into the table's text buffer, which both outlive it.
#pragma once

#include "JSONWriterKinds.h"

#include <quillcore/Variant.h>

#include <cstddef>
#include <cstdint>

namespace quillcore::json_writer {

// One node of the tree as the writer's first pass finds it. Scalars of the tree's kinds
// carry their values, strings their text; containers carry their node and the span of their
// children, which lie next to each other in the table; every other kind carries its node.
// The first pass copies the text of strings and keys into a buffer of its own, where the
// entry finds it by its offset.
struct Entry {
  union {
    const Variant* mHandle;  // until the node is classified
    const boost::any* mNode;
    const char16_t* mText;
    std::size_t mTextAt;
    std::uint64_t mUnsigned;
    std::int64_t mSigned;
    double mDouble;
    bool mBool;
  };
  union {
    const char16_t* mKey;
    std::size_t mKeyAt;
  };
  std::size_t mKeyLength;  // kNoKey for a node that is no object's member
  std::size_t mLength;     // a string's units or a container's children
  std::uint32_t mFirst;    // a container's first child
  std::uint32_t mParent;
  Kind mKind;
};

constexpr std::size_t kNoKey = ~std::size_t{0};
constexpr std::uint32_t kNoParent = 0xFFFFFFFF;
constexpr std::size_t kMaxEntries = 0xFFFFFFFF;

}  // namespace quillcore::json_writer
