#include "JSONReader.h"

#include <quillmarshal/NodeBudget.h>

#include <quillcore/Serialization.h>
#include <quillcore/Trace.h>
#include <quillcore/WString.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/barrier.hpp>
#include <boost/thread/thread.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <future>
#include <mutex>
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

// Trees that other threads free, while their reader reads on and after it has ended, stay
// whole until they are freed: a reader thread carves its nodes from memory of its own, which
// goes with the last node carved from it.
TEST(JSONReaderConcurrencyTest, TreesOutliveTheThreadThatReadThem) {
  WString text = u"{\"values\":[";
  for (int index = 0; index < 300; ++index) {
    if (index > 0) text += u",";
    text += u"[" + quillcore::NumberToString(index) + u",\"a string value\",{\"k\":true},null,2.5]";
  }
  text += u"]}";
  const std::string expected = Written(text);

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Variant> handedOver;  // guarded by mutex; an empty handle ends it
  std::vector<Variant> kept;       // every second tree, written after the reader ended
  boost::thread freer([&] {
    for (int tree = 0;; ++tree) {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return !handedOver.empty(); });
      Variant next = std::move(handedOver.front());
      handedOver.pop_front();
      lock.unlock();
      if (!next) return;
      if (tree % 2 == 0) kept.push_back(std::move(next));
    }  // the other trees are freed here, while the reader reads on
  });
  boost::thread reader([&] {
    for (int round = 0; round <= kRounds; ++round) {
      Variant tree = round < kRounds ? ParseJSON(text.cbegin(), text.cend()) : Variant();
      const std::lock_guard<std::mutex> lock(mutex);
      handedOver.push_back(std::move(tree));
      changed.notify_one();
    }
  });
  reader.join();
  freer.join();
  ASSERT_EQ(kept.size(), static_cast<std::size_t>(kRounds / 2));
  for (const Variant& tree : kept)
    EXPECT_EQ(quillcore::UTF16to8(quillcore::GetJSONString(tree)), expected);
}

bool SameBudget(const JSONNodeBudget& left, const JSONNodeBudget& right) {
  return left.mNodesPerByte == right.mNodesPerByte && left.mAllowance == right.mAllowance &&
         left.mMaximum == right.mMaximum;
}

// Threads that read while another sets the budget see each budget whole, never parts of two,
// and every thread's reads follow a budget set before them.
TEST(JSONReaderConcurrencyTest, BudgetsSetWhileThreadsReadAreSeenWhole) {
  const JSONNodeBudget saved = GetJSONNodeBudget();
  quillcore::SetTraceChannel(quillcore::kWarningChannel, false);
  JSONNodeBudget first;  // lets {"a":1} through
  first.mNodesPerByte = 0.5;
  first.mAllowance = 1;
  first.mMaximum = 100;
  JSONNodeBudget second;  // does not
  second.mNodesPerByte = 0;
  second.mAllowance = 2;
  second.mMaximum = 200;
  SetJSONNodeBudget(first);
  const WString text = u"{\"a\":1}";
  std::atomic<bool> setting{true};
  std::atomic<int> torn{0};
  boost::barrier start(kThreads + 1);
  std::vector<boost::thread> readers;
  readers.reserve(kThreads);
  for (int index = 0; index < kThreads; ++index) {
    readers.emplace_back([&] {
      start.wait();
      while (setting.load()) {
        const JSONNodeBudget budget = GetJSONNodeBudget();
        if (!SameBudget(budget, first) && !SameBudget(budget, second)) ++torn;
        ParseJSON(text.cbegin(), text.cend());
      }
    });
  }
  start.wait();
  for (int round = 0; round < 2000; ++round) SetJSONNodeBudget(round % 2 == 0 ? second : first);
  SetJSONNodeBudget(second);
  std::promise<bool> rejected;
  boost::thread after([&] { rejected.set_value(ParseJSON(text.cbegin(), text.cend())->empty()); });
  EXPECT_TRUE(rejected.get_future().get());
  after.join();
  setting = false;
  for (boost::thread& reader : readers) reader.join();
  quillcore::SetTraceChannel(quillcore::kWarningChannel, true);
  SetJSONNodeBudget(saved);
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace quillmarshal
