/*
 * Parses UTF-16 text into a value tree with a Spirit grammar that each thread builds once and
 * reuses. ParseJSON reduces its iterators to a pointer pair; ParseUnits ties a fresh ParseState to
 * the thread's grammar, runs the start rule and moves the tree out of the state. The tree is
 * handed over only if the whole text was consumed within the depth and node limits; otherwise the
 * caller gets a new node with an empty boost::any.
 */
#include "JSONReader.h"

#include "JSONGrammar.h"

#include <quillmarshal/NodeBudget.h>

#include <quilltransport/Warnings.h>

#include <boost/any.hpp>
#include <boost/make_shared.hpp>

#include <cstddef>
#include <string>
#include <utility>

namespace quillmarshal {

namespace {

typedef json::grammar<WString> Grammar;
typedef Grammar::definition<json::Scanner> Rules;

// One thread's grammar and the rules defined from it, built on the thread's first parse.
struct ThreadGrammar {
  // Must stay declared before mRules, whose initializer uses it: members are constructed in
  // declaration order.
  Grammar mGrammar;
  Rules mRules{mGrammar};
};

ThreadGrammar& CurrentThreadGrammar() {
  thread_local ThreadGrammar sThreadGrammar;
  return sThreadGrammar;
}

// Binds a call's state to the thread's grammar for the length of the call.
class StateBinding {
 public:
  StateBinding(Grammar& grammar, json::ParseState& state) : mGrammar(grammar) {
    mGrammar.Bind(&state);
  }
  // Also runs when an exception such as std::bad_alloc leaves ParseUnits, so the long-lived
  // grammar never keeps a pointer to a state that has gone off the stack.
  ~StateBinding() { mGrammar.Bind(nullptr); }

  StateBinding(const StateBinding&) = delete;
  StateBinding& operator=(const StateBinding&) = delete;

 private:
  Grammar& mGrammar;
};

void WarnNodeBudget(std::size_t textBytes, std::size_t budget) {
  quilltransport::Warn(quilltransport::WarningKind::kNodeBudget, "JSON reader",
                       "a text of " + std::to_string(textBytes) + " bytes has more than " +
                           std::to_string(budget) + " nodes, its budget");
}

Variant ParseUnits(const char16_t* begin, const char16_t* end) {
  ThreadGrammar& thread = CurrentThreadGrammar();
  json::ParseState state;
  const std::size_t textBytes = 2 * static_cast<std::size_t>(end - begin);
  state.mNodeLimit = GetJSONNodeBudget().NodesFor(textBytes);
  const StateBinding binding(thread.mGrammar, state);
  const char16_t* position = json::SkipJSONSpace(begin, end);
  // The scanner holds `position` by reference, so parsing moves it on to the end of what matched.
  const json::Scanner scan(position, end);
  bool matched = false;
  bool overBudget = false;
  try {
    matched = static_cast<bool>(thread.mRules.start().parse(scan));
  } catch (const json::NodeBudgetPassed&) {
    overBudget = true;
  }
  if (overBudget) {
    WarnNodeBudget(textBytes, state.mNodeLimit);
    return boost::make_shared<boost::any>();
  }
  position = json::SkipJSONSpace(position, end);  // the object may be followed by whitespace
  // A match may cover just a prefix: for `{} x` the rule matches, but `position` stops at the x
  // and the text is rejected.
  if (matched && !state.mTooDeep && position == end && state.mResult) {
    return std::move(state.mResult);
  }
  return boost::make_shared<boost::any>();
}

}  // namespace

// Every position type runs the one grammar over the text's contiguous units.
template <typename Iterator>
Variant ParseJSON(Iterator begin, Iterator end) {
  // An empty range has no first unit, and dereferencing its iterator below would be undefined.
  if (begin == end) return ParseUnits(nullptr, nullptr);
  const char16_t* first = &*begin;
  return ParseUnits(first, first + (end - begin));
}

// The template's body is visible only here, so a further iterator type needs a line here as well
// as its extern declaration in the header.
template Variant ParseJSON(WString::iterator begin, WString::iterator end);
template Variant ParseJSON(WString::const_iterator begin, WString::const_iterator end);
template Variant ParseJSON(const char16_t* begin, const char16_t* end);

}  // namespace quillmarshal
