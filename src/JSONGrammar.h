#pragma once

// The JSON grammar behind ParseJSON and the state of one call. In the library only
// JSONReader.cpp includes this header and its parts (JSONTokenParsers.h,
// JSONNumberParsers.h and NodePool.h), so that Spirit Classic is compiled once.

#include "JSONNumberParsers.h"
#include "JSONReader.h"
#include "JSONTokenParsers.h"
#include "NodePool.h"

#include <quillmarshal/ValueTree.h>

#include <boost/any.hpp>
#include <boost/config.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace quillmarshal {
namespace json {

// What one call of ParseJSON owns while the grammar runs over its text.
struct ParseState {
  Variant mResult;             // the top-level object, once it is closed
  int mDepth = 0;              // objects and arrays opened and not yet closed
  bool mTooDeep = false;       // a container was opened past kMaxNestingDepth
  std::size_t mNodes = 0;      // nodes of the tree so far, keys included
  std::size_t mNodeLimit = 0;  // the text's node budget
};

// Thrown by the actions at the first node past the state's mNodeLimit, so that the parse stops
// there; the call that runs the grammar catches it.
struct NodeBudgetPassed {};

// The grammar of one message's text: a single JSON object, with whitespace before every
// token. Semantic actions build the tree in place: each object and array gets its node when
// it opens, and every value goes into the innermost open container as soon as it is read,
// an object's member with its key once the member is complete. The top-level object, closed,
// is the result in the ParseState bound to the grammar.
//
// Every action that adds a node (a container at its opening, a string, key or not, a number,
// a literal) counts it first and throws NodeBudgetPassed past the budget.
//
// Owns: the open containers of the running call, with an object's pending key and value.
// Threads: one grammar object, and the rules defined from it, per thread; Bind sets the state
//   of the call that is running.
template <typename StringT>
class grammar : public spirit::grammar<grammar<StringT>> {
 public:
  // Room for the open containers of most texts, kept from call to call.
  static constexpr std::size_t kReservedDepth = 32;

  grammar() { mOpen.reserve(kReservedDepth); }

  grammar(const grammar&) = delete;
  grammar& operator=(const grammar&) = delete;

  // The state that the actions work on, until the next Bind; nullptr detaches and frees what
  // a call that stopped early left open.
  void Bind(ParseState* state) {
    mState = state;
    if (state == nullptr) mOpen.clear();
  }

  struct begin_object {
    explicit begin_object(const grammar& self) : mSelf(self) {}
    template <typename CharT>
    void operator()(CharT) const {
      mSelf.CountNode();
      Variant node = MakeNode(Object());
      Object* object = boost::unsafe_any_cast<Object>(node.get());
      mSelf.Open(std::move(node), object, nullptr);
    }
    const grammar& mSelf;
  };

  struct end_object {
    explicit end_object(const grammar& self) : mSelf(self) {}
    template <typename CharT>
    void operator()(CharT) const {
      mSelf.Close();
    }
    const grammar& mSelf;
  };

  // A deque allocates its first block and map even when empty, and moving one allocates
  // again: the node's array is copied from an empty one.
  struct begin_array {
    explicit begin_array(const grammar& self) : mSelf(self) {}
    template <typename CharT>
    void operator()(CharT) const {
      mSelf.CountNode();
      Variant node = MakeNode(EmptyArray());
      Array* array = boost::unsafe_any_cast<Array>(node.get());
      mSelf.Open(std::move(node), nullptr, array);
    }
    const grammar& mSelf;
  };

  struct end_array {
    explicit end_array(const grammar& self) : mSelf(self) {}
    template <typename CharT>
    void operator()(CharT) const {
      mSelf.Close();
    }
    const grammar& mSelf;
  };

  // Puts the member just read into its object: text written in key order goes in at the
  // end without a search, and of two members with one key the later in the text wins.
  struct create_pair {
    explicit create_pair(const grammar& self) : mSelf(self) {}
    template <typename IteratorT>
    BOOST_NOINLINE void operator()(IteratorT, IteratorT) const {
      if (mSelf.mOpen.empty()) return;
      OpenContainer& open = mSelf.mOpen.back();
      if (open.mObject == nullptr || !open.mHasKey) return;
      Object& object = *open.mObject;
      const std::size_t members = object.size();
      const Object::iterator member =
          object.try_emplace(object.end(), std::move(open.mKey), std::move(open.mValue));
      if (object.size() == members) member->second = std::move(open.mValue);
      open.mKey.clear();
      open.mValue.reset();
      open.mHasKey = false;
    }
    const grammar& mSelf;
  };

  // A key goes straight into the open object's pending key; it becomes no node of its own.
  struct push_string {
    explicit push_string(const grammar& self) : mSelf(self) {}
    template <typename IteratorT>
    BOOST_NOINLINE void operator()(IteratorT first, IteratorT last) const {
      mSelf.CountNode();
      if (!mSelf.mOpen.empty()) {
        OpenContainer& open = mSelf.mOpen.back();
        if (open.mObject != nullptr && !open.mHasKey) {
          Unescape(std::next(first), std::prev(last), open.mKey);
          open.mHasKey = true;
          return;
        }
      }
      Variant node = MakeNode(StringT());
      Unescape(std::next(first), std::prev(last), *boost::unsafe_any_cast<StringT>(node.get()));
      mSelf.Add(std::move(node));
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
      mSelf.Add(MakeNode());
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
  // An object or array from its opening to its end. Once a text fails, Spirit gives up on
  // it: no alternative starts with a token that the failed one started with, so that what
  // the actions did before the failure is only freed, never read.
  struct OpenContainer {
    OpenContainer(Variant node, Object* object, Array* array)
        : mNode(std::move(node)), mObject(object), mArray(array) {}

    Variant mNode;
    Object* mObject;       // the node's object, or nullptr for an array
    Array* mArray;         // the node's array, or nullptr for an object
    StringT mKey;          // an object's member being read: its key,
    Variant mValue;        // and its value once read
    bool mHasKey = false;  // mKey holds the member's key
  };

  ParseState& State() const { return *mState; }

  void CountNode() const {
    ParseState& state = State();
    if (++state.mNodes > state.mNodeLimit) throw NodeBudgetPassed();
  }

  void Open(Variant node, Object* object, Array* array) const {
    mOpen.emplace_back(std::move(node), object, array);
    ++State().mDepth;
  }

  // Ends the innermost open container, which goes into the one around it.
  void Close() const {
    if (mOpen.empty()) return;
    Variant node = std::move(mOpen.back().mNode);
    mOpen.pop_back();
    --State().mDepth;
    Add(std::move(node));
  }

  // A value just read: an element of the open array, the value of the open object's member,
  // or the result when nothing is open.
  void Add(Variant node) const {
    if (mOpen.empty()) {
      State().mResult = std::move(node);
      return;
    }
    OpenContainer& open = mOpen.back();
    if (open.mArray != nullptr) {
      open.mArray->push_back(std::move(node));
    } else {
      open.mValue = std::move(node);
    }
  }

  template <typename ValueT>
  void Push(ValueT&& value) const {
    CountNode();
    Add(MakeNode(std::forward<ValueT>(value)));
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

  ParseState* mState = nullptr;              // the running call's, owned by that call
  mutable std::vector<OpenContainer> mOpen;  // the innermost last
};
}  // namespace json
}  // namespace quillmarshal
