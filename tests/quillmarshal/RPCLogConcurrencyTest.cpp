/*
 * Lets sixteen threads log to two files at once, then parses each file from its first byte to its
 * last to show that entries stay whole and in order per thread. A thread's index doubles as its
 * owner number, so the parser can read the owner from a head line and rebuild the expected entry
 * with Entry and Body. The writing loop and Entry must therefore follow the same rules.
 */
#include "RPCLog.h"

#include "support/JSON.h"
#include "support/LinePrefix.h"
#include "support/RPCLogFixture.h"
#include "support/TestTransport.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace quillmarshal {
namespace {

using quilltest::LinePrefix;
using quilltest::MatchLinePrefix;
using quilltest::RPCLogFixture;

// Even, so both files get the same number of writers.
constexpr int kThreads = 16;
constexpr int kEntriesPerThread = 200;
// Indexed by thread number modulo 2: even threads write to the Render file, odd ones to the Audio
// file.
const char16_t* const kOwnerNames[] = {u"Render", u"Audio"};

// A body that tells its writer and entry apart and is long enough to need several pages.
std::string Body(int thread, int entry) {
  // The target length is 500 + (97 * entry) % 9000, so entry 0 needs 500 bytes and entry 93 needs
  // 521, as 9021 wraps to 21. Whole units are appended, so the body may run slightly over.
  const std::string unit = "<" + std::to_string(thread) + ":" + std::to_string(entry) + ">";
  std::string body;
  while (body.size() < static_cast<std::size_t>(500 + 97 * entry % 9000)) body += unit;
  return body;
}

using quilltest::Wide;

// Entry `entry` of thread `thread` without its line prefix; -1 is its client start.
std::string Entry(unsigned thread, int entry) {
  char head[128];
  if (entry < 0) {
    std::snprintf(head, sizeof(head), "client-sess-start: %x sessid=5, spec=\"test:5\"\n\n",
                  thread);
    return head;
  }
  // Must pick the same entries as the writing loop. Message ids are entry + 1 because id 0 would
  // be logged as a notification.
  if (entry % 10 == 9) {
    std::snprintf(head, sizeof(head), "server-sess-stop: %x sessid=5, spec=\"test:5\"\n\n", thread);
    return head;
  }
  std::snprintf(head, sizeof(head), "request: %x sessid=5 msgid=%d\n", thread, entry + 1);
  return head + Body(static_cast<int>(thread), entry) + "\n\n";
}

using RPCLogConcurrencyTest = RPCLogFixture;

// Every thread starts with a client start, so the first of them enables logging while the
// others wait for it; then they write message and session entries to two files at once.
TEST_F(RPCLogConcurrencyTest, EntriesOfConcurrentThreadsNeverInterleave) {
  SetSwitches("true", nullptr);
  auto session = boost::make_shared<quilltest::TestSession>(5);
  std::atomic<int> ready(0);
  std::vector<std::thread> threads;
  std::vector<long long> threadIDs(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes only its own element of a vector that is already full size, so no lock
      // is needed; the values are read after the joins.
      threadIDs[t] = ::gettid();
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      const WString name = kOwnerNames[t % 2];
      RPCLog::LogClientSessionStart(name, t, session);
      for (int e = 0; e < kEntriesPerThread; ++e) {
        if (e % 10 == 9) {
          RPCLog::LogServerSessionStop(name, t, session);
        } else {
          RPCLog::LogRequest(name, t, session, e + 1, Wide(Body(t, e)));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (int file = 0; file < 2; ++file) {
    const std::string fileName =
        "tarnel.rpc.Host." + quillcore::UTF16to8(kOwnerNames[file]) + ".log";
    SCOPED_TRACE(fileName);
    const std::string text = ReadFile(fileName);
    std::map<unsigned, int> nextEntry;  // per writing thread
    std::size_t position = 0;
    int entries = 0;
    while (position < text.size()) {
      LinePrefix prefix;
      const std::size_t prefixLength = MatchLinePrefix(text, position, prefix);
      ASSERT_NE(prefixLength, 0u) << "no line prefix at byte " << position;
      position += prefixLength;
      // Starts out of range, so an owner that was not parsed cannot pass for a real thread. The
      // scan skips the event name without storing it, hence the expected count of 1.
      unsigned owner = kThreads;
      ASSERT_EQ(std::sscanf(text.c_str() + position, "%*[a-z-]: %x", &owner), 1);
      ASSERT_TRUE(owner < kThreads && static_cast<int>(owner % 2) == file) << "owner " << owner;
      EXPECT_EQ(prefix.mThreadID, threadIDs[owner]);
      // The first entry seen from an owner must be its client start, -1. The count is checked
      // first because operator[] would insert 0.
      const int entry = nextEntry.count(owner) == 0 ? -1 : nextEntry[owner];
      nextEntry[owner] = entry + 1;
      const std::string expected = Entry(owner, entry);
      ASSERT_EQ(text.compare(position, expected.size(), expected), 0)
          << "entry " << entry << " of thread " << owner << " is not whole at byte " << position;
      // Advancing by exactly the expected size makes stray bytes between entries fail the next
      // prefix match.
      position += expected.size();
      ++entries;
    }
    // 8 writers with 201 entries each give 1608, which also catches entries missing at the end of
    // a thread's sequence.
    EXPECT_EQ(entries, kThreads / 2 * (kEntriesPerThread + 1));
  }
}

}  // namespace
}  // namespace quillmarshal
