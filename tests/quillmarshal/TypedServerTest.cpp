/*
 * Registers callables of several signatures with the message dispatch, feeds it JSON messages and
 * compares what the session sent with the exact expected text. A handler's first parameter decides
 * how it answers: with a Reply it may answer later, with a Stream it answers an exchange item by
 * item, and without either its return value is the answer. The fixture's helpers parse and
 * dispatch a message, then turn the session's record of sent messages back into text. Handlers
 * that answer later store their Reply or Stream in the test, which sends from a second thread and
 * waits for the total count before comparing.
 */
#include <quillmarshal/TypedServer.h>

#include "DispatchMessage.h"
#include "support/Deadline.h"
#include "support/DispatchFixture.h"
#include "support/JSON.h"
#include "support/TraceCapture.h"

#include <quillmarshal/ErrorCodes.h>
#include <quillmarshal/MessageRegistrar.h>
#include <quillmarshal/Pusher.h>
#include <quillmarshal/RPCError.h>

#include <quillcore/Contract.h>
#include <quillcore/Serialization.h>

#include <boost/any.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace typedservertest {

// `size` is unsigned and 32 bits wide, which lets one case give -1 and expect the range "0 to
// 4294967295" in the error.
struct Box {
  std::uint32_t size;
  std::string label;
};

}  // namespace typedservertest

// Stands outside the namespaces and so takes the qualified name. The members listed here are the
// ones read from and written to JSON, under these names; the written object has "label" before
// "size", whatever the order here.
QUILLMARSHAL_STRUCT(typedservertest::Box, size, label)

namespace quillmarshal {
namespace {

using typedservertest::Box;

// Not symmetric in its arguments, so swapped parameters would show: 2 and 5 must give -3, not 3.
std::int64_t Subtract(std::int64_t a, std::int64_t b) { return a - b; }

// A functor with state of its own, called through its non-const operator().
struct Counter {
  // The first call returns 1 and the second 2. A dispatch that called a fresh copy each time would
  // answer 1 twice.
  std::uint32_t operator()(const std::string& /*ignored*/) { return ++mCalls; }
  std::uint32_t mCalls = 0;
};

class TypedServerTest : public quilltest::DispatchFixture {
 protected:
  // The message goes in twice, as wide text and as the parsed tree; both come from the same
  // string, so they cannot disagree.
  void Request(const std::string& text) {
    DispatchRequest(mSession, mOwnerName, mOwnerID, quilltest::Wide(text), quilltest::JSON(text));
  }

  // The Pusher writes to the same session as plain requests do, so Answers reads both alike. This
  // helper keeps no reference to it: a Stream used after the return cannot count on the test to
  // hold the Pusher.
  void Exchange(const std::string& text) {
    DispatchExchange(mSession, boost::make_shared<Pusher>(mSession, mOwnerName, mOwnerID),
                     mOwnerName, mOwnerID, quilltest::Wide(text), quilltest::JSON(text));
  }

  // Takes no Pusher, since a notification has no id or xid to answer to.
  void Notify(const std::string& text) {
    DispatchNotification(mSession, mOwnerName, mOwnerID, quilltest::Wide(text),
                         quilltest::JSON(text));
  }

  // Sent message `index` as written again, without an error's "originalRequest", which the
  // library's own tests cover.
  std::string Answer(std::size_t index) {
    // Casts to a reference, so that the erase changes the tree that is written below and not a
    // copy of the error object.
    const Variant answer = quilltest::Sent(*mSession, index);
    if (quillcore::ObjectHasProperty(answer, "error")) {
      boost::any_cast<Object&>(*quillcore::GetVariantInObject(answer, "error"))
          .erase(WString(u"originalRequest"));
    }
    // Object members come out in alphabetical order ("error" before "id", "result" before "xid"),
    // and the expected texts in the tests must be spelled that way.
    return quilltest::JSONText(answer);
  }

  // Every message sent from `first` on, as Answer writes them.
  std::vector<std::string> Answers(std::size_t first = 0) {
    // Gives an empty list when nothing was sent since `first`, which is how a dropped message is
    // expected.
    std::vector<std::string> answers;
    for (std::size_t i = first; i < mSession->SentCount(); ++i) answers.push_back(Answer(i));
    return answers;
  }

  // `count` is the session's total since the start of the test, not the number of new answers.
  bool WaitForAnswers(std::size_t count) {
    return mSession->WaitForSentCount(count, quilltest::kDeadline);
  }
};

// One registration of each callable form serves the whole table, so the cases share handler state
// and their order matters: the two "count" cases expect 1, then 2.
TEST_F(TypedServerTest, RequestsAreAnsweredWithTheConvertedResultOrTheFailure) {
  std::atomic<int> boxCalls{0};
  RegisterMethod("add", [](std::int64_t a, std::int64_t b) { return a + b; });
  RegisterMethod("subtract", &Subtract);
  // The separator is added once there is text to separate: "a" is taken alone, then "+" and "b"
  // follow, giving "a+b".
  RegisterMethod("join", std::function<std::string(std::vector<std::string>, const std::string&)>(
                             [](std::vector<std::string> parts, const std::string& separator) {
                               std::string joined;
                               for (const std::string& part : parts) {
                                 joined += (joined.empty() ? "" : separator) + part;
                               }
                               return joined;
                             }));
  // Takes one parameter by value and one by rvalue reference, so the converted arguments must be
  // the handler's own to change. {3, "x"} with "y" becomes {6, "xy"}.
  RegisterMethod("grow", [&boxCalls](Box box, std::string&& suffix) {
    ++boxCalls;
    box.size *= 2;
    box.label += suffix;
    return box;
  });
  // A JSON null converts to an empty optional instead of failing as it does for a plain integer,
  // so the handler runs and returns -1.
  RegisterMethod("orDefault", [](std::optional<std::int32_t> value) { return value.value_or(-1); });
  RegisterMethod("count", Counter());
  RegisterMethod("nothing", [] {});
  // The sign of the code picks the text: 42 sends valid UTF-8, -1 a text with the byte 0xFF, which
  // UTF-8 never contains. An error text is repaired with a replacement character and keeps its
  // code, unlike a bad result (see "badResult"). The return type is spelled out because a body
  // that only throws would be deduced as void.
  RegisterMethod("refuse", [](std::int32_t code) -> int {
    throw RPCError(code, code > 0 ? "refus\xc3\xa9" : "bad \xff text");
  });
  RegisterMethod("fail", [] { throw std::runtime_error("disk full"); });
  // An int has no what(), so the answer can carry no detail and falls back to the fixed "unknown
  // exception" text.
  RegisterMethod("throwInt", [] { throw 5; });
  // The handler itself succeeds; the failure comes when its result is converted, and is still
  // answered as -10000 like an exception from the handler.
  RegisterMethod("badResult", [] { return std::string("\xff"); });

  // The names are for failure messages. The rejected params show the order of checks: the count
  // comes first (-10003), then conversion from the left (-10004), so ["1",true] reports params[0]
  // though params[1] is wrong too.
  const struct {
    const char* mName;
    const char* mRequest;
    const char* mAnswer;
  } kCases[] = {
      {"Integers", R"({"id":1,"method":"add","params":[2,-5]})", R"({"id":1,"result":-3})"},
      {"FunctionPointer", R"({"id":2,"method":"subtract","params":[2,5]})",
       R"({"id":2,"result":-3})"},
      {"StdFunction", R"({"id":3,"method":"join","params":[["a","b"],"+"]})",
       R"({"id":3,"result":"a+b"})"},
      {"StructInAndOut", R"({"id":4,"method":"grow","params":[{"size":3,"label":"x"},"y"]})",
       R"({"id":4,"result":{"label":"xy","size":6}})"},
      {"NullIsAnEmptyOptional", R"({"id":5,"method":"orDefault","params":[null]})",
       R"({"id":5,"result":-1})"},
      {"FunctorKeepsItsState", R"({"id":6,"method":"count","params":["a"]})",
       R"({"id":6,"result":1})"},
      {"FunctorKeepsItsStateAgain", R"({"id":7,"method":"count","params":["b"]})",
       R"({"id":7,"result":2})"},
      {"VoidAnswersNull", R"({"id":8,"method":"nothing","params":[]})",
       R"({"id":8,"result":null})"},
      {"ParameterCountFromTheSignature", R"({"id":9,"method":"add","params":[1]})",
       R"({"error":{"code":-10003,"message":"Expected 2 parameters, got 1"},"id":9})"},
      {"InvalidParamNamesTheParameter", R"({"id":10,"method":"add","params":[1,"2"]})",
       R"({"error":{"code":-10004,"message":"Invalid params: params[1]: expected an integer, got a string"},"id":10})"},
      {"FirstInvalidParamIsNamed", R"({"id":11,"method":"add","params":["1",true]})",
       R"({"error":{"code":-10004,"message":"Invalid params: params[0]: expected an integer, got a string"},"id":11})"},
      {"InvalidMemberNamesTheMember",
       R"({"id":12,"method":"grow","params":[{"size":-1,"label":"x"},"y"]})",
       R"({"error":{"code":-10004,"message":"Invalid params: params[0].size: expected an integer from 0 to 4294967295, got -1"},"id":12})"},
      {"RPCErrorCodeAndMessage", R"({"id":13,"method":"refuse","params":[42]})",
       R"({"error":{"code":42,"message":"refusé"},"id":13})"},
      {"RPCErrorTextNotUTF8", R"({"id":14,"method":"refuse","params":[-1]})",
       R"({"error":{"code":-1,"message":"bad � text"},"id":14})"},
      {"OtherExceptionsTakeTheDispatchPath", R"({"id":15,"method":"fail","params":[]})",
       R"({"error":{"code":-10000,"message":"Got std::exception 'disk full'"},"id":15})"},
      {"UnknownException", R"({"id":16,"method":"throwInt","params":[]})",
       R"({"error":{"code":-10000,"message":"Got unknown exception"},"id":16})"},
      {"UnconvertibleResult", R"({"id":17,"method":"badResult","params":[]})",
       R"({"error":{"code":-10000,"message":"Got std::exception 'expected UTF-8 text, got bytes that are not UTF-8'"},"id":17})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    // Taken before the dispatch, so that each case sees just its own answers. Comparing with a
    // list of one also fails on a second answer to the same request.
    const std::size_t first = mSession->SentCount();
    Request(c.mRequest);
    EXPECT_EQ(Answers(first), std::vector<std::string>{c.mAnswer});
  }
  // "StructInAndOut" makes the single call; the size of -1 in "InvalidMemberNamesTheMember" is
  // refused before the body runs.
  EXPECT_EQ(boxCalls, 1);  // not called for params that do not convert
}

// The count is what a message must supply in "params": a leading Reply or Stream is passed by the
// library and not counted.
TEST_F(TypedServerTest, HandlersDeclareTheSignaturesParameterCountAndKind) {
  RegisterMethod("plain", &Subtract);
  RegisterMethod("none", [] { return 1; });
  // Four parameters are declared, but the Reply is left out, which leaves 3.
  RegisterMethod("deferred", [](Reply<int>, int, int, int) {});
  // A Stream taken by const reference is recognised like one taken by value, so 1 parameter is
  // left.
  RegisterMethod("stream", [](const Stream<int>&, std::string) {});
  RegisterNotification("note", [](int, int) {});

  const struct {
    const char* mName;
    std::uint32_t mParameterCount;
    bool mNotificationHandler;
  } kCases[] = {
      {"plain", 2, false},  {"none", 0, false}, {"deferred", 3, false},
      {"stream", 1, false}, {"note", 2, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    // The assertion before the first use of the pointer ends the test if a name was not
    // registered.
    const MessageHandlerBase* handler = MessageRegistrar::Instance()->Find(c.mName);
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->GetParameterCount(), c.mParameterCount);
    EXPECT_EQ(handler->IsNotificationHandler(), c.mNotificationHandler);
  }
}

// The handlers return without answering and leave closures behind; the test runs those on another
// thread and expects the same answers as from a direct return.
TEST_F(TypedServerTest, DeferredReplyAnswersLaterFromAnotherThread) {
  std::mutex mutex;
  std::vector<std::function<void()>> answers;  // guarded by `mutex`
  RegisterMethod("later", [&](Reply<std::string> reply, std::string text) {
    std::lock_guard<std::mutex> lock(mutex);
    // Copies the Reply and the text, as both are the handler's parameters and gone when the
    // closure runs.
    answers.push_back([reply, text] { reply.Send(text + "!"); });
  });
  // Even a Reply taken by const reference can be copied into the closure and used after the
  // handler has returned.
  RegisterMethod("laterVoid", [&](const Reply<void>& reply) {
    std::lock_guard<std::mutex> lock(mutex);
    answers.push_back([reply] { reply.Send(); });
  });
  RegisterMethod("laterFail", [&](Reply<int> reply) {
    std::lock_guard<std::mutex> lock(mutex);
    answers.push_back([reply] { reply.Fail(17, "not now"); });
  });
  RegisterMethod("laterBad", [&](Reply<std::string> reply) {
    std::lock_guard<std::mutex> lock(mutex);
    // The text fails to convert inside Send, where no dispatch is left on the stack to catch it.
    // Send therefore answers -10000 itself, and the thread's loop goes on.
    answers.push_back([reply] { reply.Send("\xff"); });  // answered, nothing thrown
  });

  Request(R"({"id":1,"method":"later","params":["hi"]})");
  Request(R"({"id":2,"method":"laterVoid","params":[]})");
  Request(R"({"id":3,"method":"laterFail","params":[]})");
  Request(R"({"id":4,"method":"laterBad","params":[]})");
  // The integer 7 does not convert to the string parameter, so the handler never runs and stores
  // no closure.
  Request(R"({"id":5,"method":"later","params":[7]})");  // answered at once, not deferred
  // Exactly one answer also proves that the four deferred requests have sent nothing yet. It takes
  // index 0 although its request came last, hence Answers(1) below.
  ASSERT_EQ(
      Answers(),
      std::vector<std::string>{
          R"({"error":{"code":-10004,"message":"Invalid params: params[0]: expected a string, got an integer"},"id":5})"});

  std::thread answering([&] {
    // Runs the closures in the order they were stored, which gives the answers the order of ids 1
    // to 4.
    for (const auto& answer : answers) answer();
  });
  answering.join();

  // Five in all: the immediate one for id 5 and four from the thread.
  ASSERT_TRUE(WaitForAnswers(5));
  EXPECT_EQ(
      Answers(1),
      (std::vector<std::string>{
          R"({"id":1,"result":"hi!"})",
          R"({"id":2,"result":null})",
          R"({"error":{"code":17,"message":"not now"},"id":3})",
          R"({"error":{"code":-10000,"message":"Got std::exception 'expected UTF-8 text, got bytes that are not UTF-8'"},"id":4})",
      }));
}

// The first answer wins: what a handler throws after it is not sent, while an exception before any
// answer becomes the answer.
TEST_F(TypedServerTest, DeferredRequestIsAnsweredOnce) {
  RegisterMethod("sendThenThrow", [](Reply<int> reply, bool rpcError) {
    reply.Send(1);
    // Both kinds of exception are tried, since an unanswered request turns each into a different
    // error. Here neither adds a message.
    if (rpcError) throw RPCError(3, "after the answer");
    throw std::runtime_error("after the answer");
  });
  RegisterMethod("twice", [](Reply<int> reply) {
    reply.Send(1);
    // The exception is caught inside the handler, so the dispatch sees a normal return and the
    // value 1 stays the answer.
    EXPECT_THROW(reply.Send(2), quillcore::Error);  // the Responder's contract check
  });
  // The Reply is left unused, so the RPCError still reaches the client with its own code, 9.
  RegisterMethod("throwUnanswered", [](Reply<int> /*reply*/) { throw RPCError(9, "no"); });

  Request(R"({"id":1,"method":"sendThenThrow","params":[true]})");
  Request(R"({"id":2,"method":"sendThenThrow","params":[false]})");
  Request(R"({"id":3,"method":"twice","params":[]})");
  Request(R"({"id":4,"method":"throwUnanswered","params":[]})");
  // Four requests and exactly four messages: the later attempts left no trace in the session.
  EXPECT_EQ(Answers(), (std::vector<std::string>{
                           R"({"id":1,"result":1})",
                           R"({"id":2,"result":1})",
                           R"({"id":3,"result":1})",
                           R"({"error":{"code":9,"message":"no"},"id":4})",
                       }));
}

// A Stream sends from within the handler and, through a kept copy, after it: 1 and 2 come from the
// loop, 3 and the error from the thread, all under xid 4.
TEST_F(TypedServerTest, StreamAnswersAnExchangeSeveralTimes) {
  std::mutex mutex;
  std::vector<Stream<std::uint32_t>> streams;  // guarded by `mutex`
  RegisterMethod("count", [&](Stream<std::uint32_t> numbers, std::uint32_t to) {
    EXPECT_EQ(numbers.GetXID(), 4);
    for (std::uint32_t i = 1; i <= to; ++i) EXPECT_TRUE(numbers.Send(i));
    std::lock_guard<std::mutex> lock(mutex);
    // Storing a copy keeps the exchange usable once the handler has returned; returning does not
    // end it.
    streams.push_back(numbers);
  });

  Exchange(R"({"xid":4,"method":"count","params":[2]})");
  ASSERT_EQ(streams.size(), 1u);
  // Copies the Stream into the closure, so the thread does not touch the guarded vector.
  std::thread later([stream = streams.front()] {
    EXPECT_TRUE(stream.Send(3));
    EXPECT_TRUE(stream.Fail(8, "stopped"));
  });
  later.join();

  // Two items from the handler, one from the thread and the closing error make four.
  ASSERT_TRUE(WaitForAnswers(4));
  EXPECT_EQ(Answers(), (std::vector<std::string>{
                           R"({"result":1,"xid":4})",
                           R"({"result":2,"xid":4})",
                           R"({"result":3,"xid":4})",
                           R"({"error":{"code":8,"message":"stopped"},"xid":4})",
                       }));
}

// The result of Send tells whether the item itself went out, not whether the session was given a
// message.
TEST_F(TypedServerTest, StreamSendReportsWhatWasNotSent) {
  RegisterMethod("texts", [](Stream<std::string> texts) {
    // Returns false although an error message does go out in the item's place. That message counts
    // as the session's first send.
    EXPECT_FALSE(texts.Send("\xff"));  // answered -10000 instead
    // The session's second send, which is the one set to fail below. The failure is reported for
    // this item alone, and the next Send succeeds.
    EXPECT_FALSE(texts.Send("refused"));
    EXPECT_TRUE(texts.Send("taken"));
  });
  // Must come before the exchange, because the handler sends while it is being dispatched.
  mSession->FailSendNumber(2, quilltransport::kTransportErrorSendFailed);

  Exchange(R"({"xid":5,"method":"texts","params":[]})");
  // "refused" is listed too: the test session records a message even when it reports its sending
  // as failed.
  EXPECT_EQ(
      Answers(),
      (std::vector<std::string>{
          R"({"error":{"code":-10000,"message":"Got std::exception 'expected UTF-8 text, got bytes that are not UTF-8'"},"xid":5})",
          R"({"result":"refused","xid":5})",
          R"({"result":"taken","xid":5})",
      }));
}

TEST_F(TypedServerTest, ExchangesAreAnsweredByEveryKindOfMethod) {
  // The params choose the ending: [1,2] sends two items and returns, [6,6] sends 6 and then throws
  // the RPCError as 6 > 5, and [2,1] skips the loop and throws the logic_error with nothing sent.
  RegisterMethod("numbers", [](Stream<int> numbers, int first, int last) {
    for (int i = first; i <= last; ++i) numbers.Send(i);
    if (last > 5) throw RPCError(12, "too far");
    if (last < first) throw std::logic_error("backwards");
  });
  RegisterMethod("add", [](int a, int b) { return a + b; });
  RegisterMethod("fail", [] { throw std::runtime_error("disk full"); });
  RegisterMethod("refuse", [] { throw RPCError(21, "refused"); });
  RegisterMethod("deferred", [](Reply<int> reply, int value) {
    reply.Send(value);
    reply.Send(value + 1);  // dropped: an exchange answered by a Reply is answered once
    // Also dropped, as the exchange already has its answer.
    throw std::runtime_error("after the answer");
  });

  // An empty list expects silence: a wrong parameter count in an exchange gets no answer, whereas
  // a plain request gets -10003. Params of the wrong type are answered in both.
  const struct {
    const char* mName;
    const char* mExchange;
    std::vector<std::string> mAnswers;
  } kCases[] = {
      {"StreamItems",
       R"({"xid":1,"method":"numbers","params":[1,2]})",
       {R"({"result":1,"xid":1})", R"({"result":2,"xid":1})"}},
      {"StreamRPCErrorEndsIt",
       R"({"xid":2,"method":"numbers","params":[6,6]})",
       {R"({"result":6,"xid":2})", R"({"error":{"code":12,"message":"too far"},"xid":2})"}},
      {"StreamExceptionEndsIt",
       R"({"xid":3,"method":"numbers","params":[2,1]})",
       {R"({"error":{"code":-10000,"message":"Got std::exception 'backwards'"},"xid":3})"}},
      {"StreamInvalidParams",
       R"({"xid":4,"method":"numbers","params":[1,true]})",
       {R"({"error":{"code":-10004,"message":"Invalid params: params[1]: expected an integer, got a boolean"},"xid":4})"}},
      {"StreamParameterCountIsDropped", R"({"xid":5,"method":"numbers","params":[1]})", {}},
      {"PlainResultOnce",
       R"({"xid":6,"method":"add","params":[1,2]})",
       {R"({"result":3,"xid":6})"}},
      {"PlainInvalidParams",
       R"({"xid":7,"method":"add","params":[1,null]})",
       {R"({"error":{"code":-10004,"message":"Invalid params: params[1]: expected an integer, got null"},"xid":7})"}},
      {"PlainException",
       R"({"xid":8,"method":"fail","params":[]})",
       {R"({"error":{"code":-10000,"message":"Got std::exception 'disk full'"},"xid":8})"}},
      {"PlainRPCError",
       R"({"xid":9,"method":"refuse","params":[]})",
       {R"({"error":{"code":21,"message":"refused"},"xid":9})"}},
      {"DeferredOnce",
       R"({"xid":10,"method":"deferred","params":[4]})",
       {R"({"result":4,"xid":10})"}},
  };
  // Each case has its own xid, and `first` is taken anew, so answers of earlier cases are not
  // counted.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    const std::size_t first = mSession->SentCount();
    Exchange(c.mExchange);
    EXPECT_EQ(Answers(first), c.mAnswers);
  }
}

// A plain request has one id to answer and cannot carry a stream, so it is refused by the kind of
// handler, before the call.
TEST_F(TypedServerTest, ExchangeMethodRefusesPlainRequests) {
  std::atomic<int> calls{0};
  RegisterMethod("watch", [&calls](Stream<int>, int) { ++calls; });

  Request(R"({"id":1,"method":"watch","params":[1]})");
  EXPECT_EQ(
      Answers(),
      std::vector<std::string>{
          R"({"error":{"code":-10002,"message":"Handler exists but answers exchanges only."},"id":1})"});
  EXPECT_EQ(calls, 0);
}

// A notification has no way to report failure to its sender, so bad params and exceptions show up
// in the trace alone.
TEST_F(TypedServerTest, NotificationsAreCalledAndTheirFailuresTraced) {
  std::mutex mutex;
  std::vector<std::string> seen;  // guarded by `mutex`
  RegisterNotification("log", [&](std::string level, std::map<std::string, int> counts) {
    // Throws before anything is recorded, so `seen` proves which calls ran to their end.
    if (level == "throw") throw RPCError(1, "unwanted");
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(level + ":" + std::to_string(counts.size()));
  });
  // Created before the messages go out, since the lines are written during the dispatch.
  quilltest::TraceCapture trace("quillmarshal");

  Notify(R"({"method":"log","params":["info",{"a":1,"b":2}]})");
  Notify(R"({"method":"log","params":["info",{"a":"x"}]})");
  Notify(R"({"method":"log","params":["throw",{}]})");
  Notify(R"({"method":"log","params":["info"]})");  // the library drops it, untraced
  // Sent as a request, to show that a handler registered for notifications answers with an error
  // instead of being called.
  Request(R"({"id":3,"method":"log","params":["info",{}]})");

  // Of the five messages, just the first converts and returns; its map has two entries, hence
  // "info:2".
  EXPECT_EQ(seen, std::vector<std::string>{"info:2"});
  const std::vector<std::string> lines = trace.Lines();
  // One line each for the params that do not convert, the exception and the refused request, in
  // the order they were sent.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("<quillmarshal> <0> Notification 'log' dropped: Invalid params: "
                          "params[1].a: expected an integer, got a string\r\n"),
            std::string::npos);
  // An RPCError gets no treatment of its own here: it is traced like other std::exceptions, and
  // this text leaves out its code.
  EXPECT_NE(lines[1].find("Notification 'log' dropped: Got std::exception 'unwanted'\r\n"),
            std::string::npos);
  EXPECT_NE(lines[2].find("SendError: Handler exists but does not provide a response."),
            std::string::npos);
  EXPECT_EQ(
      Answers(),
      std::vector<std::string>{
          R"({"error":{"code":-10002,"message":"Handler exists but does not provide a response."},"id":3})"});
}

}  // namespace
}  // namespace quillmarshal
