#include "JSONReader.h"

#include <quillcore/Serialization.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/barrier.hpp>
#include <boost/thread/thread.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <string>
#include <vector>

namespace quillmarshal {
namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 200;

// Texts that reach every action, the whitespace and number paths and some failures.
const char16_t* const kTexts[] = {
    u"{\"id\":12345,\"method\":\"add\",\"params\":[1,2.5,\"text with \\\"quotes\\\"\","
    u"{\"k\":[true,false,null]}]}",
    u" {\n  \"b\" : [ -1 , +2 , 3e2 , .5 ] ,\n  \"a\" : { \"x\" : \"\\u00e9\\n\" } ,\n"
    u"  \"a\" : { } \n} ",
    u"{\"nested\":[[[[{\"deep\":[[[]]]}]]]],\"max\":18446744073709551615,"
    u"\"min\":-9223372036854775808}",
    u"{\"a\":1,}",
    u"{\"s\":\"\\q\"}",
    u"[]",
};

std::string Written(const WString& text) {
  const Variant tree = ParseJSON(text.cbegin(), text.cend());
  if (!tree) return "(empty handle)";
  if (tree->empty()) return "(rejected)";
  return quillcore::UTF16to8(quillcore::GetJSONString(tree));
}

// What the threads share: the texts, what one thread read from them first, and for each
// thread its count of readings that differed and its end.
struct SharedRun {
  std::vector<WString> mTexts;
  std::vector<std::string> mExpected;
  boost::barrier mStart{kThreads};
  std::vector<int> mMismatches = std::vector<int>(kThreads, 0);
  std::vector<std::promise<void>> mDone = std::vector<std::promise<void>>(kThreads);
};

TEST(JSONReaderConcurrencyTest, ThreadsParsingAtOnceReadTheSameTrees) {
  const boost::shared_ptr<SharedRun> run = boost::make_shared<SharedRun>();
  for (const char16_t* text : kTexts) {
    run->mTexts.emplace_back(text);
    run->mExpected.push_back(Written(run->mTexts.back()));
  }

  // Each thread builds its rules on its first parse, all at the same moment.
  std::vector<std::future<void>> done;
  std::vector<boost::thread> threads;
  for (int index = 0; index < kThreads; ++index) {
    done.push_back(run->mDone[index].get_future());
    threads.emplace_back([run, index] {
      run->mStart.wait();
      for (int round = 0; round < kRounds; ++round) {
        for (std::size_t text = 0; text < run->mTexts.size(); ++text) {
          if (Written(run->mTexts[text]) != run->mExpected[text]) ++run->mMismatches[index];
        }
      }
      run->mDone[index].set_value();
    });
  }
  const std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool allFinished = true;
  for (int index = 0; index < kThreads; ++index) {
    if (done[index].wait_until(deadline) == std::future_status::ready) {
      threads[index].join();
    } else {
      threads[index].detach();
      allFinished = false;
    }
  }
  ASSERT_TRUE(allFinished) << "parsing threads did not finish within 120 s";
  EXPECT_EQ(run->mMismatches, std::vector<int>(kThreads, 0));
  EXPECT_EQ(run->mExpected[0],
            "{\"id\":12345,\"method\":\"add\",\"params\":[1,2.5,\"text with \\\"quotes\\\"\","
            "{\"k\":[true,false,null]}]}");
}

}  // namespace
}  // namespace quillmarshal
