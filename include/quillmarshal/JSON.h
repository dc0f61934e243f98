#pragma once

#include <quillmarshal/Export.h>
#include <quillmarshal/NodeBudget.h>
#include <quillmarshal/ValueTree.h>

#include <quillcore/Serialization.h>

#include <string>

namespace quillmarshal {

// JSON text and value trees, read and written as the library reads and writes every message,
// so that application code can build a message from text or show one as text.

/// Reads text holding exactly one JSON object into a value tree. Whitespace (as iswspace
/// decides) may stand around every token and after the object. Integers without sign become
/// std::uint64_t, signed ones std::int64_t (an integer beyond both 64-bit ranges fails the
/// text), literals with a point or an exponent double (beyond the range of double an infinity
/// or a zero of the literal's sign, so 1e999 reads as infinity); of two members with one key
/// the last wins; escapes in strings become one UTF-16 unit each, lone surrogates included.
/// Result: the object's node. For every other text (malformed, nested deeper than 512 levels,
/// a top-level value that is no object, more nodes than the node budget in force allows, and
/// for the UTF-8 form bytes that are not well-formed UTF-8) a new node holding an empty
/// boost::any, the JSON null; never an empty handle.
/// Node budget: the one every received message follows, set with SetJSONNodeBudget
///   (<quillmarshal/NodeBudget.h>); by default a text may have 65536 nodes plus one for every
///   16 bytes of its UTF-16 form, and never more than 500000. The UTF-8 form
///   counts the bytes of its text as UTF-16. A text past its budget is read only up to the
///   first node too many, and reported with one kNodeBudget warning on the warning channel.
/// Threads: any; calls on different threads run in parallel. Each thread keeps the reader's
///   rule set and room for the open containers of the deepest text it has read from its first
///   call until it ends.
/// Memory: the nodes that the reader creates (every message received, its params and results
///   included) share blocks of 16 KiB: each node's boost::any and reference count take 56
///   bytes of the block that the reading thread carves from at the time; what the any holds is
///   allocated on its own. A block is freed with the last node carved from it, on whichever
///   thread, also after the reading thread has ended. So a node kept long keeps its whole
///   block: what an application keeps from received trees for long is best copied out (into
///   its own types, or a tree it builds itself).
/// Raises: std::bad_alloc only.
QUILLMARSHAL_EXPORT Variant ParseJSON(const WString& text);
QUILLMARSHAL_EXPORT Variant ParseJSON(const std::string& utf8);

/// Writes a tree as compact JSON text; see <quillcore/Serialization.h> for what it writes and
/// raises.
using quillcore::GetJSONString;

}  // namespace quillmarshal
