#pragma once

// Spare nodes for the entries of the reader's value stack. Part of the reader's grammar
// (JSONGrammar.h).

#include <quillmarshal/ValueTree.h>

#include <boost/any.hpp>
#include <boost/make_shared.hpp>

#include <cstddef>
#include <utility>

namespace quillmarshal {
namespace json {

// Nodes that held entries of the value stack and nothing else, kept for the next entry of
// their kind: with them a member costs no allocation besides its map node. A node is kept
// only while its one reference is the one handed in, and at most kCapacity of them.
//
// Between parses the kept nodes are topped up (Refill) to the most that a parse has left, so
// that a parse leaves as many behind as it found, unless it leaves more than any parse before
// it (at most kCapacity times). Without that, a text whose strings take kept nodes into its
// tree leaves fewer behind, and the members of the next text allocate new ones and keep them:
// in the long run the parses free what they allocate, but single parses rarely do, which a
// fuzzer that compares the two counts for each input takes for a leak.
//
// Owns: the nodes it keeps. Threads: one, like the grammar that holds it.
template <typename ValueT>
class SpareNodes {
 public:
  static constexpr std::size_t kCapacity = 64;

  SpareNodes() = default;
  SpareNodes(const SpareNodes&) = delete;
  SpareNodes& operator=(const SpareNodes&) = delete;

  // A kept node, holding a ValueT in a moved-from or default state; an empty handle when
  // there is none.
  Variant Take() { return mCount == 0 ? Variant() : std::move(mNodes[--mCount]); }

  // Takes over `node`, which holds a ValueT, when no one else refers to it and there is room.
  void Keep(Variant& node) {
    if (mCount < kCapacity && node.use_count() == 1) mNodes[mCount++] = std::move(node);
  }

  // Brings the kept nodes back to the most that were kept at the end of a parse, with new
  // nodes holding a default ValueT. Called once at the end of every parse.
  // Raises: std::bad_alloc, with the nodes kept so far still kept.
  void Refill() {
    if (mCount > mLevel) mLevel = mCount;
    while (mCount < mLevel) {
      mNodes[mCount] = boost::make_shared<boost::any>(ValueT());
      ++mCount;
    }
  }

 private:
  Variant mNodes[kCapacity];
  std::size_t mCount = 0;
  std::size_t mLevel = 0;  // the most mCount has been at the end of a parse
};

}  // namespace json
}  // namespace quillmarshal
