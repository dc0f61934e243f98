#pragma once

// The JSON grammar behind ParseJSON and the state of one call. In the library only
// JSONReader.cpp includes this header and its parts (ValueStack.h, SpareNodes.h,
// JSONTokenParsers.h and JSONNumberParsers.h), so that Spirit Classic is compiled once.

#include "JSONNumberParsers.h"
#include "JSONReader.h"
#include "JSONTokenParsers.h"
#include "SpareNodes.h"
#include "ValueStack.h"

#include <quillmarshal/ValueTree.h>

#include <boost/any.hpp>
#include <boost/config.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <typeinfo>
#include <utility>

namespace quillmarshal {
namespace json {

// What one call of ParseJSON owns while the grammar runs over its text.
struct ParseState {
  StackStorage mStorage;  // before mStack, which returns its blocks to it
  ValueStack mStack{StackAllocator<Variant>(mStorage)};
  int mDepth = 0;              // objects and arrays opened and not yet closed
  bool mTooDeep = false;       // a container was opened past kMaxNestingDepth
  std::size_t mNodes = 0;      // nodes of the tree so far, keys included
  std::size_t mNodeLimit = 0;  // the text's node budget
};

// Thrown by the actions at the first node past the state's mNodeLimit, so that the parse stops
// there; the call that runs the grammar catches it.
struct NodeBudgetPassed {};

// The grammar of one message's text: a single JSON object, with whitespace before every
// token. Semantic actions build the tree on the value stack of the ParseState bound to the
// grammar; the object left on the stack is the result.
//
// Every action that adds a node (a container at its opening, a string, key or not, a number,
// a literal) counts it first and throws NodeBudgetPassed past the budget.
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

  // Tops the spare nodes up for the next call (SpareNodes::Refill); called once at the end of
  // every call. Raises: std::bad_alloc.
  void RefillSpares() {
    mSpareStrings.Refill();
    mSpareMembers.Refill();
  }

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
        // An earlier duplicate: swapped out, so that the kept node holds no text.
        if (object.size() == members) MemberEntry().swap(member);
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
      mSelf.CountNode();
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
      mSelf.CountNode();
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

  void CountNode() const {
    ParseState& state = State();
    if (++state.mNodes > state.mNodeLimit) throw NodeBudgetPassed();
  }

  void Open(const Variant& marker) const {
    CountNode();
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
  void Close(const typename ValueStack::iterator& first, Variant node) const {
    ParseState& state = State();
    state.mStack.erase(first, state.mStack.end());
    state.mStack.push_back(std::move(node));
    --state.mDepth;
  }

  template <typename ValueT>
  void Push(ValueT&& value) const {
    CountNode();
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
