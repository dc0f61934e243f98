#include <quillcore/Contract.h>
#include <quillcore/Serialization.h>

#include <boost/core/demangle.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillcore {

namespace {

// Nesting deeper than this is refused (std::length_error) rather than risking the thread's
// stack; a tree that deep, or a structure that contains itself, is a caller's fault. Every
// tree the reader builds (at most 512 levels) is written.
constexpr int kMaxWriteDepth = 1024;

// The kinds of the tree first; the other arithmetic and text types that a caller may put into
// a tree follow, and are written on a slower path.
enum class Kind : std::uint8_t {
  kUnknown,
  kNull,
  kObject,
  kArray,
  kString,
  kStdString,
  kUnsigned64,
  kSigned64,
  kDouble,
  kBool,
  kSigned32,
  kUnsigned32,
  kChar,
  kSignedChar,
  kUnsignedChar,
  kShort,
  kUnsignedShort,
  kLongLong,
  kUnsignedLongLong,
  kWideChar,
  kChar16,
  kChar32,
  kFloat,
  kLongDouble,
  kUTF8String,
  kConstCString,
  kCString,
};

Kind KindOf(const std::type_info& type) {
  if (type == typeid(WString)) return Kind::kString;
  if (type == typeid(std::uint64_t)) return Kind::kUnsigned64;
  if (type == typeid(Object)) return Kind::kObject;
  if (type == typeid(double)) return Kind::kDouble;
  if (type == typeid(Array)) return Kind::kArray;
  if (type == typeid(std::int64_t)) return Kind::kSigned64;
  if (type == typeid(bool)) return Kind::kBool;
  if (type == typeid(std::u16string)) return Kind::kStdString;
  if (type == typeid(std::int32_t)) return Kind::kSigned32;
  if (type == typeid(std::uint32_t)) return Kind::kUnsigned32;
  if (type == typeid(std::string)) return Kind::kUTF8String;
  if (type == typeid(const char*)) return Kind::kConstCString;
  if (type == typeid(char*)) return Kind::kCString;
  if (type == typeid(float)) return Kind::kFloat;
  if (type == typeid(long double)) return Kind::kLongDouble;
  if (type == typeid(char)) return Kind::kChar;
  if (type == typeid(signed char)) return Kind::kSignedChar;
  if (type == typeid(unsigned char)) return Kind::kUnsignedChar;
  if (type == typeid(short)) return Kind::kShort;
  if (type == typeid(unsigned short)) return Kind::kUnsignedShort;
  if (type == typeid(long long)) return Kind::kLongLong;
  if (type == typeid(unsigned long long)) return Kind::kUnsignedLongLong;
  if (type == typeid(wchar_t)) return Kind::kWideChar;
  if (type == typeid(char16_t)) return Kind::kChar16;
  if (type == typeid(char32_t)) return Kind::kChar32;
  return Kind::kUnknown;
}

// The origin numbers of the writer's errors, kept in their trace lines only.
constexpr int kWriterErrorCode = 201;
constexpr int kUnwritableKindSubcode = 1;
constexpr int kNotUTF8Subcode = 2;
constexpr int kNullTextSubcode = 3;

[[noreturn]] void ThrowWriterError(int subcode, const char* message, const std::string& detail) {
  ThrowError(kErrorLevelError, message, kWriterErrorCode, subcode, false, ReplacementValue(detail),
             ReplacementValue(), ReplacementValue(), ReplacementValue());
}

// Maps the address of a type's name to its Kind. One type can have several type_info
// objects (one per shared object that instantiates it), so the table learns each address
// once through the full type_info comparison and answers later lookups with one load.
//
// Threads: any. Lookups take no lock; learning takes mMutex and publishes each slot's name
// after its kind.
class KindTable {
 public:
  // In line in every walk: it is called once a node.
  __attribute__((always_inline)) Kind Lookup(const std::type_info& type) {
    const char* name = type.name();
    const std::size_t home = Home(name);
    for (std::size_t probe = 0; probe < kMaxProbes; ++probe) {
      const Slot& slot = mSlots[(home + probe) & (kSlots - 1)];
      const char* seen = slot.mName.load(std::memory_order_acquire);
      if (seen == name) return slot.mKind.load(std::memory_order_relaxed);
      if (seen == nullptr) break;
    }
    return Learn(type, name, home);
  }

 private:
  static constexpr std::size_t kSlots = 64;
  static constexpr std::size_t kMaxProbes = 8;

  struct Slot {
    std::atomic<const char*> mName{nullptr};
    std::atomic<Kind> mKind{Kind::kUnknown};
  };

  static std::size_t Home(const char* name) {
    const auto bits = reinterpret_cast<std::uintptr_t>(name);
    return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 58);
  }

  Kind Learn(const std::type_info& type, const char* name, std::size_t home) {
    const Kind kind = KindOf(type);
    boost::lock_guard<boost::mutex> lock(mMutex);
    for (std::size_t probe = 0; probe < kMaxProbes; ++probe) {
      Slot& slot = mSlots[(home + probe) & (kSlots - 1)];
      const char* seen = slot.mName.load(std::memory_order_relaxed);
      if (seen == name) break;
      if (seen == nullptr) {
        slot.mKind.store(kind, std::memory_order_relaxed);
        slot.mName.store(name, std::memory_order_release);
        break;
      }
    }
    return kind;
  }

  Slot mSlots[kSlots];
  boost::mutex mMutex;
};

__attribute__((always_inline)) inline KindTable& Kinds() {
  static KindTable* const sKinds = new KindTable();
  return *sKinds;
}

// Units that a JSON string cannot hold as they are: the quote, the backslash and every
// unit below 0x20. Indexed by unit up to the backslash (0x5C).
constexpr std::size_t kEscapeTableSize = 0x5D;

struct EscapeTable {
  bool mNeedsEscape[kEscapeTableSize];
  constexpr EscapeTable() : mNeedsEscape() {
    for (std::size_t unit = 0; unit < 0x20; ++unit) mNeedsEscape[unit] = true;
    mNeedsEscape[0x22] = true;
    mNeedsEscape[0x5C] = true;
  }
};

constexpr EscapeTable kEscapes;

inline bool NeedsEscape(char16_t unit) {
  return unit < kEscapeTableSize && kEscapes.mNeedsEscape[unit];
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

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

// The calling thread's scratch buffers: the writer stores every piece of text there with
// plain pointer writes and copies the finished text once into an exactly sized result; the
// table of the first pass lives beside it. Each buffer is kept for the thread's next text
// while it is at most kRetainFactor times the size that the last text used (or
// kRetainedBytes), so a thread keeps no large buffer after one large text among small ones.
constexpr std::size_t kInitialUnits = 4096;
constexpr std::size_t kInitialEntries = 256;
constexpr std::size_t kRetainedBytes = std::size_t{128} * 1024;
constexpr std::size_t kRetainFactor = 4;

template <typename T>
struct ScratchArray {
  std::unique_ptr<T[]> mItems;
  std::size_t mCapacity = 0;

  void Ensure(std::size_t initial) {
    if (!mItems) {
      mItems.reset(new T[initial]);
      mCapacity = initial;
    }
  }

  // Makes room for `needed` items, keeping the first `used`.
  void Grow(std::size_t used, std::size_t needed) {
    std::size_t capacity = mCapacity * 2;
    if (capacity < needed) capacity = needed;
    std::unique_ptr<T[]> items(new T[capacity]);
    std::memcpy(static_cast<void*>(items.get()), mItems.get(), used * sizeof(T));
    mItems = std::move(items);
    mCapacity = capacity;
  }

  void Trim(std::size_t used) {
    if (mCapacity * sizeof(T) > kRetainedBytes && mCapacity > kRetainFactor * used) {
      mItems.reset();
      mCapacity = 0;
    }
  }
};

struct ScratchBuffer {
  ScratchArray<char16_t> mUnits;
  ScratchArray<Entry> mEntries;
  ScratchArray<char16_t> mTexts;
};

ScratchBuffer& ThreadScratch() {
  thread_local ScratchBuffer sScratch;
  return sScratch;
}

constexpr std::uint32_t kNoParent = 0xFFFFFFFF;
constexpr std::size_t kMaxEntries = 0xFFFFFFFF;

// Writes a small tree in one walk in document order, and a larger one in two passes.
// Writing a large tree waits on memory more than on anything else: a node is a chain of
// blocks (the handle's any, the any's holder, a string's units, a container's blocks) that
// lie anywhere in the heap, and a walk in document order waits for each block in turn. The
// first pass therefore gathers the tree into a table one level at a time, and within a
// level takes each step for all of the level's nodes before the next step, prefetching the
// blocks that the next step reads, so that the waits of a level overlap. The second pass
// writes the table in document order from memory that is in the cache. A tree of up to
// kDirectNodes nodes is written by the walk alone, which costs less when the tree is in
// the cache; a walk that meets more nodes is dropped and the tree written in two passes,
// unless it has more nodes than the table can count: then the walk writes it all.
class JSONWriter {
 public:
  explicit JSONWriter(WString& out) : mOut(out), mScratch(ThreadScratch()) {
    mScratch.mUnits.Ensure(kInitialUnits);
    mBegin = mScratch.mUnits.mItems.get();
    mCursor = mBegin;
    mEnd = mBegin + mScratch.mUnits.mCapacity;
  }

  JSONWriter(const JSONWriter&) = delete;
  JSONWriter& operator=(const JSONWriter&) = delete;

  // An empty `root` is written as null.
  void Write(const Variant& root) {
    mDirectNodesLeft = kDirectNodes;
    if (WriteDirect(root.get(), 0)) return;
    mCursor = mBegin;
    try {
      Gather(root);
    } catch (const TableFull&) {
      mEntryCount = 0;
      mCursor = mBegin;
      mDirectNodesLeft = std::numeric_limits<std::size_t>::max();
      WriteDirect(root.get(), 0);
      return;
    }
    mTexts = mScratch.mTexts.mItems.get();
    WriteEntry(mScratch.mEntries.mItems[0]);
  }

  // Copies the text into the result and decides whether the thread keeps the buffers.
  void Finish() {
    const std::size_t used = Used();
    mOut.assign(mBegin, used);
    mScratch.mUnits.Trim(used);
    mScratch.mEntries.Trim(mEntryCount);
    mScratch.mTexts.Trim(mTextCount);
  }

 private:
  static constexpr std::size_t kDirectNodes = 256;

  // Raised inside the first pass when the tree has more nodes than its table can count.
  struct TableFull {};

  __attribute__((always_inline)) static Kind KindOf(const boost::any* node) {
    return node == nullptr || node->empty() ? Kind::kNull : Kinds().Lookup(node->type());
  }

  // The walk in document order: false, the text unfinished, once it has met
  // mDirectNodesLeft nodes.
  bool WriteDirect(const boost::any* node, int depth) {
    if (mDirectNodesLeft-- == 0) return false;
    const Kind kind = KindOf(node);
    switch (kind) {
      case Kind::kObject: {
        if (++depth > kMaxWriteDepth) ThrowTooDeep();
        Put(u'{');
        bool first = true;
        for (const auto& member : *boost::unsafe_any_cast<Object>(node)) {
          if (!first) Put(u',');
          first = false;
          WriteString(member.first.data(), member.first.data() + member.first.size());
          Put(u':');
          if (!WriteDirect(member.second.get(), depth)) return false;
        }
        Put(u'}');
        return true;
      }
      case Kind::kArray: {
        if (++depth > kMaxWriteDepth) ThrowTooDeep();
        Put(u'[');
        bool first = true;
        for (const Variant& element : *boost::unsafe_any_cast<Array>(node)) {
          if (!first) Put(u',');
          first = false;
          if (!WriteDirect(element.get(), depth)) return false;
        }
        Put(u']');
        return true;
      }
      case Kind::kString: {
        const WString& text = *boost::unsafe_any_cast<WString>(node);
        WriteString(text.data(), text.data() + text.size());
        return true;
      }
      default:
        WriteScalar(kind, *node);
        return true;
    }
  }

  // Every kind but the containers and the tree's strings, read from the node.
  __attribute__((always_inline)) void WriteScalar(Kind kind, const boost::any& node) {
    switch (kind) {
      case Kind::kNull:
        WriteNull();
        return;
      case Kind::kUnsigned64:
        WriteUnsigned(*boost::unsafe_any_cast<std::uint64_t>(&node));
        return;
      case Kind::kSigned64:
        WriteSigned(*boost::unsafe_any_cast<std::int64_t>(&node));
        return;
      case Kind::kDouble:
        WriteDouble(*boost::unsafe_any_cast<double>(&node));
        return;
      case Kind::kBool:
        WriteBool(*boost::unsafe_any_cast<bool>(&node));
        return;
      case Kind::kSigned32:
        WriteSigned(*boost::unsafe_any_cast<std::int32_t>(&node));
        return;
      case Kind::kUnsigned32:
        WriteUnsigned(*boost::unsafe_any_cast<std::uint32_t>(&node));
        return;
      default:
        WriteOtherKind(kind, node);
        return;
    }
  }

  Entry* Entries() { return mScratch.mEntries.mItems.get(); }

  // Appends `count` entries, their fields unset, and returns the index of the first.
  std::uint32_t AddEntries(std::size_t count) {
    const std::size_t first = mEntryCount;
    if (count > kMaxEntries - first) throw TableFull();
    if (first + count > mScratch.mEntries.mCapacity) mScratch.mEntries.Grow(first, first + count);
    mEntryCount = first + count;
    return static_cast<std::uint32_t>(first);
  }

  void Gather(const Variant& root) {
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

  // How many entries ahead of the one it works on each step of the first pass prefetches:
  // the handle of a node three times as far as its holder, its any twice as far.
  static constexpr std::size_t kAhead = 16;
  // How many of an array's first handles are prefetched before they are added.
  static constexpr std::size_t kPrefetchedElements = 12;

  static void Prefetch(const void* address) { __builtin_prefetch(address); }

  // boost::any is one pointer to the block that holds the value, read here from its bytes.
  static const void* HolderOf(const boost::any& node) {
    static_assert(sizeof(boost::any) == sizeof(void*), "boost::any holds one pointer");
    const void* holder;
    std::memcpy(&holder, reinterpret_cast<const unsigned char*>(&node), sizeof holder);
    return holder;
  }

  // boost::make_shared puts the counts of the handle just before the any, often in the
  // cache line before it.
  static void PrefetchNode(const boost::any* node) {
    Prefetch(node);
    Prefetch(reinterpret_cast<const char*>(node) - 24);
  }

  // A holder of a container spans up to 96 bytes; one prefetch every 44 bytes brings in each
  // cache line that it touches.
  static void PrefetchHolder(const boost::any& node) {
    const char* holder = static_cast<const char*>(HolderOf(node));
    if (holder == nullptr) return;  // null
    Prefetch(holder);
    Prefetch(holder + 44);
    Prefetch(holder + 88);
  }

  // KindOf through a small cache of the first pass: the first word of a holder, which
  // points to the virtual functions of its class, names its type, and a tree holds few
  // types.
  Kind CachedKindOf(const boost::any* node) {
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
  void Classify(std::size_t begin, std::size_t end, int depth) {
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

  void ClassifyEntry(std::size_t i, int depth) {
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

  void AddElements(std::size_t i) {
    Entry* entries = Entries();
    const Entry& entry = entries[i];
    if (entry.mKind != Kind::kArray) return;
    Entry* child = entries + entry.mFirst;
    for (const Variant& element : *boost::unsafe_any_cast<Array>(entry.mNode)) {
      AddChild(*child++, static_cast<std::uint32_t>(i), element);
    }
  }

  // Copies the keys and the strings of the level into the buffer of texts.
  void CopyTexts(std::size_t begin, std::size_t end) {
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

  std::size_t CopyText(const char16_t* text, std::size_t length) {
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
  void CheckNesting(std::size_t index, int depth, const Variant& handle) {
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
  void AddMembers() {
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

  // A map's node spans two cache lines: the key's first and the value's last.
  static void PrefetchMember(const Object::value_type& member) {
    Prefetch(&member.first);
    Prefetch(&member.second);
  }

  static void AddChild(Entry& child, std::uint32_t parent, const Variant& handle) {
    child.mHandle = &handle;
    child.mKeyLength = kNoKey;
    child.mParent = parent;
  }

  void WriteEntry(const Entry& entry) {
    switch (entry.mKind) {
      case Kind::kNull:
        WriteNull();
        return;
      case Kind::kString:
        WriteGatheredString(mTexts + entry.mTextAt, mTexts + entry.mTextAt + entry.mLength);
        return;
      case Kind::kUnsigned64:
        WriteUnsigned(entry.mUnsigned);
        return;
      case Kind::kSigned64:
        WriteSigned(entry.mSigned);
        return;
      case Kind::kDouble:
        WriteDouble(entry.mDouble);
        return;
      case Kind::kBool:
        WriteBool(entry.mBool);
        return;
      case Kind::kObject:
        WriteChildren(entry, u'{', u'}');
        return;
      case Kind::kArray:
        WriteChildren(entry, u'[', u']');
        return;
      default:
        WriteOtherKind(entry.mKind, *entry.mNode);
        return;
    }
  }

  void WriteChildren(const Entry& entry, char16_t open, char16_t close) {
    Put(open);
    const Entry* child = Entries() + entry.mFirst;
    for (std::size_t i = 0; i < entry.mLength; ++i, ++child) {
      if (i != 0) Put(u',');
      if (child->mKeyLength != kNoKey) {
        WriteGatheredString(mTexts + child->mKeyAt, mTexts + child->mKeyAt + child->mKeyLength);
        Put(u':');
      }
      WriteEntry(*child);
    }
    Put(close);
  }

  std::size_t Used() const { return static_cast<std::size_t>(mCursor - mBegin); }

  // Makes room for `count` more units after the cursor.
  void Reserve(std::size_t count) {
    if (static_cast<std::size_t>(mEnd - mCursor) < count) Grow(count);
  }

  void Grow(std::size_t count) {
    const std::size_t used = Used();
    mScratch.mUnits.Grow(used, used + count);
    mBegin = mScratch.mUnits.mItems.get();
    mCursor = mBegin + used;
    mEnd = mBegin + mScratch.mUnits.mCapacity;
  }

  void PutUnchecked(char16_t unit) { *mCursor++ = unit; }

  void Put(char16_t unit) {
    Reserve(1);
    *mCursor++ = unit;
  }

  template <std::size_t N>
  void PutLiteral(const char (&text)[N]) {
    Reserve(N - 1);
    for (std::size_t i = 0; i + 1 < N; ++i) mCursor[i] = static_cast<char16_t>(text[i]);
    mCursor += N - 1;
  }

  void PutNarrowUnchecked(const char* begin, const char* end) {
    for (; begin != end; ++begin) *mCursor++ = static_cast<char16_t>(*begin);
  }

  void WriteNull() { PutLiteral("null"); }

  void WriteBool(bool value) {
    if (value) {
      PutLiteral("true");
    } else {
      PutLiteral("false");
    }
  }

  // The digits go straight to their places, two at a time, from the last one back.
  void WriteUnsigned(std::uint64_t value) {
    Reserve(kMaxDigits);
    char16_t* const end = mCursor + DecimalLength(value);
    char16_t* p = end;
    while (value >= 100) {
      const std::size_t pair = static_cast<std::size_t>(value % 100) * 2;
      value /= 100;
      p -= 2;
      p[0] = static_cast<char16_t>(kDigitPairs[pair]);
      p[1] = static_cast<char16_t>(kDigitPairs[pair + 1]);
    }
    if (value >= 10) {
      const std::size_t pair = static_cast<std::size_t>(value) * 2;
      p[-2] = static_cast<char16_t>(kDigitPairs[pair]);
      p[-1] = static_cast<char16_t>(kDigitPairs[pair + 1]);
    } else {
      p[-1] = static_cast<char16_t>(u'0' + value);
    }
    mCursor = end;
  }

  static constexpr std::size_t kMaxDigits = 20;

  static std::size_t DecimalLength(std::uint64_t value) {
    std::size_t length = 1;
    for (;;) {
      if (value < 10) return length;
      if (value < 100) return length + 1;
      if (value < 1000) return length + 2;
      if (value < 10000) return length + 3;
      value /= 10000;
      length += 4;
    }
  }

  // The kinds that the tree does not define but that are written all the same, and the
  // error for the others. Kept out of line, off the path of the tree's own kinds.
  __attribute__((noinline)) void WriteOtherKind(Kind kind, const boost::any& node) {
    switch (kind) {
      case Kind::kStdString: {
        // Up to the first zero unit, as the text reading rule takes it.
        const std::u16string& text = *boost::unsafe_any_cast<std::u16string>(&node);
        const char16_t* begin = text.c_str();
        WriteString(begin, begin + std::char_traits<char16_t>::length(begin));
        return;
      }
      case Kind::kChar:
        WriteInteger(*boost::unsafe_any_cast<char>(&node));
        return;
      case Kind::kSignedChar:
        WriteInteger(*boost::unsafe_any_cast<signed char>(&node));
        return;
      case Kind::kUnsignedChar:
        WriteInteger(*boost::unsafe_any_cast<unsigned char>(&node));
        return;
      case Kind::kShort:
        WriteInteger(*boost::unsafe_any_cast<short>(&node));
        return;
      case Kind::kUnsignedShort:
        WriteInteger(*boost::unsafe_any_cast<unsigned short>(&node));
        return;
      case Kind::kLongLong:
        WriteInteger(*boost::unsafe_any_cast<long long>(&node));
        return;
      case Kind::kUnsignedLongLong:
        WriteInteger(*boost::unsafe_any_cast<unsigned long long>(&node));
        return;
      case Kind::kWideChar:
        WriteInteger(*boost::unsafe_any_cast<wchar_t>(&node));
        return;
      case Kind::kChar16:
        WriteInteger(*boost::unsafe_any_cast<char16_t>(&node));
        return;
      case Kind::kChar32:
        WriteInteger(*boost::unsafe_any_cast<char32_t>(&node));
        return;
      case Kind::kFloat:
        WriteReal(*boost::unsafe_any_cast<float>(&node));
        return;
      case Kind::kLongDouble:
        WriteReal(*boost::unsafe_any_cast<long double>(&node));
        return;
      case Kind::kUTF8String:
        WriteUTF8(*boost::unsafe_any_cast<std::string>(&node), "std::string");
        return;
      case Kind::kConstCString:
        WriteCString(*boost::unsafe_any_cast<const char*>(&node), "const char*");
        return;
      case Kind::kCString:
        WriteCString(*boost::unsafe_any_cast<char*>(&node), "char*");
        return;
      default:
        ThrowWriterError(kUnwritableKindSubcode,
                         "GetJSONString: a node holds a value of type ^1, which has no JSON form",
                         boost::core::demangle(node.type().name()));
    }
  }

  template <typename T>
  void WriteInteger(T value) {
    if constexpr (std::is_signed<T>::value) {
      WriteSigned(static_cast<std::int64_t>(value));
    } else {
      WriteUnsigned(static_cast<std::uint64_t>(value));
    }
  }

  // Any real in its shortest form of its own type, with a point or an exponent.
  template <typename T>
  void WriteReal(T value) {
    if (!std::isfinite(value)) {
      WriteNotFinite(std::isnan(value), std::signbit(value));
      return;
    }
    char text[64];
    const std::to_chars_result result = std::to_chars(text, text + sizeof text, value);
    const bool isReal =
        std::find_if(text, result.ptr, [](char c) { return c == '.' || c == 'e'; }) != result.ptr;
    Reserve(static_cast<std::size_t>(result.ptr - text) + 2);
    PutNarrowUnchecked(text, result.ptr);
    if (!isReal) {
      PutUnchecked(u'.');
      PutUnchecked(u'0');
    }
  }

  // NaN has no JSON form and is written as null; an infinity as a literal beyond the range of
  // every real type, which reads back as the infinity of its sign.
  void WriteNotFinite(bool isNaN, bool negative) {
    if (isNaN) {
      WriteNull();
    } else if (negative) {
      PutLiteral("-1e999");
    } else {
      PutLiteral("1e999");
    }
  }

  void WriteUTF8(const std::string& text, const char* typeName) {
    WString units;
    if (!UTF8to16(text, units)) {
      ThrowWriterError(kNotUTF8Subcode,
                       "GetJSONString: a node of type ^1 holds bytes that are not UTF-8", typeName);
    }
    WriteString(units.data(), units.data() + units.size());
  }

  void WriteCString(const char* text, const char* typeName) {
    if (text == nullptr) {
      ThrowWriterError(kNullTextSubcode, "GetJSONString: a node of type ^1 holds a null pointer",
                       typeName);
    }
    WriteUTF8(text, typeName);
  }

  void WriteSigned(std::int64_t value) {
    if (value < 0) {
      Put(u'-');
      WriteUnsigned(0 - static_cast<std::uint64_t>(value));
    } else {
      WriteUnsigned(static_cast<std::uint64_t>(value));
    }
  }

  // The shortest text that reads back to the same double, with a point or an exponent so
  // that it reads back as a real and not as an integer.
  void WriteDouble(double value) {
    if (!std::isfinite(value)) {
      WriteNotFinite(std::isnan(value), std::signbit(value));
      return;
    }
    // The shortest form of a double takes at most 24 characters. The zeroed buffer is
    // widened and searched whole, without a loop over its characters.
    constexpr std::size_t kTextSize = 32;
    alignas(16) char text[kTextSize] = {};
    const std::to_chars_result result = std::to_chars(text, text + kTextSize, value);
    const std::size_t length = static_cast<std::size_t>(result.ptr - text);
    Reserve(kTextSize + 2);
#if defined(__SSE2__)
    const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(text));
    const __m128i high = _mm_load_si128(reinterpret_cast<const __m128i*>(text + 16));
    const __m128i point = _mm_set1_epi8('.');
    const __m128i exponent = _mm_set1_epi8('e');
    const __m128i marks =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(low, point), _mm_cmpeq_epi8(low, exponent)),
                     _mm_or_si128(_mm_cmpeq_epi8(high, point), _mm_cmpeq_epi8(high, exponent)));
    const bool isReal = _mm_movemask_epi8(marks) != 0;
    const __m128i zero = _mm_setzero_si128();
    __m128i* out = reinterpret_cast<__m128i*>(mCursor);
    _mm_storeu_si128(out, _mm_unpacklo_epi8(low, zero));
    _mm_storeu_si128(out + 1, _mm_unpackhi_epi8(low, zero));
    _mm_storeu_si128(out + 2, _mm_unpacklo_epi8(high, zero));
    _mm_storeu_si128(out + 3, _mm_unpackhi_epi8(high, zero));
#else
    bool isReal = false;
    for (std::size_t i = 0; i < length; ++i) {
      mCursor[i] = static_cast<char16_t>(text[i]);
      isReal |= text[i] == '.' || text[i] == 'e';
    }
#endif
    mCursor += length;
    if (!isReal) {
      PutUnchecked(u'.');
      PutUnchecked(u'0');
    }
  }

  void WriteEscape(char16_t unit) {
    static const char kHexDigits[] = "0123456789abcdef";
    char16_t shortForm = 0;
    switch (unit) {
      case u'"':
        shortForm = u'"';
        break;
      case u'\\':
        shortForm = u'\\';
        break;
      case u'\b':
        shortForm = u'b';
        break;
      case u'\f':
        shortForm = u'f';
        break;
      case u'\n':
        shortForm = u'n';
        break;
      case u'\r':
        shortForm = u'r';
        break;
      case u'\t':
        shortForm = u't';
        break;
      default:
        break;
    }
    PutUnchecked(u'\\');
    if (shortForm != 0) {
      PutUnchecked(shortForm);
      return;
    }
    PutUnchecked(u'u');
    PutUnchecked(u'0');
    PutUnchecked(u'0');
    PutUnchecked(static_cast<char16_t>(kHexDigits[(unit >> 4) & 0x0F]));
    PutUnchecked(static_cast<char16_t>(kHexDigits[unit & 0x0F]));
  }

  // Copies runs of units that need no escape whole; every other unit is written as it is,
  // lone surrogates included.
  void WriteString(const char16_t* begin, const char16_t* end) {
    Reserve(static_cast<std::size_t>(end - begin) + 2);
    PutUnchecked(u'"');
    for (const char16_t* run = begin;;) {
      const char16_t* escape = FindEscape(run, end);
      CopyUnchecked(run, escape);
      if (escape == end) break;
      // Room for the escape, the rest of the text and the closing quote.
      Reserve(6 + static_cast<std::size_t>(end - escape));
      WriteEscape(*escape);
      run = escape + 1;
    }
    PutUnchecked(u'"');
  }

  // The texts of the first pass are followed by at least kTextPadding units of their buffer,
  // so that their units can be read and copied in blocks of that many, past their end.
  static constexpr std::size_t kTextPadding = 8;

  void WriteGatheredString(const char16_t* begin, const char16_t* end) {
#if defined(__SSE2__)
    Reserve(static_cast<std::size_t>(end - begin) + 2 + kTextPadding);
    PutUnchecked(u'"');
    for (const char16_t* run = begin;;) {
      const char16_t* escape = FindGatheredEscape(run, end);
      for (const char16_t* p = run; p < escape; p += kTextPadding) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(mCursor + (p - run)),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
      }
      mCursor += escape - run;
      if (escape == end) break;
      Reserve(6 + static_cast<std::size_t>(end - escape) + kTextPadding);
      WriteEscape(*escape);
      run = escape + 1;
    }
    PutUnchecked(u'"');
#else
    WriteString(begin, end);
#endif
  }

#if defined(__SSE2__)
  // Which of the eight units from `units8` on need an escape, as two bits to a unit.
  static int EscapeMarks(const char16_t* units8) {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units8));
    // A unit below 0x20 is the one that 0x1F, subtracted without going below zero, leaves
    // at zero.
    const __m128i marks = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi16(units, _mm_set1_epi16(u'"')),
                     _mm_cmpeq_epi16(units, _mm_set1_epi16(u'\\'))),
        _mm_cmpeq_epi16(_mm_subs_epu16(units, _mm_set1_epi16(0x1F)), _mm_setzero_si128()));
    return _mm_movemask_epi8(marks);
  }

  // FindEscape for a text of the first pass, which may be read past its end.
  static const char16_t* FindGatheredEscape(const char16_t* begin, const char16_t* end) {
    for (const char16_t* p = begin; p < end; p += 8) {
      const int bits = EscapeMarks(p);
      if (bits != 0) {
        const char16_t* escape = p + (__builtin_ctz(static_cast<unsigned>(bits)) >> 1);
        return escape < end ? escape : end;
      }
    }
    return end;
  }
#endif

  // The first unit from `begin` on that needs an escape, or `end`; eight units at a time.
  static const char16_t* FindEscape(const char16_t* begin, const char16_t* end) {
    const char16_t* p = begin;
#if defined(__SSE2__)
    for (; end - p >= 8; p += 8) {
      const int bits = EscapeMarks(p);
      if (bits != 0) return p + (__builtin_ctz(static_cast<unsigned>(bits)) >> 1);
    }
#endif
    while (p != end && !NeedsEscape(*p)) ++p;
    return p;
  }

  void CopyUnchecked(const char16_t* begin, const char16_t* end) {
    const std::size_t count = static_cast<std::size_t>(end - begin);
    if (count > kShortCopy) {
      std::memcpy(mCursor, begin, count * sizeof(char16_t));
    } else {
      for (std::size_t i = 0; i < count; ++i) mCursor[i] = begin[i];
    }
    mCursor += count;
  }

  // Runs up to this length, most keys among them, are copied in line.
  static constexpr std::size_t kShortCopy = 16;

  [[noreturn]] static void ThrowTooDeep() {
    throw std::length_error("GetJSONString: the tree is nested deeper than " +
                            std::to_string(kMaxWriteDepth) + " levels (does it contain itself?)");
  }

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

  WString& mOut;
  ScratchBuffer& mScratch;
  std::size_t mDirectNodesLeft = 0;
  std::size_t mEntryCount = 0;
  bool mMembersAdded = false;  // the next level has keys
  bool mStringsFound = false;  // the level has strings
  std::size_t mTextCount = 0;
  const char16_t* mTexts = nullptr;
  std::vector<MemberCursor> mCursors;
  KnownType mKnownTypes[kKnownTypes];  // set by Gather
  char16_t* mBegin;
  char16_t* mCursor;
  char16_t* mEnd;
};

}  // namespace

WString GetJSONString(const Variant& node) {
  WString text;
  JSONWriter writer(text);
  writer.Write(node);
  writer.Finish();
  return text;
}

WString GetJSONString(const boost::any& node) {
  WString text;
  JSONWriter writer(text);
  // A handle that does not own the node: the tree stays the caller's.
  writer.Write(Variant(Variant(), const_cast<boost::any*>(&node)));
  writer.Finish();
  return text;
}

}  // namespace quillcore
