#pragma once

#include <quillmarshal/ValueTree.h>

namespace quillmarshal {

// Deepest nesting of objects and arrays that ParseJSON accepts; the top-level object counts
// as the first level. A deeper text fails like a malformed one, so that received text cannot
// drive the recursive descent past the thread's stack.
constexpr int kMaxNestingDepth = 512;

// Reads the UTF-16 text [begin, end) of one received message into a value tree. The public
// ParseJSON of <quillmarshal/JSON.h> reads whole texts through it.
//
// The text must hold exactly one JSON object, with whitespace (as iswspace decides) allowed
// around every token and after the object. Integers without sign become std::uint64_t,
// signed ones std::int64_t, literals with a point or an exponent double; of two members with
// one key the last wins. On success the result is the object's node; every other text
// (malformed, nested deeper than kMaxNestingDepth, with a top-level value that is no object,
// or with more nodes than the node budget in force, <quillmarshal/NodeBudget.h>, allows for
// 2 * (end - begin) bytes) gives a new node holding an empty boost::any. Never an empty
// handle. The reader stops at the first node past the budget and reports it with one
// kNodeBudget warning (<quilltransport/Warnings.h>), where "JSON reader".
//
// Iterator: WString::iterator, WString::const_iterator or const char16_t*.
// Threads: any; calls on different threads run in parallel. Each thread builds its own rule
//   set on its first call and keeps it, with room for the open objects and arrays of the
//   deepest text it has read (32 at first, about 90 bytes each), until it ends. Once that
//   room has settled, a call whose result is freed frees what the call allocated, the blocks
//   of node memory below included. Not to be called again from within a call on the same
//   thread.
// Memory: every node's boost::any and reference count (a key is no node) take 56 bytes of
//   a 16 KiB block of the reading thread's (NodePool.h); what the any holds is allocated as
//   usual. The thread carves from one block at a time; a block is freed with the last node
//   carved from it, on whichever thread that node is freed, also after the reading thread
//   has ended: a node kept long keeps its block.
// Raises: std::bad_alloc only, from any allocation of the call; the thread's rule set stays
//   usable.
template <typename Iterator>
Variant ParseJSON(Iterator begin, Iterator end);

extern template Variant ParseJSON(WString::iterator begin, WString::iterator end);
extern template Variant ParseJSON(WString::const_iterator begin, WString::const_iterator end);
extern template Variant ParseJSON(const char16_t* begin, const char16_t* end);

}  // namespace quillmarshal
