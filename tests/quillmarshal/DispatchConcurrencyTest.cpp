/*
 * Drives request, exchange and notification dispatch from four threads at once over one shared
 * session and checks that their handlers overlap in time. The three handlers share one meeting
 * point, which counts arrivals under a mutex and lets a thread through once four have arrived or
 * the deadline passes. Two threads hit the same request handler, so overlap within one handler is
 * covered as well as overlap between kinds.
 */
#include "DispatchMessage.h"
#include "support/Deadline.h"
#include "support/DispatchFixture.h"
#include "support/ValueTrees.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmarshal {
namespace {

using quilltest::Int;
using quilltest::Obj;
using quilltest::Params;
using quilltest::Text;

class DispatchConcurrencyTest : public quilltest::DispatchFixture {};

// Every handler call waits until all of them are inside their handlers at once, which only
// happens when no lock of the library is held around a handler.
TEST_F(DispatchConcurrencyTest, HandlersOfOneMethodRunConcurrently) {
  constexpr int kThreads = 4;
  std::mutex mutex;
  std::condition_variable arrived;
  int inside = 0;
  std::atomic<int> metAll{0};
  const auto meet = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    ++inside;
    arrived.notify_all();
    // The count only grows, so a thread that wakes late still sees 4. If handlers ran one after
    // another, the first three would time out at 1, 2 and 3 and the fourth would pass at once,
    // leaving metAll at 1: a failed check, not a hang.
    if (arrived.wait_for(lock, quilltest::kDeadline, [&] { return inside == kThreads; })) {
      ++metAll;
    }
  };
  auto request = Register("m", false, 0);
  request->mOnRequest = [&](Responder& responder, Array&) {
    meet();
    responder.SendSimpleOK();
  };
  auto exchange = Register("x", false, 0);
  exchange->mOnExchange = [&](boost::shared_ptr<Pusher> pusher, std::int64_t xid, Array&) {
    meet();
    pusher->SendResponseExGeneral(xid, Int(1));
  };
  auto notification = Register("n", true, 0);
  notification->mOnNotification = [&](Array&) { meet(); };
  auto pusher = boost::make_shared<Pusher>(mSession, mOwnerName, mOwnerID);

  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    DispatchRequest(mSession, mOwnerName, mOwnerID, u"{}",
                    Obj({{"id", Int(1)}, {"method", Text(u"m")}, {"params", Params(0)}}));
  });
  threads.emplace_back([&] {
    DispatchRequest(mSession, mOwnerName, mOwnerID, u"{}",
                    Obj({{"id", Int(2)}, {"method", Text(u"m")}, {"params", Params(0)}}));
  });
  threads.emplace_back([&] {
    DispatchExchange(mSession, pusher, mOwnerName, mOwnerID, u"{}",
                     Obj({{"xid", Int(3)}, {"method", Text(u"x")}, {"params", Params(0)}}));
  });
  threads.emplace_back([&] {
    DispatchNotification(mSession, mOwnerName, mOwnerID, u"{}",
                         Obj({{"method", Text(u"n")}, {"params", Params(0)}}));
  });
  // The lambdas capture locals by reference, so the threads must end before the counters are read
  // and the locals go away.
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(metAll, kThreads);
  // Two request answers and one exchange answer; the notification sends nothing.
  EXPECT_EQ(mSession->SentCount(), 3u);
}

}  // namespace
}  // namespace quillmarshal
