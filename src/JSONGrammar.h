#pragma once

// The JSON grammar behind ParseJSON. Only JSONReader.cpp includes this header, so that
// Spirit Classic is compiled once.

// Grammar objects take their ids from a process-wide supply; each thread constructs its own.
#ifndef BOOST_SPIRIT_THREADSAFE
#define BOOST_SPIRIT_THREADSAFE
#endif

#include "JSONReader.h"

#include <quillmarshal/ValueTree.h>

#include <boost/any.hpp>
#include <boost/config.hpp>
#include <boost/make_shared.hpp>
#include <boost/spirit/include/classic_core.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <deque>
#include <iterator>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace quillmarshal {
namespace json {

namespace spirit = boost::spirit::classic;

// Memory of one parse's value stack. A deque frees a block whenever its end falls back
// across a block boundary and allocates one when it moves forward again; here the blocks
// stay for reuse until the parse ends, and the first block and the first map are inline, so
// that a small message's stack allocates nothing.
//
// Owns: the blocks it holds. Threads: the parsing one.
class StackStorage {
 public:
  StackStorage() { mFreeBlocks = new (mInlineBlock) FreeBlock{nullptr}; }
  ~StackStorage() {
    while (mFreeBlocks != nullptr) {
      FreeBlock* block = mFreeBlocks;
      mFreeBlocks = block->mNext;
      if (static_cast<void*>(block) != mInlineBlock) ::operator delete(block);
    }
  }
  StackStorage(const StackStorage&) = delete;
  StackStorage& operator=(const StackStorage&) = delete;

  // The deque's element blocks, which all have one size.
  void* AllocateBlock(std::size_t bytes) {
    if (bytes != kBlockBytes || mFreeBlocks == nullptr) return ::operator new(bytes);
    FreeBlock* block = mFreeBlocks;
    mFreeBlocks = block->mNext;
    return block;
  }
  void DeallocateBlock(void* block, std::size_t bytes) {
    if (bytes != kBlockBytes) {
      ::operator delete(block);
      return;
    }
    mFreeBlocks = new (block) FreeBlock{mFreeBlocks};
  }

  // The deque's map of blocks.
  void* AllocateMap(std::size_t bytes) {
    if (bytes > sizeof mInlineMap || mInlineMapUsed) return ::operator new(bytes);
    mInlineMapUsed = true;
    return mInlineMap;
  }
  void DeallocateMap(void* map) {
    if (map == static_cast<void*>(mInlineMap)) {
      mInlineMapUsed = false;
    } else {
      ::operator delete(map);
    }
  }

  // The size of the blocks of a libstdc++ deque of Variant.
  static constexpr std::size_t kBlockBytes = 512;

 private:
  struct FreeBlock {
    FreeBlock* mNext;
  };

  alignas(std::max_align_t) unsigned char mInlineBlock[kBlockBytes];
  alignas(std::max_align_t) unsigned char mInlineMap[8 * sizeof(void*)];
  bool mInlineMapUsed = false;
  FreeBlock* mFreeBlocks = nullptr;
};

// The allocator of the value stack: element blocks and maps from a StackStorage.
template <typename T>
class StackAllocator {
 public:
  typedef T value_type;

  explicit StackAllocator(StackStorage& storage) noexcept : mStorage(&storage) {}
  template <typename U>
  StackAllocator(const StackAllocator<U>& other) noexcept : mStorage(other.Storage()) {}

  T* allocate(std::size_t count) {
    const std::size_t bytes = count * sizeof(T);
    if constexpr (std::is_same<T, Variant>::value) {
      return static_cast<T*>(mStorage->AllocateBlock(bytes));
    } else {
      return static_cast<T*>(mStorage->AllocateMap(bytes));
    }
  }
  void deallocate(T* memory, std::size_t count) noexcept {
    if constexpr (std::is_same<T, Variant>::value) {
      mStorage->DeallocateBlock(memory, count * sizeof(T));
    } else {
      mStorage->DeallocateMap(memory);
    }
  }

  StackStorage* Storage() const noexcept { return mStorage; }

  template <typename U>
  bool operator==(const StackAllocator<U>& other) const noexcept {
    return mStorage == other.Storage();
  }
  template <typename U>
  bool operator!=(const StackAllocator<U>& other) const noexcept {
    return mStorage != other.Storage();
  }

 private:
  StackStorage* mStorage;  // owned by the ParseState
};

// The entries of one parse: finished values, the container markers and the members.
typedef std::deque<Variant, StackAllocator<Variant>> ValueStack;

// What one call of ParseJSON owns while the grammar runs over its text.
struct ParseState {
  StackStorage mStorage;  // before mStack, which returns its blocks to it
  ValueStack mStack{StackAllocator<Variant>(mStorage)};
  int mDepth = 0;         // objects and arrays opened and not yet closed
  bool mTooDeep = false;  // a container was opened past kMaxNestingDepth
};

// The whitespace skipped before every token: what iswspace accepts. Printable ASCII and the
// six ASCII spaces are decided without a call, as iswspace decides them in every locale.
inline bool IsJSONSpace(char16_t unit) {
  if (unit > u' ' && unit < 0x7F) return false;
  if (unit == u' ' || (unit >= u'\t' && unit <= u'\r')) return true;
  return std::iswspace(unit) != 0;
}

inline bool IsDecimalDigit(char16_t unit) { return unit >= u'0' && unit <= u'9'; }

// Value of a hexadecimal digit the grammar has accepted.
inline unsigned HexDigitValue(char16_t unit) {
  if (unit <= u'9') return unit - u'0';
  return (unit | 0x20) - u'a' + 10;
}

// The first unit at or after `position` that is no whitespace. Spirit asks before every
// primitive, mostly where there is none; indented text has long runs of spaces, which are
// taken four units at a time.
inline const char16_t* SkipJSONSpace(const char16_t* position, const char16_t* end) {
  constexpr std::uint64_t kFourSpaces = 0x0020002000200020ULL;  // the same in either byte order
  while (position != end && IsJSONSpace(*position)) {
    ++position;
    std::uint64_t units = 0;
    while (end - position >= 4 &&
           (std::memcpy(&units, position, sizeof units), units == kFourSpaces)) {
      position += 4;
    }
  }
  return position;
}

// The scanner every rule runs on: the text's units. It skips nothing by itself; the rules
// place a WhitespaceParser before every token instead, which saves Spirit's skipper the
// checks it makes inside every primitive.
typedef spirit::scanner<const char16_t*> Scanner;

// The whitespace before a token: every unit for which iswspace is true.
struct WhitespaceParser : spirit::parser<WhitespaceParser> {
  typedef WhitespaceParser self_t;

  template <typename ScannerT>
  typename spirit::parser_result<self_t, ScannerT>::type parse(const ScannerT& scan) const {
    scan.first = SkipJSONSpace(scan.first, scan.last);
    return scan.empty_match();
  }
};

// Code units that may stand unescaped in a string token: a run of one or more units other
// than the quote and the backslash, matched in one step.
struct UnescapedRunParser : spirit::parser<UnescapedRunParser> {
  typedef UnescapedRunParser self_t;

  template <typename ScannerT>
  typename spirit::parser_result<self_t, ScannerT>::type parse(const ScannerT& scan) const {
    typename ScannerT::iterator_t position = scan.first;
    while (position != scan.last && *position != u'"' && *position != u'\\') ++position;
    if (position == scan.first) return scan.no_match();
    const std::size_t length = static_cast<std::size_t>(position - scan.first);
    typename ScannerT::iterator_t begin = scan.first;
    scan.first = position;
    return scan.create_match(length, spirit::nil_t(), begin, position);
  }
};

// The unit after a backslash in the two-character escapes.
struct EscapeLetterParser : spirit::char_parser<EscapeLetterParser> {
  typedef EscapeLetterParser self_t;
  bool test(char16_t unit) const {
    switch (unit) {
      case u'"':
      case u'\\':
      case u'/':
      case u'b':
      case u'f':
      case u'n':
      case u'r':
      case u't':
        return true;
      default:
        return false;
    }
  }
};

struct HexDigitParser : spirit::char_parser<HexDigitParser> {
  typedef HexDigitParser self_t;
  bool test(char16_t unit) const {
    return IsDecimalDigit(unit) || (unit >= u'a' && unit <= u'f') || (unit >= u'A' && unit <= u'F');
  }
};

// Decimal integers read as Spirit's uint_parser<T> and int_parser<T> read them: a sign only
// when T is signed, one or more digits (leading zeros allowed), and no match at all when the
// value does not fit T. The digit test is the plain '0'..'9' range: the classifying functions
// of <cctype> are undefined for most UTF-16 units.
template <typename T>
struct DecimalParser : spirit::parser<DecimalParser<T>> {
  typedef DecimalParser<T> self_t;
  template <typename ScannerT>
  struct result {
    typedef typename spirit::match_result<ScannerT, T>::type type;
  };

  template <typename ScannerT>
  typename spirit::parser_result<self_t, ScannerT>::type parse(const ScannerT& scan) const {
    typename ScannerT::iterator_t position = scan.first;
    bool negative = false;
    if constexpr (std::is_signed<T>::value) {
      if (position != scan.last && (*position == u'-' || *position == u'+')) {
        negative = *position == u'-';
        ++position;
      }
    }
    const typename ScannerT::iterator_t digits = position;
    T value = 0;
    for (; position != scan.last && IsDecimalDigit(*position); ++position) {
      const T digit = static_cast<T>(*position - u'0');
      bool fits = false;
      if constexpr (std::is_signed<T>::value) {
        fits = negative ? AccumulateNegative(value, digit) : AccumulatePositive(value, digit);
      } else {
        fits = AccumulatePositive(value, digit);
      }
      if (!fits) return scan.no_match();
    }
    if (position == digits) return scan.no_match();
    const typename ScannerT::iterator_t begin = scan.first;
    scan.first = position;
    return scan.create_match(static_cast<std::size_t>(position - begin), value, begin, position);
  }

 private:
  static bool AccumulatePositive(T& value, T digit) {
    if (value > std::numeric_limits<T>::max() / 10) return false;
    value *= 10;
    if (value > std::numeric_limits<T>::max() - digit) return false;
    value += digit;
    return true;
  }
  static bool AccumulateNegative(T& value, T digit) {
    if (value < std::numeric_limits<T>::min() / 10) return false;
    value *= 10;
    if (value < std::numeric_limits<T>::min() + digit) return false;
    value -= digit;
    return true;
  }
};

// A real literal as Spirit's strict_real_p accepts it: an optional sign, digits, and a point
// or an exponent or both, with digits on at least one side of the point (5. and .5 match).
// There is no inf or nan spelling. strict_real_p reads each run of digits as a double; a
// literal with a run that alone exceeds the largest double does not match here, and fails
// its text as it does there. Unlike strict_real_p, which multiplies by powers of ten, the
// value is the correctly rounded double, so that every double written in its shortest form
// reads back unchanged; beyond the range of double it is an infinity or a zero of the
// literal's sign.
struct StrictRealParser : spirit::parser<StrictRealParser> {
  typedef StrictRealParser self_t;
  // Exponents are exact up to here; beyond it every literal with a non-zero digit is out of
  // the range of double anyway.
  static constexpr long long kExponentCap = 1000000000;
  template <typename ScannerT>
  struct result {
    typedef typename spirit::match_result<ScannerT, double>::type type;
  };

  template <typename ScannerT>
  typename spirit::parser_result<self_t, ScannerT>::type parse(const ScannerT& scan) const {
    typedef typename ScannerT::iterator_t Iterator;
    const Iterator begin = scan.first;
    const Iterator end = scan.last;
    Iterator position = begin;
    bool negative = false;
    if (position != end && (*position == u'-' || *position == u'+')) {
      negative = *position == u'-';
      ++position;
    }
    const Iterator integerBegin = position;
    while (position != end && IsDecimalDigit(*position)) ++position;
    const Iterator integerEnd = position;
    const bool hasInteger = integerEnd != integerBegin;
    if (hasInteger && DigitsExceedDouble(integerBegin, integerEnd)) return scan.no_match();

    bool hasPoint = false;
    Iterator fractionBegin = position;
    if (position != end && *position == u'.') {
      hasPoint = true;
      fractionBegin = ++position;
      while (position != end && IsDecimalDigit(*position)) ++position;
      if (position == fractionBegin && !hasInteger) return scan.no_match();
      if (DigitsExceedDouble(fractionBegin, position)) return scan.no_match();
    } else if (!hasInteger) {
      return scan.no_match();
    }
    const Iterator fractionEnd = position;

    long long exponent = 0;
    if (position != end && (*position == u'e' || *position == u'E')) {
      ++position;
      bool negativeExponent = false;
      if (position != end && (*position == u'-' || *position == u'+')) {
        negativeExponent = *position == u'-';
        ++position;
      }
      const Iterator exponentDigits = position;
      for (; position != end && IsDecimalDigit(*position); ++position) {
        if (exponent < kExponentCap) exponent = exponent * 10 + (*position - u'0');
      }
      if (position == exponentDigits || DigitsExceedDouble(exponentDigits, position)) {
        return scan.no_match();
      }
      if (negativeExponent) exponent = -exponent;
    } else if (!hasPoint) {
      return scan.no_match();
    }

    const double value = Convert(begin, position, negative, integerBegin, integerEnd, fractionBegin,
                                 fractionEnd, exponent);
    scan.first = position;
    return scan.create_match(static_cast<std::size_t>(position - begin), value, begin, position);
  }

 private:
  // True when the digits, read as one integer, exceed the largest double; only runs longer
  // than the largest double's 309 digits are looked at closely.
  template <typename Iterator>
  static bool DigitsExceedDouble(Iterator begin, Iterator end) {
    while (begin != end && *begin == u'0') ++begin;
    const std::ptrdiff_t length = end - begin;
    if (length < std::numeric_limits<double>::max_exponent10 + 1) return false;
    if (length > std::numeric_limits<double>::max_exponent10 + 1) return true;
    std::string digits(begin, end);
    double value = 0;
    return std::from_chars(digits.data(), digits.data() + digits.size(), value).ec ==
           std::errc::result_out_of_range;
  }

  template <typename Iterator>
  static double Convert(Iterator begin, Iterator end, bool negative, Iterator integerBegin,
                        Iterator integerEnd, Iterator fractionBegin, Iterator fractionEnd,
                        long long exponent) {
    if (*begin == u'+') ++begin;  // from_chars takes no plus sign
    const std::size_t length = static_cast<std::size_t>(end - begin);
    char shortText[64];
    std::string longText;
    char* text = shortText;
    if (length > sizeof shortText) {
      longText.resize(length);
      text = &longText[0];
    }
    std::copy(begin, end, text);  // the literal is ASCII
    double value = 0;
    if (std::from_chars(text, text + length, value).ec != std::errc::result_out_of_range) {
      return value;
    }
    // Beyond the range of double: the decimal exponent of the leading digit tells overflow
    // from underflow.
    while (integerBegin != integerEnd && *integerBegin == u'0') ++integerBegin;
    long long leadingExponent = exponent;
    if (integerBegin != integerEnd) {
      leadingExponent += integerEnd - integerBegin - 1;
    } else {
      while (fractionBegin != fractionEnd && *fractionBegin == u'0') {
        ++fractionBegin;
        --leadingExponent;
      }
      --leadingExponent;
    }
    const double magnitude = leadingExponent > 0 ? HUGE_VAL : 0.0;
    return negative ? -magnitude : magnitude;
  }
};

// Nodes that held entries of the value stack and nothing else, kept for the next entry of
// their kind: with them a member costs no allocation besides its map node. A node is kept
// only while its one reference is the one handed in, and at most kCapacity of them.
//
// Owns: the nodes it keeps. Threads: one, like the grammar that holds it.
template <typename ValueT>
class SpareNodes {
 public:
  static constexpr std::size_t kCapacity = 64;

  SpareNodes() = default;
  SpareNodes(const SpareNodes&) = delete;
  SpareNodes& operator=(const SpareNodes&) = delete;

  // A kept node, holding a ValueT in a moved-from state; an empty handle when there is none.
  Variant Take() { return mCount == 0 ? Variant() : std::move(mNodes[--mCount]); }

  // Takes over `node`, which holds a ValueT, when no one else refers to it and there is room.
  void Keep(Variant& node) {
    if (mCount < kCapacity && node.use_count() == 1) mNodes[mCount++] = std::move(node);
  }

 private:
  Variant mNodes[kCapacity];
  std::size_t mCount = 0;
};

// The grammar of one message's text: a single JSON object, with whitespace before every
// token. Semantic actions build the tree on the value stack of the ParseState bound to the
// grammar; the object left on the stack is the result.
//
// Owns: the marker nodes it pushes at "{" and "[", and spare nodes of the value stack.
// Threads: one grammar object, and the rules defined from it, per thread; Bind sets the state
//   of the call that is running.
template <typename StringT>
class grammar : public spirit::grammar<grammar<StringT>> {
 public:
  // Markers pushed when a container opens; its end pops entries down to the marker.
  struct object_delimiter {};
  struct array_delimiter {};

  // A member on the value stack, from its pair until its object is closed.
  typedef std::pair<StringT, Variant> MemberEntry;

  // The marker handles point to the grammar's own nodes without owning them, so that
  // pushing and popping them counts no references.
  grammar()
      : mObjectDelimiter(object_delimiter()),
        mArrayDelimiter(array_delimiter()),
        mObjectMarker(Variant(), &mObjectDelimiter),
        mArrayMarker(Variant(), &mArrayDelimiter) {}

  grammar(const grammar&) = delete;
  grammar& operator=(const grammar&) = delete;

  // The state that the actions work on, until the next Bind; nullptr detaches.
  void Bind(ParseState* state) { mState = state; }

  struct begin_object {
    explicit begin_object(const grammar& self) : mSelf(self) {}
    template <typename CharT>
    void operator()(CharT) const {
      mSelf.Open(mSelf.mObjectMarker);
    }
    const grammar& mSelf;
  };

  // Pops the entries down to the marker and inserts each member into a new object, the
  // topmost first, so that of two members with one key the later in the text wins.
  struct end_object {
    explicit end_object(const grammar& self) : mSelf(self) {}
    template <typename CharT>
    BOOST_NOINLINE void operator()(CharT) const {
      ParseState& state = mSelf.State();
      Variant node = boost::make_shared<boost::any>(Object());
      Object& object = *boost::unsafe_any_cast<Object>(node.get());
      while (!state.mStack.empty()) {
        Variant entry = std::move(state.mStack.back());
        state.mStack.pop_back();
        if (entry == mSelf.mObjectMarker) break;
        if (entry->type() != typeid(MemberEntry)) continue;
        MemberEntry& member = *boost::unsafe_any_cast<MemberEntry>(entry.get());
        // Text written in key order arrives here from the last key down.
        const std::size_t members = object.size();
        object.try_emplace(object.begin(), std::move(member.first), std::move(member.second));
        if (object.size() == members) member = MemberEntry();  // an earlier duplicate
        mSelf.mSpareMembers.Keep(entry);
      }
      state.mStack.push_back(std::move(node));
      --state.mDepth;
    }
    const grammar& mSelf;
  };

  struct begin_array {
    explicit begin_array(const grammar& self) : mSelf(self) {}
    template <typename CharT>
    void operator()(CharT) const {
      mSelf.Open(mSelf.mArrayMarker);
    }
    const grammar& mSelf;
  };

  struct end_array {
    explicit end_array(const grammar& self) : mSelf(self) {}
    template <typename CharT>
    BOOST_NOINLINE void operator()(CharT) const {
      ParseState& state = mSelf.State();
      const typename ValueStack::iterator marker = mSelf.FindMarker(mSelf.mArrayMarker);
      const typename ValueStack::iterator elements =
          marker == state.mStack.end() ? state.mStack.begin() : std::next(marker);
      // A deque allocates even when empty, and moving one allocates again: the node's own
      // array, copied from an empty one, takes the elements. They are appended one by one:
      // inserting a range into an empty deque takes the front-insertion path, which
      // allocates a second block.
      Variant node = boost::make_shared<boost::any>(EmptyArray());
      Array& array = *boost::unsafe_any_cast<Array>(node.get());
      for (typename ValueStack::iterator element = elements; element != state.mStack.end();
           ++element) {
        array.push_back(std::move(*element));
      }
      mSelf.Close(marker == state.mStack.end() ? state.mStack.begin() : marker, std::move(node));
    }
    const grammar& mSelf;
  };

  // Replaces the key below the value with the member entry. The entry's node is a spare one
  // or else the key's own node, which only the stack holds.
  struct create_pair {
    explicit create_pair(const grammar& self) : mSelf(self) {}
    template <typename IteratorT>
    BOOST_NOINLINE void operator()(IteratorT, IteratorT) const {
      ValueStack& stack = mSelf.State().mStack;
      if (stack.size() < 2) return;
      Variant value = std::move(stack.back());
      stack.pop_back();
      Variant& keyEntry = stack.back();
      StringT* key = boost::any_cast<StringT>(keyEntry.get());
      Variant member = mSelf.mSpareMembers.Take();
      if (member) {
        MemberEntry& entry = *boost::unsafe_any_cast<MemberEntry>(member.get());
        if (key != nullptr) {
          entry.first = std::move(*key);
          mSelf.mSpareStrings.Keep(keyEntry);
        } else {
          entry.first.clear();
        }
        entry.second = std::move(value);
        keyEntry = std::move(member);
      } else if (key != nullptr && keyEntry.use_count() == 1) {
        *keyEntry = MemberEntry(std::move(*key), std::move(value));
      } else {
        StringT text = key != nullptr ? std::move(*key) : StringT();
        keyEntry = boost::make_shared<boost::any>(MemberEntry(std::move(text), std::move(value)));
      }
    }
    const grammar& mSelf;
  };

  struct push_string {
    explicit push_string(const grammar& self) : mSelf(self) {}
    template <typename IteratorT>
    BOOST_NOINLINE void operator()(IteratorT first, IteratorT last) const {
      Variant node = mSelf.mSpareStrings.Take();
      if (node) {
        Unescape(std::next(first), std::prev(last), *boost::unsafe_any_cast<StringT>(node.get()));
      } else {
        StringT text;
        Unescape(std::next(first), std::prev(last), text);
        node = boost::make_shared<boost::any>(std::move(text));
      }
      mSelf.State().mStack.push_back(std::move(node));
    }
    const grammar& mSelf;
  };

  struct push_double {
    explicit push_double(const grammar& self) : mSelf(self) {}
    void operator()(double value) const { mSelf.Push(value); }
    const grammar& mSelf;
  };

  struct push_uint {
    explicit push_uint(const grammar& self) : mSelf(self) {}
    void operator()(std::uint64_t value) const { mSelf.Push(value); }
    const grammar& mSelf;
  };

  struct push_int {
    explicit push_int(const grammar& self) : mSelf(self) {}
    void operator()(std::int64_t value) const { mSelf.Push(value); }
    const grammar& mSelf;
  };

  struct push_boolean {
    explicit push_boolean(const grammar& self) : mSelf(self) {}
    template <typename IteratorT>
    void operator()(IteratorT first, IteratorT) const {
      mSelf.Push(*first == u't');
    }
    const grammar& mSelf;
  };

  struct push_null {
    explicit push_null(const grammar& self) : mSelf(self) {}
    template <typename IteratorT>
    void operator()(IteratorT, IteratorT) const {
      mSelf.State().mStack.push_back(boost::make_shared<boost::any>());
    }
    const grammar& mSelf;
  };

  // Fails the object or array just opened when it lies deeper than kMaxNestingDepth. Such a
  // container fails its whole text, as no alternative can take its place.
  struct WithinNestingLimit {
    explicit WithinNestingLimit(const grammar& self) : mSelf(self) {}
    bool operator()() const {
      ParseState& state = mSelf.State();
      if (state.mDepth <= kMaxNestingDepth) return true;
      state.mTooDeep = true;
      return false;
    }
    const grammar& mSelf;
  };

  template <typename ScannerT>
  struct definition {
    explicit definition(const grammar& self) {
      using spirit::ch_p;
      using spirit::eps_p;
      using spirit::str_p;

      // Whitespace may stand before every token. It is consumed after "{", "[", "," and a
      // key and around every value, so that every alternative, optional part and repetition
      // starts at a token.
      const WhitespaceParser whitespace;

      mObject = ch_p(u'{')[begin_object(self)] >> eps_p(WithinNestingLimit(self)) >> whitespace >>
                !(mMember >> *(ch_p(u',') >> whitespace >> mMember)) >>
                ch_p(u'}')[end_object(self)];
      mArray = ch_p(u'[')[begin_array(self)] >> eps_p(WithinNestingLimit(self)) >> whitespace >>
               !(mValue >> *(ch_p(u',') >> mValue)) >> ch_p(u']')[end_array(self)];
      mMember = (mString >> whitespace >> ch_p(u':') >> mValue)[create_pair(self)];
      mValue =
          whitespace >> (mString | mNumber | mObject | mArray | mBoolean | mNull) >> whitespace;
      mString = (ch_p(u'"') >>
                 *(UnescapedRunParser() |
                   ch_p(u'\\') >>
                       (EscapeLetterParser() | ch_p(u'u') >> HexDigitParser() >> HexDigitParser() >>
                                                   HexDigitParser() >> HexDigitParser())) >>
                 ch_p(u'"'))[push_string(self)];
      mNumber = StrictRealParser()[push_double(self)] |
                DecimalParser<std::uint64_t>()[push_uint(self)] |
                DecimalParser<std::int64_t>()[push_int(self)];
      mBoolean = (str_p("true") | str_p("false"))[push_boolean(self)];
      mNull = str_p("null")[push_null(self)];
    }

    const spirit::rule<ScannerT>& start() const { return mObject; }

    spirit::rule<ScannerT> mObject;
    spirit::rule<ScannerT> mArray;
    spirit::rule<ScannerT> mMember;
    spirit::rule<ScannerT> mValue;
    spirit::rule<ScannerT> mString;
    spirit::rule<ScannerT> mNumber;
    spirit::rule<ScannerT> mBoolean;
    spirit::rule<ScannerT> mNull;
  };

 private:
  ParseState& State() const { return *mState; }

  void Open(const Variant& marker) const {
    ParseState& state = State();
    state.mStack.push_back(marker);
    ++state.mDepth;
  }

  // The topmost entry that is `marker`, or the stack's end when there is none.
  typename ValueStack::iterator FindMarker(const Variant& marker) const {
    ValueStack& stack = State().mStack;
    for (typename ValueStack::iterator entry = stack.end(); entry != stack.begin();) {
      --entry;
      if (*entry == marker) return entry;
    }
    return stack.end();
  }

  // Pops the entries from `first` up and pushes the finished container.
  void Close(typename ValueStack::iterator first, Variant node) const {
    ParseState& state = State();
    state.mStack.erase(first, state.mStack.end());
    state.mStack.push_back(std::move(node));
    --state.mDepth;
  }

  template <typename ValueT>
  void Push(ValueT&& value) const {
    State().mStack.push_back(boost::make_shared<boost::any>(std::forward<ValueT>(value)));
  }

  static const Array& EmptyArray() {
    static const Array sEmpty;
    return sEmpty;
  }

  // Sets `text` to the content of a string token without its quotes, each escape replaced
  // by its unit; runs without escapes are copied whole. Escaped surrogates are copied one
  // by one, as any other escaped unit.
  template <typename IteratorT>
  static void Unescape(IteratorT begin, IteratorT end, StringT& text) {
    IteratorT backslash = std::find(begin, end, u'\\');
    if (backslash == end) {
      text.assign(begin, end);
      return;
    }
    text.clear();
    text.reserve(static_cast<std::size_t>(end - begin));
    IteratorT run = begin;
    while (backslash != end) {
      text.append(run, backslash);
      IteratorT position = std::next(backslash);
      const char16_t letter = *position++;
      switch (letter) {
        case u'b':
          text.push_back(u'\b');
          break;
        case u'f':
          text.push_back(u'\f');
          break;
        case u'n':
          text.push_back(u'\n');
          break;
        case u'r':
          text.push_back(u'\r');
          break;
        case u't':
          text.push_back(u'\t');
          break;
        case u'u': {
          unsigned unit = 0;
          for (int digit = 0; digit < 4; ++digit) unit = unit * 16 + HexDigitValue(*position++);
          text.push_back(static_cast<char16_t>(unit));
          break;
        }
        default:  // quote, backslash, slash
          text.push_back(letter);
          break;
      }
      run = position;
      backslash = std::find(run, end, u'\\');
    }
    text.append(run, end);
  }

  ParseState* mState = nullptr;  // the running call's, owned by that call
  boost::any mObjectDelimiter;
  boost::any mArrayDelimiter;
  const Variant mObjectMarker;  // refers to mObjectDelimiter
  const Variant mArrayMarker;   // refers to mArrayDelimiter
  mutable SpareNodes<StringT> mSpareStrings;
  mutable SpareNodes<MemberEntry> mSpareMembers;
};

}  // namespace json
}  // namespace quillmarshal
