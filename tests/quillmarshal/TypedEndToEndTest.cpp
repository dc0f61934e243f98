/*
 * Runs typed calls, deferred replies, subscriptions, notifications and pushes between a real
 * client and server over an in-process network, with real threads and real time. A fixture
 * registers the handlers, starts the server and connects the client. Handlers and callbacks run on
 * other threads and log to a shared event record, on which the test's thread waits before it looks
 * at results. Handlers that answer later first store their Reply or Stream under a mutex and then
 * log, so the logged event tells the test that the stored answer can be used. To show that
 * something did not happen, a test first makes a round trip that flushes what was sent before.
 */
#include "support/Deadline.h"
#include "support/Events.h"

#include <quillmarshal/CallOptions.h>
#include <quillmarshal/MessageRegistrar.h>
#include <quillmarshal/RPCClient.h>
#include <quillmarshal/RPCError.h>
#include <quillmarshal/RPCServer.h>
#include <quillmarshal/TypedClient.h>
#include <quillmarshal/TypedServer.h>

#include <quilltransport/Network.h>
#include <quilltransport/Session.h>

#include <quillcore/WString.h>

#include <boost/shared_ptr.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace typedendtoendtest {

// A nested type for the conversions, with an integer, a text and a list that may be absent
// altogether.
struct Box {
  std::uint32_t size = 0;
  std::string label;
  std::optional<std::vector<std::int32_t>> marks;
};

// Stands in Box's own namespace, where GoogleTest's EXPECT_EQ finds it by argument-dependent
// lookup. An absent list and an empty one are not equal.
inline bool operator==(const Box& a, const Box& b) {
  return a.size == b.size && a.label == b.label && a.marks == b.marks;
}

}  // namespace typedendtoendtest

// Describes Box to the typed layer by its members, and so has to come before the calls and
// handlers below that convert one.
QUILLMARSHAL_STRUCT(typedendtoendtest::Box, size, label, marks)

namespace quillmarshal {
namespace {

using quilltest::Events;
using quilltest::kDeadline;
using typedendtoendtest::Box;

// What a call that failed reports, as one text: "CODE MESSAGE", and " | ORIGINAL REQUEST"
// without its "id" when the answer carried one.
std::string Described(const RPCError& error) {
  // For a request {"id":5,"method":"fail","params":[]} the part up to the first comma is cut and
  // the brace put back, which gives {"method":"fail","params":[]}. The expected texts then do not
  // depend on which id a call was given. A request that does not begin with an id is added
  // unchanged.
  std::string text = std::to_string(error.GetCode()) + " " + error.GetMessage();
  const std::string& request = error.GetOriginalRequest();
  if (!request.empty()) {
    const std::string::size_type afterID = request.find(',');
    text += " | " + (request.rfind("{\"id\":", 0) == 0 && afterID != std::string::npos
                         ? "{" + request.substr(afterID + 1)
                         : request);
  }
  return text;
}

// The failure that ends `future`, as Described writes it. Read through a shared_future, which
// keeps the stored error until the reading is done: what rethrowing it leaves to the
// exception's own reference count is invisible to ThreadSanitizer.
template <typename R>
std::string FailureOf(std::future<R> future) {
  const std::shared_future<R> shared = future.share();
  // The wait is bounded, so a lost answer shows up as the text "no answer" and not as a test that
  // hangs.
  if (shared.wait_for(kDeadline) != std::future_status::ready) return "no answer";
  try {
    shared.get();
  } catch (const RPCError& error) {
    return Described(error);
  }
  return "no error";
}

// A typed server and a typed client in one process, joined by the memory: transport. The
// methods and handlers are registered before the server starts and unregistered after the
// network has stopped, so that no handler runs then. Callbacks and handlers record what they
// see in mEvents; the answers that outlive their call (mLater, mLaterVoid, mWatch) wait for the
// test's thread.
class TypedEndToEndTest : public ::testing::Test {
 protected:
  // The order matters: handlers, then the server with its session listener, then the client.
  // Connecting last means that the listener is in place when the session starts.
  TypedEndToEndTest() {
    Method("add", [](std::int64_t a, std::int64_t b) { return a + b; });
    // Takes the box by value, so it can change its own copy and return it; the suffix is a second
    // parameter of the call.
    Method("grow", [](Box box, const std::string& suffix) {
      box.size *= 2;
      box.label += suffix;
      return box;
    });
    Method("nothing", [] {});
    // The result type has to be written out: a lambda that only throws would be deduced to return
    // void.
    Method("refuse", [](std::int32_t code) -> int { throw RPCError(code, "refused: \"no\""); });
    Method("fail", [] { throw std::runtime_error("disk full"); });
    // The Reply comes first and is not one of the caller's parameters; the client sends the key
    // alone.
    Method("later", [this](Reply<std::string> reply, const std::string& key) {
      Hold(mLater, reply, "later", key);
    });
    Method("laterVoid", [this](Reply<void> reply) { Hold(mLaterVoid, reply, "laterVoid", ""); });
    // Sends boxes of size 1 to n, each labelled with as many x's, and then fails, so a subscriber
    // hears an error last even when all items arrived. For n = 3 the labels are "x", "xx" and
    // "xxx"; for n = 0 there is only the failure.
    Method("count", [](Stream<Box> boxes, std::uint32_t n) {
      for (std::uint32_t i = 1; i <= n; ++i) boxes.Send(Box{i, std::string(i, 'x'), {}});
      boxes.Fail(7, "done \"now\"");
    });
    Method("watch", [this](Stream<int> items) { Hold(mWatch, items, "watch", ""); });
    Notification("note", [this](const Box& box) { mEvents.Add("note", box.label); });
    Push("tick", [this](std::uint32_t n, const std::string& text) {
      mEvents.Add("tick", std::to_string(n) + " " + text);
    });

    mNetwork = quilltransport::Network::Create();
    mServer = std::make_unique<RPCServer>(mNetwork->Listen("memory:typed"),
                                          quillcore::AsciiToUTF16("typed-server"));
    // The session is stored before the event is logged, so whoever has waited for "session" finds
    // mServerSession set. The inner block releases the mutex before the event is added.
    mServer->SetSessionStartListener([this](boost::shared_ptr<quilltransport::Session> session) {
      {
        const std::lock_guard<std::mutex> lock(mMutex);
        mServerSession = session;
      }
      mEvents.Add("session");
      return true;
    });
    mClient = std::make_unique<RPCClient>(mNetwork->Connect("memory:typed"),
                                          quillcore::AsciiToUTF16("typed-client"));
  }

  // The registry outlives the fixture, and several handlers hold a pointer to it, so each name has
  // to be taken out before the next test registers the same ones.
  ~TypedEndToEndTest() override {
    mClient.reset();
    mServer.reset();
    mNetwork.reset();
    for (const std::string& name : mNames) MessageRegistrar::Instance()->UnRegister(name.c_str());
  }

  // This and the two helpers below note each name they register; a handler registered directly
  // would be missed by the destructor.
  template <typename F>
  void Method(const char* name, F callable) {
    RegisterMethod(name, std::move(callable));
    mNames.push_back(name);
  }

  template <typename F>
  void Notification(const char* name, F callable) {
    RegisterNotification(name, std::move(callable));
    mNames.push_back(name);
  }

  template <typename F>
  void Push(const char* name, F callable) {
    OnPush(name, std::move(callable));
    mNames.push_back(name);
  }

  // Keeps `answer` for the test's thread, then records the call as `key`.
  template <typename T>
  void Hold(std::optional<T>& slot, const T& answer, const std::string& key,
            const std::string& value) {
    {
      // The slot is filled before the event is logged, and a later call replaces what an earlier
      // one left. Tests therefore wait for the event's count to reach the call they mean before
      // they read the slot.
      const std::lock_guard<std::mutex> lock(mMutex);
      slot.emplace(answer);
    }
    mEvents.Add(key, value);
  }

  // Returns a copy, so the mutex is free again before the test sends through it. The slot must
  // have been filled: dereferencing an empty optional is undefined, so wait for the handler's
  // event first.
  template <typename T>
  T Held(const std::optional<T>& slot) {
    const std::lock_guard<std::mutex> lock(mMutex);
    return *slot;
  }

  // A round trip after everything sent before it on the session: the answers to what the
  // client and the server sent earlier have been delivered once it returns.
  void Sync() { EXPECT_EQ(CallSync<std::int64_t>(*mClient, "add", kDeadline, 0, 0), 0); }

  // Pushes {"method": method, "params": params} to the client.
  template <typename... A>
  bool PushToClient(const std::string& method, const A&... params) {
    // Until the server has seen the session there is nobody to push to; false is returned if the
    // event does not come in time.
    if (!mEvents.WaitForCount("session", 1)) return false;
    boost::shared_ptr<quilltransport::Session> session;
    {
      const std::lock_guard<std::mutex> lock(mMutex);
      session = mServerSession;
    }
    // The tuple becomes the params array, so its elements may differ in type. PushToClient("tick",
    // 1u, std::string("one")) sends {"method":"tick","params":[1,"one"]}.
    const Variant message = ToTree(std::map<std::string, Variant>{
        {"method", ToTree(method)}, {"params", ToTree(std::make_tuple(params...))}});
    return mServer->GetPusher(session)->SendPushNotification(message);
  }

  Events mEvents;
  // Filled by the constructor and read by the destructor, both on the test's thread, so it needs
  // no lock.
  std::vector<std::string> mNames;

  std::mutex mMutex;
  std::optional<Reply<std::string>> mLater;                   // guarded by mMutex
  std::optional<Reply<void>> mLaterVoid;                      // guarded by mMutex
  std::optional<Stream<int>> mWatch;                          // guarded by mMutex
  boost::shared_ptr<quilltransport::Session> mServerSession;  // guarded by mMutex

  boost::shared_ptr<quilltransport::Network> mNetwork;
  std::unique_ptr<RPCServer> mServer;
  std::unique_ptr<RPCClient> mClient;
};

TEST_F(TypedEndToEndTest, ResultsArriveConverted) {
  EXPECT_EQ(CallSync<std::int64_t>(*mClient, "add", kDeadline, 2, -5), -3);

  // The size doubles from 3 to 6 and "a" becomes "ab"; the marks, one of them negative, have to
  // come back as they were.
  const Box grown = CallSync<Box>(*mClient, "grow", kDeadline, Box{3, "a", {{1, -2}}}, "b");
  EXPECT_EQ(grown, (Box{6, "ab", {{1, -2}}}));

  // Text outside ASCII has to survive both directions, and an absent list has to stay absent.
  EXPECT_EQ(CallFuture<Box>(*mClient, "grow", Box{1, "é", {}}, "\u263A").get(),
            (Box{2, "é\u263A", {}}));

  // A void call passes no value to its callback, so the promise only marks that it ran. Waiting
  // here also keeps the promise alive for the callback, which refers to it.
  std::promise<void> nothing;
  Call<void>(
      *mClient, "nothing", [&nothing] { nothing.set_value(); },
      [](const RPCError& error) { ADD_FAILURE() << Described(error); });
  EXPECT_EQ(nothing.get_future().wait_for(kDeadline), std::future_status::ready);
}

// Failures come from both ends. The server reports the handler's own RPCError by its code and
// message alone, while the failures it finds itself also carry the request. A result of the wrong
// type is found by the client, which adds no request.
TEST_F(TypedEndToEndTest, EveryFailureReachesTheCallerAsAnRPCError) {
  // All sent at once, each answered in turn.
  struct {
    const char* mName;
    std::future<std::int64_t> mCall;
    const char* mFailure;
  } cases[] = {
      {"RPCErrorOfTheHandler", CallFuture<std::int64_t>(*mClient, "refuse", 42),
       R"(42 refused: "no")"},
      {"OtherException", CallFuture<std::int64_t>(*mClient, "fail"),
       R"(-10000 Got std::exception 'disk full' | {"method":"fail","params":[]})"},
      {"ParamsThatDoNotConvert", CallFuture<std::int64_t>(*mClient, "add", "two", 3),
       "-10004 Invalid params: params[0]: expected an integer, got a string | "
       R"({"method":"add","params":["two",3]})"},
      {"ResultThatDoesNotConvert", CallFuture<std::int64_t>(*mClient, "grow", Box{}, ""),
       "-10004 result: expected an integer, got an object"},
      {"WrongParameterCount", CallFuture<std::int64_t>(*mClient, "add", 1),
       R"(-10003 Expected 2 parameters, got 1 | {"method":"add","params":[1]})"},
      {"UnknownMethod", CallFuture<std::int64_t>(*mClient, "absent"),
       R"(-10002 Unknown request | {"method":"absent","params":[]})"},
      {"StreamingMethodRefusesARequest", CallFuture<std::int64_t>(*mClient, "count", 1),
       "-10002 Handler exists but answers exchanges only. | "
       R"({"method":"count","params":[1]})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.mName);
    // FailureOf takes the future over, and a future gives its result once, so each case can be
    // read a single time.
    EXPECT_EQ(FailureOf(std::move(c.mCall)), c.mFailure);
  }
}

TEST_F(TypedEndToEndTest, DeferredRepliesAnswerAfterTheHandlerReturned) {
  std::future<std::string> later = CallFuture<std::string>(*mClient, "later", "k");
  std::future<void> laterVoid = CallFuture<void>(*mClient, "laterVoid");
  ASSERT_TRUE(mEvents.WaitForCount("later", 1));
  ASSERT_TRUE(mEvents.WaitForCount("laterVoid", 1));
  // An answer sent when the handlers returned would have arrived by the end of this round trip, so
  // the two futures below are still open because nothing was sent, not because it was slow.
  Sync();
  EXPECT_EQ(later.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(laterVoid.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // The reply is sent from the test's thread, long after the handler returned. The logged key is
  // "k", which makes the answer "value of k".
  Held(mLater).Send("value of " + mEvents.Values("later")[0]);
  Held(mLaterVoid).Send();
  EXPECT_EQ(later.get(), "value of k");
  laterVoid.get();

  // A failure through the Reply, from this thread too.
  std::future<std::string> refused = CallFuture<std::string>(*mClient, "later", "x");
  // The count includes the first "later", so 2 means that the slot now holds the reply to this
  // call.
  ASSERT_TRUE(mEvents.WaitForCount("later", 2));
  Held(mLater).Fail(9, "no \"x\"");
  EXPECT_EQ(FailureOf(std::move(refused)), R"(9 no "x")");
}

TEST_F(TypedEndToEndTest, UnansweredCallsEndWhenWaitingStopsOrTheConnectionEnds) {
  try {
    // The handler keeps the reply and nobody answers it, so only the deadline can end the call.
    CallSync<std::string>(*mClient, "later", std::chrono::milliseconds(1), "gone");
    ADD_FAILURE() << "CallSync returned";
  } catch (const RPCError& error) {
    EXPECT_EQ(Described(error), "-10005 RPC deadline exceeded");
  }

  std::future<std::string> pending = CallFuture<std::string>(*mClient, "later", "never");
  // Counts the call that timed out as well. Waiting for the second makes sure that the server
  // holds this request when the connection goes, so it ends as an unanswered call.
  ASSERT_TRUE(mEvents.WaitForCount("later", 2));
  mClient->GetSession()->Disconnect();
  EXPECT_EQ(FailureOf(std::move(pending)), "-10001 RPC connection terminated");
}

TEST_F(TypedEndToEndTest, StreamsAnswerASubscriptionUntilItCompletes) {
  // The callbacks capture this reference and so depend on the event record alone, not on the whole
  // fixture.
  Events& events = mEvents;
  Subscription counting = Subscribe<Box>(
      *mClient, "count", 3u, [&events](const Box& box) { events.Add("box", box.label); },
      [&events](const RPCError& error) { events.Add("box-error", Described(error)); });
  EXPECT_NE(counting.GetXID(), 0);
  // The failure is the last thing the handler sends, so once it has arrived all the boxes before
  // it have too.
  ASSERT_TRUE(mEvents.WaitForCount("box-error", 1));
  EXPECT_EQ(mEvents.Values("box"), (std::vector<std::string>{"x", "xx", "xxx"}));
  EXPECT_EQ(mEvents.Values("box-error"), std::vector<std::string>{R"(7 done "now")"});

  // A stream kept by the server answers after its handler returned, until the client
  // completes the subscription.
  Subscription watching = Subscribe<int>(
      *mClient, "watch", [&events](int item) { events.Add("item", std::to_string(item)); },
      [&events](const RPCError& error) { events.Add("item-error", Described(error)); });
  ASSERT_TRUE(mEvents.WaitForCount("watch", 1));
  const Stream<int> items = Held(mWatch);
  // Both ends know the exchange by the same xid.
  EXPECT_EQ(items.GetXID(), watching.GetXID());
  EXPECT_TRUE(items.Send(1));
  EXPECT_TRUE(items.Send(2));
  ASSERT_TRUE(mEvents.WaitForCount("item", 2));
  EXPECT_EQ(mEvents.Values("item"), (std::vector<std::string>{"1", "2"}));

  watching.Complete();
  // The result is left unchecked, because the server may or may not have handled the completion
  // yet; either way the client must not hear the item.
  items.Send(3);
  // Gives item 3 the time to arrive if it were going to, so that the counts below mean something.
  Sync();
  EXPECT_EQ(mEvents.Count("item"), 2u);
  EXPECT_EQ(mEvents.Count("item-error"), 0u);
}

// The ends of calls across the network: their callbacks come on the network's threads.
TEST_F(TypedEndToEndTest, CallsEndByDeadlineCancellationOrTheServersEnd) {
  Events& events = mEvents;
  Call<std::string>(
      *mClient, CallOptions{std::chrono::milliseconds(1)}, "later", "k",
      [&events](const std::string& value) { events.Add("later-result", value); },
      [&events](const RPCError& error) { events.Add("later-error", Described(error)); });
  // The Reply is in its slot only once the handler has run, which may be after the 1 ms has
  // passed. That does no harm: OnCancelled calls back at once on a reply that is cancelled
  // already.
  ASSERT_TRUE(mEvents.WaitForCount("later", 1));
  Held(mLater).OnCancelled([&events] { events.Add("later-cancelled"); });
  ASSERT_TRUE(mEvents.WaitForCount("later-error", 1));
  // Client and server each end the call by their own timer, in either order, so both events are
  // waited for.
  ASSERT_TRUE(mEvents.WaitForCount("later-cancelled", 1));
  EXPECT_EQ(mEvents.Values("later-error"),
            std::vector<std::string>{"-10005 RPC deadline exceeded"});

  Subscription watching = Subscribe<int>(
      *mClient, "watch", [&events](int item) { events.Add("item", std::to_string(item)); },
      [&events](const RPCError& error) { events.Add("item-error", Described(error)); },
      [&events] { events.Add("end"); });
  ASSERT_TRUE(mEvents.WaitForCount("watch", 1));
  const Stream<int> ended = Held(mWatch);
  ended.OnCancelled([&events] { events.Add("cancelled"); });
  EXPECT_TRUE(ended.Send(1));
  EXPECT_TRUE(ended.End());
  ASSERT_TRUE(mEvents.WaitForCount("end", 1));

  Subscription cancelled = Subscribe<int>(
      *mClient, "watch", [&events](int item) { events.Add("item", std::to_string(item)); },
      [&events](const RPCError& error) { events.Add("item-error", Described(error)); });
  // The second "watch" replaces the first in mWatch, so the count has to reach 2 before Held
  // returns the new stream.
  ASSERT_TRUE(mEvents.WaitForCount("watch", 2));
  Held(mWatch).OnCancelled([&events] { events.Add("cancelled"); });
  EXPECT_TRUE(mClient->CancelRequestEx(cancelled.GetXID()));
  ASSERT_TRUE(mEvents.WaitForCount("cancelled", 1));
  // Flushes whatever the two subscriptions could still send before the counts are taken.
  Sync();
  EXPECT_EQ(mEvents.Values("item"), std::vector<std::string>{"1"});
  EXPECT_EQ(mEvents.Values("item-error"), std::vector<std::string>{"-10006 Request cancelled"});
  EXPECT_EQ(mEvents.Count("end"), 1u);
  EXPECT_EQ(mEvents.Count("cancelled"), 1u);  // the stream that ended is not cancelled
  EXPECT_EQ(mEvents.Count("later-result"), 0u);
}

// The subscriber asks for strings and the server sends a Box. The bad item goes to the error
// callback without ending the subscription, so the server's own failure still arrives after it.
TEST_F(TypedEndToEndTest, ItemsThatDoNotConvertReachOnError) {
  Events& events = mEvents;
  Subscription counting = Subscribe<std::string>(
      *mClient, "count", 1u, [&events](const std::string& item) { events.Add("item", item); },
      [&events](const RPCError& error) { events.Add("error", Described(error)); });
  ASSERT_TRUE(mEvents.WaitForCount("error", 2));
  EXPECT_EQ(mEvents.Values("error"),
            (std::vector<std::string>{"-10004 result: expected a string, got an object",
                                      R"(7 done "now")"}));
  EXPECT_EQ(mEvents.Count("item"), 0u);
}

TEST_F(TypedEndToEndTest, NotificationsAndPushesReachTheirTypedHandlers) {
  Notify(*mClient, "note", Box{1, "first", {}});
  // Sent between two good ones: the values below show that it neither reaches the handler nor
  // stops the notification after it.
  Notify(*mClient, "note", "not a box");  // dropped by the server
  Notify(*mClient, "note", Box{2, "second", {}});
  ASSERT_TRUE(mEvents.WaitForCount("note", 2));
  // A wrongly accepted notification would have been logged by now, so the comparison below covers
  // the dropped one too.
  Sync();
  EXPECT_EQ(mEvents.Values("note"), (std::vector<std::string>{"first", "second"}));

  ASSERT_TRUE(PushToClient("tick", 1u, std::string("one")));
  // The parameters are in the wrong order for the handler, so neither converts.
  ASSERT_TRUE(PushToClient("tick", std::string("two"), 2u));  // dropped by the client
  ASSERT_TRUE(PushToClient("tick", 3u, std::string("three")));
  ASSERT_TRUE(mEvents.WaitForCount("tick", 2));
  Sync();
  EXPECT_EQ(mEvents.Values("tick"), (std::vector<std::string>{"1 one", "3 three"}));
}

}  // namespace
}  // namespace quillmarshal
