// The JSON writer's two passes for a large tree: the first gathers the tree into a table one
// level at a time, the second writes the table in document order. A LevelWriter lives for
// one text on the stack of the thread that writes it.
#pragma once

#include "JSONWriterEntry.h"
#include "JSONWriterKinds.h"
#include "JSONWriterOutput.h"
#include "JSONWriterScratch.h"

#include <quillcore/Variant.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillcore::json_writer {

// Writing a large tree waits on memory more than on anything else: a node is a chain of
// blocks (the handle's any, the any's holder, a string's units, a container's blocks) that
// lie anywhere in the heap, and a walk in document order waits for each block in turn. The
// first pass therefore gathers the tree into a table one level at a time, and within a
// level takes each step for all of the level's nodes before the next step, prefetching the
// blocks that the next step reads, so that the waits of a level overlap. The second pass
// writes the table in document order from memory that is in the cache.
//
// Owns: mCursors. The table and the copies of its texts live in `scratch` (the writing
//   thread's ScratchBuffer), which must outlive it; the table points into the tree, which
//   must stay unchanged from Gather to the end of Write.
// Threads: the one writing thread. The steps of the passes are defined in
//   JSONWriterLevels.cpp, in line in the two passes.
class LevelWriter {
 public:
  explicit LevelWriter(ScratchBuffer& scratch) : mScratch(scratch) {}

  LevelWriter(const LevelWriter&) = delete;
  LevelWriter& operator=(const LevelWriter&) = delete;

  // The first pass. False, with the table emptied, when the tree has more nodes than the
  // table can count; throws std::length_error for a tree nested deeper than kMaxWriteDepth
  // or one that contains itself.
  bool Gather(const Variant& root);

  // The second pass: appends the tree that Gather took to `out`.
  void Write(Output& out);

  // Decides whether the thread keeps the buffers of the table.
  void Trim() {
    mScratch.mEntries.Trim(mEntryCount);
    mScratch.mTexts.Trim(mTextCount);
  }

 private:
  struct KnownType {
    std::uintptr_t mType;
    Kind mKind;
  };
  static constexpr std::size_t kKnownTypes = 16;

  // A walk over the members of one object of a level.
  struct MemberCursor {
    Object::const_iterator mMember;
    std::uint32_t mParent;
    std::size_t mNext;
    std::size_t mLeft;
  };

  inline Entry* Entries();
  inline std::uint32_t AddEntries(std::size_t count);
  inline void GatherLevels(const Variant& root);
  inline Kind CachedKindOf(const boost::any* node);
  inline void Classify(std::size_t begin, std::size_t end, int depth);
  inline void ClassifyEntry(std::size_t i, int depth);
  inline void AddElements(std::size_t i);
  inline void CopyTexts(std::size_t begin, std::size_t end);
  inline std::size_t CopyText(const char16_t* text, std::size_t length);
  inline void CheckNesting(std::size_t index, int depth, const Variant& handle);
  inline void AddMembers();
  inline void WriteEntry(Output& out, const Entry& entry);
  inline void WriteChildren(Output& out, const Entry& entry, char16_t open, char16_t close);

  ScratchBuffer& mScratch;
  std::size_t mEntryCount = 0;
  bool mMembersAdded = false;  // the next level has keys
  bool mStringsFound = false;  // the level has strings
  std::size_t mTextCount = 0;
  const char16_t* mTexts = nullptr;
  std::vector<MemberCursor> mCursors;
  KnownType mKnownTypes[kKnownTypes];  // set by Gather
};

}  // namespace quillcore::json_writer
