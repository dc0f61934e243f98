#include "JSONReader.h"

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
  if (sCounting) ++sAllocations;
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

// A thread that parses texts of many shapes, as a server does, frees in every call what the
// call allocates once its spare nodes have settled: nothing it keeps between calls grows or
// shrinks. (A fuzzer that compares the two counts for each input runs its leak checks on
// every input only then.)
TEST(JSONReaderAllocationTest, SettledCallsFreeWhatTheyAllocate) {
  if (!QUILL_TEST_COUNTS_ALLOCATIONS) GTEST_SKIP() << "the sanitizer owns operator new";
  const struct {
    const char* mName;
    WString mText;
  } kTexts[] = {
      // String values go into the tree with the spare nodes they took.
      {"StringValues", u"{\"method\":\"echo\",\"params\":[\"a\",\"b\",\"c\",\"d\"],\"id\":1}"},
      // Members of nested objects keep their keys' nodes until the outer object closes.
      {"NestedMembers", u"{\"a\":{\"b\":{\"c\":{\"d\":1,\"e\":2}}},\"f\":{\"g\":{\"h\":3}}}"},
      // The earlier of two members with one long key is dropped with its key's text.
      {"LongDuplicateKey",
       u"{\"a key longer than a short string\":\"x\","
       u"\"a key longer than a short string\":\"y\"}"},
      // A malformed text drops the entries on its stack.
      {"Malformed", u"{\"a\":{\"b\":\"c\",\"d\":[\"e\","},
      {"NoObject", u"[\"not\",\"an\",\"object\"]"},
      {"Empty", u""},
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

}  // namespace
}  // namespace quillmarshal
