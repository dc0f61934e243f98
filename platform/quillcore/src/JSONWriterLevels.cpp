#include "JSONWriterLevels.h"

#include "JSONWriterErrors.h"
#include "JSONWriterEscapes.h"

#include <quillcore/Variant.h>

#include <algorithm>
#include <cstring>

namespace quillcore::json_writer {

namespace {

// Raised inside the first pass when the tree has more nodes than its table can count.
struct TableFull {};

// How many entries ahead of the one it works on each step of the first pass prefetches:
// the handle of a node three times as far as its holder, its any twice as far.
constexpr std::size_t kAhead = 16;
// How many of an array's first handles are prefetched before they are added.
constexpr std::size_t kPrefetchedElements = 12;

inline void Prefetch(const void* address) { __builtin_prefetch(address); }

// boost::any is one pointer to the block that holds the value, read here from its bytes.
inline const void* HolderOf(const boost::any& node) {
  static_assert(sizeof(boost::any) == sizeof(void*), "boost::any holds one pointer");
  const void* holder;
  std::memcpy(&holder, reinterpret_cast<const unsigned char*>(&node), sizeof holder);
  return holder;
}

// The node and its handle's counts: boost::make_shared puts those just before the any, often
// in the cache line before it; the reader's nodes have them just after, in the line of the any
// or the next.
inline void PrefetchNode(const boost::any* node) {
  if (node == nullptr) return;  // an empty handle
  const char* at = reinterpret_cast<const char*>(node);
  Prefetch(at - 24);
  Prefetch(at);
  Prefetch(at + 40);
}

// A holder of a container spans up to 96 bytes; one prefetch every 44 bytes brings in each
// cache line that it touches.
inline void PrefetchHolder(const boost::any& node) {
  const char* holder = static_cast<const char*>(HolderOf(node));
  if (holder == nullptr) return;  // null
  Prefetch(holder);
  Prefetch(holder + 44);
  Prefetch(holder + 88);
}

// A map's node spans two cache lines: the key's first and the value's last.
inline void PrefetchMember(const Object::value_type& member) {
  Prefetch(&member.first);
  Prefetch(&member.second);
}

inline void AddChild(Entry& child, std::uint32_t parent, const Variant& handle) {
  child.mHandle = &handle;
  child.mKeyLength = kNoKey;
  child.mParent = parent;
}

}  // namespace

bool LevelWriter::Gather(const Variant& root) {
  try {
    GatherLevels(root);
  } catch (const TableFull&) {
    mEntryCount = 0;
    return false;
  }
  mTexts = mScratch.mTexts.mItems.get();
  return true;
}

void LevelWriter::Write(Output& out) { WriteEntry(out, mScratch.mEntries.mItems[0]); }

Entry* LevelWriter::Entries() { return mScratch.mEntries.mItems.get(); }

// Appends `count` entries, their fields unset, and returns the index of the first.
std::uint32_t LevelWriter::AddEntries(std::size_t count) {
  const std::size_t first = mEntryCount;
  if (count > kMaxEntries - first) throw TableFull();
  if (first + count > mScratch.mEntries.mCapacity) mScratch.mEntries.Grow(first, first + count);
  mEntryCount = first + count;
  return static_cast<std::uint32_t>(first);
}

void LevelWriter::GatherLevels(const Variant& root) {
  for (KnownType& known : mKnownTypes) known = {0, Kind::kUnknown};
  mScratch.mEntries.Ensure(kInitialEntries);
  mScratch.mTexts.Ensure(kInitialUnits);
  mEntryCount = 0;
  mTextCount = 0;
  AddEntries(1);
  Entry& top = Entries()[0];
  top.mHandle = &root;
  top.mKeyLength = kNoKey;
  top.mParent = kNoParent;
  std::size_t levelBegin = 0;
  std::size_t levelEnd = 1;
  for (int depth = 1; levelBegin != levelEnd; ++depth) {
    mCursors.clear();
    const bool keys = mMembersAdded;
    mMembersAdded = false;
    mStringsFound = false;
    Classify(levelBegin, levelEnd, depth);
    if (keys || mStringsFound) CopyTexts(levelBegin, levelEnd);
    AddMembers();
    levelBegin = levelEnd;
    levelEnd = mEntryCount;
  }
  static const char16_t kPadding[kTextPadding] = {};
  CopyText(kPadding, kTextPadding);
}

// KindOf through a small cache of the first pass: the first word of a holder, which
// points to the virtual functions of its class, names its type, and a tree holds few
// types.
Kind LevelWriter::CachedKindOf(const boost::any* node) {
  if (node == nullptr || node->empty()) return Kind::kNull;
  std::uintptr_t type;
  std::memcpy(&type, HolderOf(*node), sizeof type);
  KnownType& known = mKnownTypes[(type >> 4) & (kKnownTypes - 1)];
  if (known.mType != type) {
    known.mType = type;
    known.mKind = Kinds().Lookup(node->type());
  }
  return known.mKind;
}

// Finds the kind of each node of the level and takes the values of the scalars; gives each
// container the span of its children at the end of the table and prefetches its first
// block. The elements of an array are added kAhead entries later, when that block is in;
// the members of objects are added after the level (AddMembers).
void LevelWriter::Classify(std::size_t begin, std::size_t end, int depth) {
  for (std::size_t i = begin; i != end && i - begin < 3 * kAhead; ++i) {
    Prefetch(Entries()[i].mHandle);
  }
  for (std::size_t i = begin; i != end; ++i) {
    if (end - i > 3 * kAhead) Prefetch(Entries()[i + 3 * kAhead].mHandle);
    if (end - i > 2 * kAhead) PrefetchNode(Entries()[i + 2 * kAhead].mHandle->get());
    if (end - i > kAhead) {
      const boost::any* node = Entries()[i + kAhead].mHandle->get();
      if (node != nullptr) PrefetchHolder(*node);
    }
    ClassifyEntry(i, depth);
    if (i - begin >= kAhead) AddElements(i - kAhead);
  }
  for (std::size_t i = end - std::min(end - begin, kAhead); i != end; ++i) AddElements(i);
}

void LevelWriter::ClassifyEntry(std::size_t i, int depth) {
  Entry& entry = Entries()[i];
  const Variant& handle = *entry.mHandle;
  const boost::any* node = handle.get();
  entry.mNode = node;
  entry.mKind = CachedKindOf(node);
  switch (entry.mKind) {
    case Kind::kString: {
      const WString& text = *boost::unsafe_any_cast<WString>(node);
      entry.mText = text.data();
      entry.mLength = text.size();
      mStringsFound = true;
      break;
    }
    case Kind::kUnsigned64:
      entry.mUnsigned = *boost::unsafe_any_cast<std::uint64_t>(node);
      break;
    case Kind::kSigned64:
      entry.mSigned = *boost::unsafe_any_cast<std::int64_t>(node);
      break;
    case Kind::kDouble:
      entry.mDouble = *boost::unsafe_any_cast<double>(node);
      break;
    case Kind::kBool:
      entry.mBool = *boost::unsafe_any_cast<bool>(node);
      break;
    case Kind::kSigned32:
      entry.mSigned = *boost::unsafe_any_cast<std::int32_t>(node);
      entry.mKind = Kind::kSigned64;
      break;
    case Kind::kUnsigned32:
      entry.mUnsigned = *boost::unsafe_any_cast<std::uint32_t>(node);
      entry.mKind = Kind::kUnsigned64;
      break;
    case Kind::kObject: {
      const Object& members = *boost::unsafe_any_cast<Object>(node);
      CheckNesting(i, depth, handle);
      entry.mLength = members.size();
      if (members.empty()) break;
      PrefetchMember(*members.begin());
      const std::size_t first = AddEntries(members.size());  // may move the table
      Entries()[i].mFirst = static_cast<std::uint32_t>(first);
      mCursors.push_back({members.begin(), static_cast<std::uint32_t>(i), first, members.size()});
      break;
    }
    case Kind::kArray: {
      const Array& elements = *boost::unsafe_any_cast<Array>(node);
      CheckNesting(i, depth, handle);
      entry.mLength = elements.size();
      if (elements.empty()) break;
      for (std::size_t k = 0; k < elements.size() && k < kPrefetchedElements; k += 4) {
        Prefetch(&elements[k]);  // four handles to a cache line
      }
      const std::size_t first = AddEntries(elements.size());  // may move the table
      Entries()[i].mFirst = static_cast<std::uint32_t>(first);
      break;
    }
    default:
      break;
  }
}

void LevelWriter::AddElements(std::size_t i) {
  Entry* entries = Entries();
  const Entry& entry = entries[i];
  if (entry.mKind != Kind::kArray) return;
  Entry* child = entries + entry.mFirst;
  for (const Variant& element : *boost::unsafe_any_cast<Array>(entry.mNode)) {
    AddChild(*child++, static_cast<std::uint32_t>(i), element);
  }
}

// Copies the keys and the strings of the level into the buffer of texts.
void LevelWriter::CopyTexts(std::size_t begin, std::size_t end) {
  Entry* entries = Entries();
  for (std::size_t i = begin; i != end; ++i) {
    if (end - i > kAhead) {
      const Entry& ahead = entries[i + kAhead];
      if (ahead.mKeyLength != kNoKey) Prefetch(ahead.mKey);
      if (ahead.mKind == Kind::kString) Prefetch(ahead.mText);
    }
    Entry& entry = entries[i];
    if (entry.mKeyLength != kNoKey) entry.mKeyAt = CopyText(entry.mKey, entry.mKeyLength);
    if (entry.mKind == Kind::kString) entry.mTextAt = CopyText(entry.mText, entry.mLength);
  }
}

std::size_t LevelWriter::CopyText(const char16_t* text, std::size_t length) {
  const std::size_t at = mTextCount;
  ScratchArray<char16_t>& texts = mScratch.mTexts;
  if (length > texts.mCapacity - at) texts.Grow(at, at + length);
  char16_t* out = texts.mItems.get() + at;
  if (length <= kShortCopy) {
    for (std::size_t i = 0; i < length; ++i) out[i] = text[i];
  } else {
    std::memcpy(out, text, length * sizeof(char16_t));
  }
  mTextCount = at + length;
  return at;
}

// A container at more than kMaxWriteDepth levels, or one that holds itself (which a
// walk would follow down to that depth), is refused. A container can lie inside itself
// more than once, and so fill a level with more copies at each level, only through a
// handle that is not its only one; a tree the reader built has none.
void LevelWriter::CheckNesting(std::size_t index, int depth, const Variant& handle) {
  if (depth > kMaxWriteDepth) ThrowTooDeep();
  if (handle.use_count() == 1) return;
  const Entry* entries = Entries();
  const boost::any* node = entries[index].mNode;
  for (std::uint32_t up = entries[index].mParent; up != kNoParent; up = entries[up].mParent) {
    if (entries[up].mNode == node) ThrowTooDeep();
  }
}

// Adds the members of the level's objects. The maps are walked together, one member of
// each in turn, so that the waits for their nodes overlap.
void LevelWriter::AddMembers() {
  Entry* entries = Entries();
  mMembersAdded = !mCursors.empty();
  while (!mCursors.empty()) {
    for (std::size_t c = 0; c < mCursors.size(); ++c) {
      if (mCursors.size() - c > kAhead) PrefetchMember(*mCursors[c + kAhead].mMember);
      MemberCursor& cursor = mCursors[c];
      const Object::value_type& member = *cursor.mMember;
      Entry& child = entries[cursor.mNext++];
      AddChild(child, cursor.mParent, member.second);
      child.mKey = member.first.data();
      child.mKeyLength = member.first.size();
    }
    // The steps to the next members, apart from the reads of the members, so that
    // the steps of several maps wait for their nodes together.
    for (std::size_t c = 0; c < mCursors.size();) {
      MemberCursor& cursor = mCursors[c];
      if (--cursor.mLeft == 0) {
        cursor = mCursors.back();
        mCursors.pop_back();
      } else {
        ++cursor.mMember;
        ++c;
      }
    }
  }
}

void LevelWriter::WriteEntry(Output& out, const Entry& entry) {
  switch (entry.mKind) {
    case Kind::kNull:
      out.WriteNull();
      return;
    case Kind::kString:
      out.WriteGatheredString(mTexts + entry.mTextAt, mTexts + entry.mTextAt + entry.mLength);
      return;
    case Kind::kUnsigned64:
      out.WriteUnsigned(entry.mUnsigned);
      return;
    case Kind::kSigned64:
      out.WriteSigned(entry.mSigned);
      return;
    case Kind::kDouble:
      out.WriteDouble(entry.mDouble);
      return;
    case Kind::kBool:
      out.WriteBool(entry.mBool);
      return;
    case Kind::kObject:
      WriteChildren(out, entry, u'{', u'}');
      return;
    case Kind::kArray:
      WriteChildren(out, entry, u'[', u']');
      return;
    default:
      out.WriteOtherKind(entry.mKind, *entry.mNode);
      return;
  }
}

void LevelWriter::WriteChildren(Output& out, const Entry& entry, char16_t open, char16_t close) {
  out.Put(open);
  const Entry* child = Entries() + entry.mFirst;
  for (std::size_t i = 0; i < entry.mLength; ++i, ++child) {
    if (i != 0) out.Put(u',');
    if (child->mKeyLength != kNoKey) {
      out.WriteGatheredString(mTexts + child->mKeyAt, mTexts + child->mKeyAt + child->mKeyLength);
      out.Put(u':');
    }
    WriteEntry(out, *child);
  }
  out.Put(close);
}

}  // namespace quillcore::json_writer
