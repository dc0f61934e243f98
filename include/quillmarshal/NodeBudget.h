#pragma once

#include <quillmarshal/Export.h>

#include <cstddef>

namespace quillmarshal {

/// The node budget of the JSON reader: how many nodes the tree of one text may have, so that
/// the memory a text costs to read stays in proportion to its size. A received message, a
/// client's answer and ParseJSON of <quillmarshal/JSON.h> all follow the budget in force.
///
/// A text of B bytes (its size as UTF-16, two bytes a code unit, as a message carries it) may
/// have at most
///   min(floor(B * mNodesPerByte) + mAllowance, mMaximum)
/// nodes, where every object, array, string, number, true, false and null of the text counts
/// one, the top-level object and each member's key included. The reader stops at the first
/// node past the budget, without reading the rest of the text, and treats the text like one
/// that does not parse: its result is the JSON null. It then reports one kNodeBudget warning
/// (<quilltransport/Warnings.h>) naming the text's size and its budget, e.g.
///   "<quillwarning> node-budget: JSON reader: a text of 30000014 bytes has more than 500000
///    nodes, its budget"
///
/// The defaults come from measurement. The densest of the usual benchmark documents (canada,
/// citm_catalog, twitter) has 0.037 nodes a byte; texts that average 16 bytes a node or more
/// pass whatever their size up to the maximum, and any text of 65536 nodes or fewer passes
/// whatever its size. An empty array, the costliest node, takes about 780 bytes while it is
/// read, so the maximum keeps the tree of any one text under about 400 MB: the 30 MB text of
/// an object whose member holds five million `[]` is stopped at about 13 times its size in
/// peak memory, the text included (read in full it took about 130 times).
/// Larger messages with more nodes need a larger budget; mNodesPerByte = infinity with
/// mMaximum = SIZE_MAX lifts it.
struct QUILLMARSHAL_EXPORT JSONNodeBudget {
  double mNodesPerByte = 1.0 / 16;  ///< zero or more; infinity is allowed
  std::size_t mAllowance = 65536;   ///< nodes that every text may have beyond its share
  std::size_t mMaximum = 500000;    ///< the most nodes of any text

  /// The budget of a text of `textBytes` bytes, as above (saturating, never overflowing).
  std::size_t NodesFor(std::size_t textBytes) const;
};

/// Sets the budget of every later read in the process. A read that already runs keeps the
/// budget it started with.
/// Threads: any. Locks: a mutex of the budget, around the copy only.
/// Raises: std::invalid_argument when mNodesPerByte is negative or NaN (the budget stays).
QUILLMARSHAL_EXPORT void SetJSONNodeBudget(const JSONNodeBudget& budget);

/// The budget in force. Threads: any; without a lock unless the budget was set since this
/// thread last asked.
QUILLMARSHAL_EXPORT JSONNodeBudget GetJSONNodeBudget();

}  // namespace quillmarshal
