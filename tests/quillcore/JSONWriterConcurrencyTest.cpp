#include "support/ValueTrees.h"

#include <quillcore/Serialization.h>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quillcore {
namespace {

using quilltest::Node;

// Threads that write at once share only the table of node kinds, which each of them may be
// the first to fill; every thread must still get its own text exactly.
TEST(JSONWriterConcurrencyTest, ThreadsWriteTheirOwnTreesAtTheSameTime) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      Array elements;
      WString expected = u"{\"n\":[";
      for (int i = 0; i < 50; ++i) {
        if (i != 0) expected += u",";
        switch ((t + i) % 5) {
          case 0:
            elements.push_back(Node(std::uint64_t(i)));
            expected += AsciiToUTF16(std::to_string(i));
            break;
          case 1:
            elements.push_back(Node(std::int64_t(-1 - i)));
            expected += u"-" + AsciiToUTF16(std::to_string(1 + i));
            break;
          case 2:
            elements.push_back(Node(0.25));
            expected += u"0.25";
            break;
          case 3:
            elements.push_back(Node(WString(u"s")));
            expected += u"\"s\"";
            break;
          default:
            elements.push_back(Node(t % 2 == 0));
            expected += t % 2 == 0 ? u"true" : u"false";
        }
      }
      expected += u"]}";
      Object members;
      members[u"n"] = Node(elements);
      const Variant tree = Node(members);
      for (int round = 0; round < 200; ++round) EXPECT_EQ(GetJSONString(tree), expected);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace quillcore
