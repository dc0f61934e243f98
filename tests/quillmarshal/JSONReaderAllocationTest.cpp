#include "JSONReader.h"

#include <quillmarshal/NodeBudget.h>

#include <quillcore/Serialization.h>
#include <quillcore/Trace.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

// ThreadSanitizer's runtime defines the global operator new itself (statically, with clang), so
// a program built with it cannot count allocations by replacing it.
#if defined(__SANITIZE_THREAD__)
#define QUILL_TEST_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUILL_TEST_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef QUILL_TEST_COUNTS_ALLOCATIONS
#define QUILL_TEST_COUNTS_ALLOCATIONS 1
#endif

// Allocations and frees made through the global operator new and delete on this thread, while
// counting is on.
namespace {

thread_local bool sCounting = false;
thread_local std::size_t sAllocations = 0;
thread_local std::size_t sFrees = 0;
thread_local std::size_t sFailAt = 0;  // while counting, the allocation that fails; 0: none

#if QUILL_TEST_COUNTS_ALLOCATIONS
void Release(void* block) noexcept {
  if (block != nullptr && sCounting) ++sFrees;
  std::free(block);
}

#endif

}  // namespace

#if QUILL_TEST_COUNTS_ALLOCATIONS
void* operator new(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  if (sCounting && ++sAllocations == sFailAt) {
    std::free(block);
    throw std::bad_alloc();
  }
  return block;
}

void operator delete(void* block) noexcept { Release(block); }

void operator delete(void* block, std::size_t) noexcept { Release(block); }
#endif

namespace quillmarshal {
namespace {

struct Counts {
  std::size_t mAllocations;
  std::size_t mFrees;
};

// The allocations and frees of one call of ParseJSON, the tree it returns included.
Counts CountParse(const WString& text) {
  sAllocations = 0;
  sFrees = 0;
  sCounting = true;
  {
    const Variant tree = ParseJSON(text.cbegin(), text.cend());
  }
  sCounting = false;
  return Counts{sAllocations, sFrees};
}

WString ManyNodes() {
  WString text = u"{\"a\":[";
  for (int index = 0; index < 500; ++index)
    text += index == 0 ? u"[1.5,\"b\",null]" : u",[1.5,\"b\",null]";
  return text + u"]}";
}

// A thread that parses texts of many shapes, as a server does, frees in every call what the
// call allocates once the room it keeps for open containers has settled: nothing it keeps
// between calls grows or shrinks. (A fuzzer that compares the two counts for each input runs its
// leak checks on every input only then.)
TEST(JSONReaderAllocationTest, SettledCallsFreeWhatTheyAllocate) {
  if (!QUILL_TEST_COUNTS_ALLOCATIONS) GTEST_SKIP() << "the sanitizer owns operator new";
  const struct {
    const char* mName;
    WString mText;
  } kTexts[] = {
      // String values become nodes of the tree, keys do not.
      {"StringValues", u"{\"method\":\"echo\",\"params\":[\"a\",\"b\",\"c\",\"d\"],\"id\":1}"},
      // Members wait in their open objects until their values are read.
      {"NestedMembers", u"{\"a\":{\"b\":{\"c\":{\"d\":1,\"e\":2}}},\"f\":{\"g\":{\"h\":3}}}"},
      // The earlier of two members with one long key is dropped with its key's text.
      {"LongDuplicateKey",
       u"{\"a key longer than a short string\":\"x\","
       u"\"a key longer than a short string\":\"y\"}"},
      // A malformed text frees what it left open, a long key waiting for its value included.
      {"Malformed", u"{\"a\":{\"b\":\"c\",\"d\":[\"e\","},
      {"PendingKey", u"{\"a\":{\"a key longer than a short string\":"},
      // Deeper than the room kept for open containers at first.
      {"Deep", u"{\"a\":" + WString(40, u'[') + WString(40, u']') + u"}"},
      {"NoObject", u"[\"not\",\"an\",\"object\"]"},
      {"Empty", u""},
      // Nodes carved from the thread's memory for them: more than one block of it a call.
      {"ManyNodes", ManyNodes()},
  };
  for (int round = 0; round < 100; ++round) {
    for (const auto& text : kTexts) CountParse(text.mText);
  }
  for (const auto& text : kTexts) {
    SCOPED_TRACE(text.mName);
    const Counts counts = CountParse(text.mText);
    EXPECT_EQ(counts.mAllocations, counts.mFrees);
  }
}

// Failing any one allocation of a call makes the call raise std::bad_alloc to its caller, and
// the thread reads the next text as before: nothing in the reader swallows it or is left
// broken by it. (A call's count of allocations varies by one as it starts a new block of node
// memory or not: failing the first allocation after its last one lets the call succeed.)
TEST(JSONReaderAllocationTest, OutOfMemoryEscapesToTheCaller) {
  if (!QUILL_TEST_COUNTS_ALLOCATIONS) GTEST_SKIP() << "the sanitizer owns operator new";
  const WString text =
      u"{\"method\":\"echo\",\"params\":[\"a key longer than a short string\",1,-2,2.5,"
      u"true,null,[],{\"k\":[[\"v\"]]}],\"id\":1}";
  const WString expected = quillcore::GetJSONString(ParseJSON(text.cbegin(), text.cend()));
  for (std::size_t failAt = 1;; ++failAt) {
    SCOPED_TRACE(failAt);
    sAllocations = 0;
    sFailAt = failAt;
    sCounting = true;
    Variant tree;
    bool raised = false;
    try {
      tree = ParseJSON(text.cbegin(), text.cend());
    } catch (const std::bad_alloc&) {
      raised = true;
    }
    sCounting = false;
    sFailAt = 0;
    if (!raised) {
      EXPECT_LT(sAllocations, failAt);  // no allocation failed
      EXPECT_GT(failAt, 10u);
      EXPECT_EQ(quillcore::GetJSONString(tree), expected);
      break;
    }
    EXPECT_EQ(quillcore::GetJSONString(ParseJSON(text.cbegin(), text.cend())), expected);
  }
}

// A text past its node budget is read no further than the first node too many: its
// allocations follow the budget, not the text.
TEST(JSONReaderAllocationTest, ReadingStopsAtTheFirstNodePastTheBudget) {
  if (!QUILL_TEST_COUNTS_ALLOCATIONS) GTEST_SKIP() << "the sanitizer owns operator new";
  WString text = u"{\"a\":[[]";
  for (int index = 1; index < 100000; ++index) text += u",[]";
  text += u"]}";
  const JSONNodeBudget saved = GetJSONNodeBudget();
  JSONNodeBudget budget;
  budget.mNodesPerByte = 0;
  budget.mAllowance = 13;  // the object, its key, the outer array and ten of the inner ones
  budget.mMaximum = 13;
  SetJSONNodeBudget(budget);
  quillcore::SetTraceChannel(quillcore::kWarningChannel, false);
  CountParse(text);  // settles the spare nodes for the shape
  const Counts counts = CountParse(text);
  quillcore::SetTraceChannel(quillcore::kWarningChannel, true);
  SetJSONNodeBudget(saved);
  EXPECT_LT(counts.mAllocations, 100u);
  EXPECT_EQ(counts.mAllocations, counts.mFrees);
  EXPECT_GT(CountParse(text).mAllocations, 100000u);  // read in full within the default budget
}

}  // namespace
}  // namespace quillmarshal
