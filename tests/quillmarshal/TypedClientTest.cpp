/*
 * Runs typed calls, notifications, pushes and subscriptions of an RPC client against a real RPC
 * server in the same process. Arguments are converted to JSON params, delivered to the server's
 * registered handlers, and the answer is converted back to the requested type or turned into an
 * RPCError. Delivery happens on the sending thread, so the tests can check outcomes right after a
 * call without waiting. Only the calls to "silent" stay pending, and they end by deadline, close
 * or destruction of the client. The last test checks the escaping of error texts on its own,
 * without a connection.
 */
#include <quillmarshal/TypedClient.h>

#include "Escaping.h"
#include "Unescaping.h"
#include "ValueReading.h"
#include "support/Eventually.h"
#include "support/Gate.h"
#include "support/JSON.h"
#include "support/JoinedSessions.h"
#include "support/ScopedHandler.h"
#include "support/ScriptedHandler.h"
#include "support/TestTransport.h"
#include "support/TraceCapture.h"

#include <quillmarshal/MessageRegistrar.h>
#include <quillmarshal/RPCServer.h>
#include <quillmarshal/TypedServer.h>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct Tick {
  std::string symbol;
  std::int64_t price = 0;
};

}  // namespace

// Gives Tick its conversion to and from a JSON object with these two members. An object that lacks
// one of them does not convert, which several tests use to provoke an error at result.price.
QUILLMARSHAL_STRUCT(Tick, symbol, price)

namespace {

using quillmarshal::Array;
using quillmarshal::Call;
using quillmarshal::CallFuture;
using quillmarshal::CallSync;
using quillmarshal::ConversionError;
using quillmarshal::RPCClient;
using quillmarshal::RPCError;
using quillmarshal::RPCServer;
using quillmarshal::Stream;
using quillmarshal::Subscribe;
using quillmarshal::Subscription;
using quillmarshal::Variant;
using quilltest::ByteVector;
using quilltest::JSON;
using quilltest::JSONText;
using quilltest::Wide;

// Kept short because the CallSync to "silent" waits it out in full; the answered calls return
// before it matters.
constexpr std::chrono::milliseconds kNoAnswerTimeout(50);

// A text with what the server escapes in error answers: double quotes, backslashes, a
// backslash before a quote, and a character outside ASCII.
const char kAwkwardText[] = "say \"hi\" \\ \\\"now\\\" caf\xC3\xA9";

// The methods of the server side, typed (TypedServer.h) and raw, registered for the life of
// the object. Handlers run on the thread that sends to the server.
struct ServerMethods {
  // The "ticker" and "note" handlers capture this and write to the vectors below, so the
  // registrations must not outlive the object.
  ServerMethods() {
    quillmarshal::RegisterMethod("add", [](std::int64_t a, std::int64_t b) { return a + b; });
    quillmarshal::RegisterMethod("echo", [](Variant value) { return value; });
    quillmarshal::RegisterMethod("nothing", []() {});
    // The return type is spelled out because a body that only throws would be deduced as void, and
    // the method would then have no int result.
    quillmarshal::RegisterMethod("fail", [](std::int32_t code, std::string message) -> int {
      throw RPCError(code, message);
    });
    // The first parameter is ignored. It is there so that "throw" accepts the same two arguments
    // as "fail" and both fit one table of error cases.
    quillmarshal::RegisterMethod("throw", [](std::int32_t, std::string message) -> int {
      throw std::runtime_error(message);
    });
    // Only keeps the stream and sends nothing, so a test decides when items flow. Streams are
    // stored in subscription order: mStreams[0] belongs to the first Subscribe of a test.
    quillmarshal::RegisterMethod("ticker", [this](Stream<Tick> ticks, std::string symbol) {
      mSymbols.push_back(symbol);
      mStreams.push_back(ticks);
    });
    quillmarshal::RegisterNotification("note", [this](std::string text, std::vector<int> numbers) {
      mNotes.push_back(text + ":" + std::to_string(numbers.size()));
    });
  }
  // The registrar is shared by the whole process, so each name registered in the constructor must
  // be listed here too, or its handler would stay behind for later tests.
  ~ServerMethods() {
    for (const char* name : {"add", "echo", "nothing", "fail", "throw", "ticker", "note"}) {
      quillmarshal::MessageRegistrar::Instance()->UnRegister(name);
    }
  }
  // A copy would unregister the names a second time, while the handlers kept writing to the
  // original object.
  ServerMethods(const ServerMethods&) = delete;
  ServerMethods& operator=(const ServerMethods&) = delete;

  std::vector<std::string> mSymbols;
  std::vector<Stream<Tick>> mStreams;
  std::vector<std::string> mNotes;
};

// What the callbacks of typed calls were given.
template <typename R>
struct Outcomes {
  // Both callbacks hold a pointer to this object, so it must live until the call has ended or its
  // subscription is completed.
  auto OnResult() {
    return [this](R value) { mResults.push_back(std::move(value)); };
  }
  auto OnError() {
    return [this](const RPCError& error) { mErrors.push_back(error); };
  }

  std::vector<R> mResults;
  std::vector<RPCError> mErrors;
};

// Leaving out originalRequest asserts that the error carries none. what() must give the message
// alone, without the request joined to it.
void ExpectError(const RPCError& error, std::int32_t code, const std::string& message,
                 const std::string& originalRequest = {}) {
  EXPECT_EQ(error.GetCode(), code);
  EXPECT_EQ(error.GetMessage(), message);
  EXPECT_STREQ(error.what(), message.c_str());
  EXPECT_EQ(error.GetOriginalRequest(), originalRequest);
}

// A typed client and a server joined by the test transport: what one side sends is delivered
// to the other at once, on the sending thread, so an answered call has ended when it returns.
class TypedClientTest : public ::testing::Test, protected quilltest::JoinedSessions {
 protected:
  // The session start is delivered here because the server, a member, exists by now and can take
  // it. The silent handler drops its responder without answering, which leaves the call pending on
  // the client.
  TypedClientTest() {
    EXPECT_EQ(mTransport->DeliverSessionStart(mServerSide), 0);
    mSilent->mOnRequest = [](quillmarshal::Responder&, Array&) {};
  }
  // Client and server are reset by hand so that tasks they leave in the session's runner are run
  // after both are gone, while the sessions still exist.
  ~TypedClientTest() override {
    mClient.reset();
    mServer.reset();
    mClientSide->DefaultTaskRunner()->RunAll();
  }

  // The text of the last request the client sent.
  std::string LastSent() { return mClientSide->SentText(mClientSide->SentCount() - 1); }

  // Members are destroyed in reverse order, so the handlers and their registrations, declared
  // first, outlive the server and client that use them.
  ServerMethods mMethods;
  boost::shared_ptr<quilltest::ScriptedHandler> mSilent =
      boost::make_shared<quilltest::ScriptedHandler>(false, 0);  // never answers
  boost::shared_ptr<quilltest::ScriptedHandler> mOneParameter =
      boost::make_shared<quilltest::ScriptedHandler>(false, 1);
  quilltest::ScopedHandler mSilentRegistration{"silent", mSilent};
  quilltest::ScopedHandler mOneParameterRegistration{"one", mOneParameter};
  std::unique_ptr<RPCServer> mServer = std::make_unique<RPCServer>(mTransport, Wide("Server"));
  std::unique_ptr<RPCClient> mClient = std::make_unique<RPCClient>(mClientSide, Wide("Client"));
};

TEST_F(TypedClientTest, CallConvertsArgumentsIntoParamsAndTheResultToR) {
  Outcomes<std::int64_t> sum;
  // The uint8_t must travel as the number 3, not as a character, which the check of the sent
  // params confirms.
  Call<std::int64_t>(*mClient, "add", 2, std::uint8_t{3}, sum.OnResult(), sum.OnError());
  EXPECT_EQ(sum.mResults, (std::vector<std::int64_t>{5}));
  EXPECT_TRUE(sum.mErrors.empty());
  const Variant sent = quilltest::Sent(*mClientSide, 0);
  EXPECT_EQ(JSONText(quillcore::GetVariantInObject(sent, "method")), R"("add")");
  EXPECT_EQ(JSONText(quillcore::GetVariantInObject(sent, "params")), "[2,3]");

  // "echo" returns its argument untouched, so this converts a Tick to JSON and back again,
  // covering both directions in one call.
  Outcomes<Tick> tick;
  Call<Tick>(*mClient, "echo", Tick{"EUR", 7}, tick.OnResult(), tick.OnError());
  ASSERT_EQ(tick.mResults.size(), 1u);
  EXPECT_EQ(tick.mResults[0].symbol, "EUR");
  EXPECT_EQ(tick.mResults[0].price, 7);

  int voidResults = 0;
  Call<void>(*mClient, "nothing", [&] { ++voidResults; }, sum.OnError());
  EXPECT_EQ(voidResults, 1);
  EXPECT_TRUE(sum.mErrors.empty());
}

TEST_F(TypedClientTest, ResultThatDoesNotConvertReachesTheErrorPath) {
  // The server's answer is a success each time; it is the client that finds the mismatch and
  // reports it as an invalid-params error with a path starting at "result". Nothing is coerced:
  // 2.5 is not rounded and the string "5" is not parsed.
  const struct {
    const char* mName;
    const char* mResult;  // the JSON the server answers
    const char* mError;   // nullptr: converts to 5
  } kCases[] = {
      {"Integer", "5", nullptr},
      {"Real", "2.5", "result: expected an integer, got 2.5"},
      {"String", R"("5")", "result: expected an integer, got a string"},
      {"Null", "null", "result: expected an integer, got null"},
      {"Object", R"({"a":5})", "result: expected an integer, got an object"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    // Wraps the text in an object and takes the member out again, which gives a Variant for a bare
    // number, string or null as well as for an object.
    const Variant value =
        quillcore::GetVariantInObject(JSON(std::string(R"({"value":)") + c.mResult + "}"), "value");
    Outcomes<std::int64_t> outcome;
    Call<std::int64_t>(*mClient, "echo", value, outcome.OnResult(), outcome.OnError());
    if (c.mError == nullptr) {
      EXPECT_EQ(outcome.mResults, (std::vector<std::int64_t>{5}));
      EXPECT_TRUE(outcome.mErrors.empty());
    } else {
      EXPECT_TRUE(outcome.mResults.empty());
      ASSERT_EQ(outcome.mErrors.size(), 1u);
      ExpectError(outcome.mErrors[0], quillmarshal::kErrorInvalidParams, c.mError);
    }
  }

  // A missing member is reported as "nothing", as opposed to the "null" above, and the path names
  // the member inside the result.
  Outcomes<Tick> tick;
  Call<Tick>(*mClient, "echo", JSON(R"({"symbol":"EUR"})"), tick.OnResult(), tick.OnError());
  ASSERT_EQ(tick.mErrors.size(), 1u);
  ExpectError(tick.mErrors[0], quillmarshal::kErrorInvalidParams,
              "result.price: expected an integer, got nothing");
}

// The error answers of the library and of handlers, with the server's escaping: the message
// and the failed request come back as they were, apart, the request only for the codes that
// carry it.
TEST_F(TypedClientTest, ErrorAnswerCarriesCodeMessageAndOriginalRequestApart) {
  const std::string awkward = kAwkwardText;
  // Codes from -10004 to -10000 bring the failed request back; the neighbours -10005 and -9999 and
  // the application code 5 do not. Each row sends the same two arguments, a number and the awkward
  // text. That is why "one" complains of 2 parameters, and why "add" fails at params[1], its
  // second integer, rather than at params[0].
  const struct {
    const char* mName;
    const char* mMethod;
    std::int32_t mCode;        // sent as the first argument
    std::int32_t mAnswerCode;  // expected
    std::string mMessage;      // expected
    bool mCarriesRequest;
  } kCases[] = {
      {"ApplicationCode", "fail", 5, 5, awkward, false},
      {"HandlerException", "fail", -10000, -10000, awkward, true},
      {"HighestLibraryCode", "fail", -10004, -10004, awkward, true},
      {"BelowTheRange", "fail", -10005, -10005, awkward, false},
      {"AboveTheRange", "fail", -9999, -9999, awkward, false},
      {"UnknownRequest", "absent", 0, -10002, "Unknown request", true},
      {"ParameterCount", "one", 0, -10003, "Expected 1 parameters, got 2", true},
      {"InvalidParams", "add", 0, -10004,
       "Invalid params: params[1]: expected an integer, got a string", true},
      // The dispatch widens what() byte by byte.
      {"Thrown", "throw", 0, -10000,
       "Got std::exception '" + quillcore::UTF16to8(quillcore::AsciiToUTF16(awkward)) + "'", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    Outcomes<int> outcome;
    Call<int>(*mClient, c.mMethod, c.mCode, awkward, outcome.OnResult(), outcome.OnError());
    EXPECT_TRUE(outcome.mResults.empty());
    ASSERT_EQ(outcome.mErrors.size(), 1u);
    // The answer is sent by the server's side, so the last thing the client sent is still the
    // failed request itself, and it must come back character for character.
    ExpectError(outcome.mErrors[0], c.mAnswerCode, c.mMessage,
                c.mCarriesRequest ? LastSent() : std::string());
  }
}

TEST_F(TypedClientTest, PlainErrorCallbackStillGetsTheJoinedText) {
  std::vector<std::string> texts;
  // Goes round the typed layer on purpose. An untyped error callback receives message and request
  // in one string, which the typed calls take apart again. The result callback may be empty, as an
  // unknown method never yields a result.
  mClient->SendRequest(JSON(R"({"method":"absent","params":[]})"), RPCClient::ResultCallback(),
                       [&](std::int32_t, const quillmarshal::WString& text) {
                         texts.push_back(quillcore::UTF16to8(text));
                       });
  ASSERT_EQ(texts.size(), 1u);
  // The request is escaped twice, first its quotes and then as JSON text. The order matters,
  // because undoing it has to run the other way round.
  EXPECT_EQ(texts[0], "Unknown request - Original request: '" +
                          quillcore::UTF16to8(quillmarshal::EscapeJSONText(
                              quillmarshal::EscapeQuotes(Wide(LastSent())))) +
                          "'");
}

TEST_F(TypedClientTest, PendingCallsEndWithConnectionTerminated) {
  Outcomes<int> call;
  Call<int>(*mClient, "silent", call.OnResult(), call.OnError());
  // The same pending state reached both ways, by callback and by future, so that one close must
  // end both.
  std::future<int> future = CallFuture<int>(*mClient, "silent");
  EXPECT_TRUE(call.mErrors.empty());

  EXPECT_EQ(mClientSide->DeliverClose(), 0);
  ASSERT_EQ(call.mErrors.size(), 1u);
  ExpectError(call.mErrors[0], quillmarshal::kErrorConnectionTerminated,
              "RPC connection terminated");
  try {
    // Does not block: the close above already put the error into the future. Without that this
    // line would wait for ever.
    future.get();
    ADD_FAILURE() << "the future holds a result";
  } catch (const RPCError& error) {
    ExpectError(error, quillmarshal::kErrorConnectionTerminated, "RPC connection terminated");
  }

  Outcomes<int> atDestruction;
  Call<int>(*mClient, "silent", atDestruction.OnResult(), atDestruction.OnError());
  // Destroying the client must leave no call without an outcome. Counting after the reset also
  // shows that the error is reported once, not twice.
  mClient.reset();
  ASSERT_EQ(atDestruction.mErrors.size(), 1u);
  EXPECT_EQ(atDestruction.mErrors[0].GetCode(), quillmarshal::kErrorConnectionTerminated);
}

TEST_F(TypedClientTest, CallFutureHoldsTheResultOrTheRPCError) {
  // The answer arrives before CallFuture returns, so get() finds the future ready although no
  // other thread is running.
  EXPECT_EQ(CallFuture<std::int64_t>(*mClient, "add", 20, 22).get(), 42);
  CallFuture<void>(*mClient, "nothing").get();

  std::future<int> failed = CallFuture<int>(*mClient, "fail", -10001, std::string(kAwkwardText));
  try {
    failed.get();
    ADD_FAILURE() << "the future holds a result";
  } catch (const RPCError& error) {
    // -10001 is inside the range whose answers carry the request, so the future's exception must
    // hold it as well, apart from the message.
    ExpectError(error, -10001, kAwkwardText, LastSent());
  }
}

TEST_F(TypedClientTest, CallSyncReturnsThrowsAndGivesUpAtTheDeadline) {
  EXPECT_EQ(CallSync<std::int64_t>(*mClient, "add", kNoAnswerTimeout, 1, 2), 3);
  try {
    CallSync<int>(*mClient, "fail", kNoAnswerTimeout, 9, std::string("no"));
    ADD_FAILURE() << "no exception";
  } catch (const RPCError& error) {
    ExpectError(error, 9, "no");
  }
  // The client's clock never moves here, so the client does not end the call: CallSync cancels
  // it, and the server hears that.
  const std::size_t sent = mClientSide->SentCount();
  try {
    // This one really waits 50 ms, since the deadline is kept by the blocked caller and not by the
    // client's clock.
    CallSync<void>(*mClient, "silent", kNoAnswerTimeout);
    ADD_FAILURE() << "no exception";
  } catch (const RPCError& error) {
    ExpectError(error, quillmarshal::kErrorDeadlineExceeded, "RPC deadline exceeded");
  }
  // Two messages went out: the request at index sent, and the cancel that follows it when the
  // deadline passes.
  ASSERT_EQ(mClientSide->SentCount(), sent + 2);
  const Variant request = quilltest::Sent(*mClientSide, sent);
  const std::int64_t id = quillmarshal::GetIntegerMember(request, "id");
  // The timeout travels with the request in milliseconds, here 50, so the server knows the limit
  // too.
  EXPECT_EQ(quillmarshal::GetIntegerMember(request, "rpc.timeout"), kNoAnswerTimeout.count());
  EXPECT_EQ(LastSent(),
            quilltest::Fill(R"({"method":"rpc.cancel","params":[{"id":$id}]})", "id", id));
  // Its late answer is dropped.
  EXPECT_EQ(
      mClientSide->DeliverMessageUTF8(quilltest::Fill(R"({"id":$id,"result":null})", "id", id)), 0);
}

TEST_F(TypedClientTest, ArgumentThatDoesNotConvertThrowsAndSendsNothing) {
  Outcomes<int> outcome;
  try {
    // The byte FF never occurs in valid UTF-8, so the second argument cannot become JSON text.
    // Indexes count from 0, hence params[1]; the first argument converts without trouble, yet
    // nothing of the call is sent.
    Call<int>(*mClient, "echo", 1, std::string("\xFF"), outcome.OnResult(), outcome.OnError());
    ADD_FAILURE() << "no exception";
  } catch (const ConversionError& error) {
    EXPECT_EQ(error.GetPath(), "params[1]");
  }
  EXPECT_THROW(quillmarshal::Notify(*mClient, "bad\xFF"), ConversionError);
  EXPECT_EQ(mClientSide->SentCount(), 0u);
  // The failure is thrown to the caller and must not also reach the error callback, or one mistake
  // would be handled twice.
  EXPECT_TRUE(outcome.mErrors.empty());
}

TEST_F(TypedClientTest, SubscriptionTakesItemsAndErrorsUntilCompleted) {
  Outcomes<Tick> ticks;
  Subscription subscription =
      Subscribe<Tick>(*mClient, "ticker", "EUR", ticks.OnResult(), ticks.OnError());
  ASSERT_EQ(mMethods.mStreams.size(), 1u);
  // A reference into the vector, valid only while no further "ticker" subscription makes it grow;
  // this test opens just one.
  const Stream<Tick>& stream = mMethods.mStreams[0];
  EXPECT_EQ(mMethods.mSymbols, (std::vector<std::string>{"EUR"}));
  EXPECT_EQ(subscription.GetXID(), stream.GetXID());

  EXPECT_TRUE(stream.Send(Tick{"EUR", 1}));
  EXPECT_TRUE(stream.Fail(-10002, kAwkwardText));  // an error does not end the subscription
  // Bypasses the typed stream to send an item without a price. It ends up in the error callback,
  // and the item with price 2 sent next still arrives, so a bad item does not end the
  // subscription.
  EXPECT_TRUE(mServer->GetPusher(mServerSide)
                  ->SendResponseExGeneral(stream.GetXID(), JSON(R"({"symbol":"EUR"})")));
  EXPECT_TRUE(stream.Send(Tick{"EUR", 2}));
  subscription.Complete();
  // Send still succeeds, because it tells only that the server could send the item. The client
  // drops it, which is why price 3 is missing from the results below.
  EXPECT_TRUE(stream.Send(Tick{"EUR", 3}));
  // Completing twice is allowed, and the handle keeps its XID afterwards.
  subscription.Complete();
  EXPECT_EQ(subscription.GetXID(), stream.GetXID());

  ASSERT_EQ(ticks.mResults.size(), 2u);
  EXPECT_EQ(ticks.mResults[0].price, 1);
  EXPECT_EQ(ticks.mResults[1].price, 2);
  ASSERT_EQ(ticks.mErrors.size(), 2u);
  ExpectError(ticks.mErrors[0], -10002, kAwkwardText);  // an exchange error carries no request
  ExpectError(ticks.mErrors[1], quillmarshal::kErrorInvalidParams,
              "result.price: expected an integer, got nothing");
  // False means there was no exchange left to complete, so the client has forgotten this one.
  EXPECT_FALSE(mClient->CompleteAllRequestEx());
}

TEST_F(TypedClientTest, SubscriptionEndsWithTheLastHandle) {
  Outcomes<Tick> ticks;
  std::optional<Subscription> outer;
  {
    Subscription first =
        Subscribe<Tick>(*mClient, "ticker", "EUR", ticks.OnResult(), ticks.OnError());
    const std::int64_t xid = first.GetXID();
    // A move hands over the exchange and its XID. At the end of this block both emptied handles
    // are destroyed, and that must not complete the exchange now held by outer.
    Subscription second(std::move(first));
    EXPECT_EQ(first.GetXID(), 0);  // NOLINT(bugprone-use-after-move): moved from holds nothing
    EXPECT_EQ(second.GetXID(), xid);
    outer.emplace(std::move(second));
  }
  EXPECT_TRUE(mMethods.mStreams.at(0).Send(Tick{"EUR", 1}));
  ASSERT_EQ(ticks.mResults.size(), 1u);

  // Assigning completes the exchange the handle held before.
  outer = Subscribe<Tick>(*mClient, "ticker", "USD", ticks.OnResult(), ticks.OnError());
  // Dropped, because the assignment completed the EUR exchange. Of the four items sent in this
  // test only prices 1 and 3 arrive: 2 comes after the assignment and 4 after the reset.
  EXPECT_TRUE(mMethods.mStreams.at(0).Send(Tick{"EUR", 2}));
  EXPECT_TRUE(mMethods.mStreams.at(1).Send(Tick{"USD", 3}));
  outer.reset();
  EXPECT_TRUE(mMethods.mStreams.at(1).Send(Tick{"USD", 4}));

  ASSERT_EQ(ticks.mResults.size(), 2u);
  EXPECT_EQ(ticks.mResults[1].price, 3);
  EXPECT_FALSE(mClient->CompleteAllRequestEx());
}

TEST_F(TypedClientTest, CallbackMayCompleteItsOwnSubscription) {
  // Declared ahead of Subscribe so that the callback can reach the handle. It is filled in time,
  // since the "ticker" handler sends nothing while subscribing and the first item follows only
  // after the assignment.
  std::optional<Subscription> subscription;
  std::vector<std::int64_t> prices;
  subscription = Subscribe<Tick>(
      *mClient, "ticker", "EUR",
      [&](Tick tick) {
        prices.push_back(tick.price);
        // Complete normally waits for a delivery in progress. Called from inside that very
        // delivery it must not, or the thread would wait for itself.
        subscription->Complete();
      },
      [](const RPCError&) {});
  EXPECT_TRUE(mMethods.mStreams.at(0).Send(Tick{"EUR", 1}));
  EXPECT_TRUE(mMethods.mStreams.at(0).Send(Tick{"EUR", 2}));
  EXPECT_EQ(prices, (std::vector<std::int64_t>{1}));
}

TEST_F(TypedClientTest, CompleteWaitsForAnItemBeingDeliveredOnAnotherThread) {
  quilltest::Gate entered;
  quilltest::Gate release;
  const auto token = std::make_shared<int>(0);  // counts the copies of the item callback
  std::atomic<bool> completeReturned{false};
  std::atomic<bool> returnedDuringDelivery{false};
  Subscription subscription = Subscribe<Tick>(
      *mClient, "ticker", "EUR",
      [&, token](const Tick&) {
        entered.Open();
        EXPECT_TRUE(release.Wait());
        returnedDuringDelivery = completeReturned.load();
      },
      [](const RPCError&) {});
  // Send delivers on the thread that calls it, so the item callback blocks this thread at the
  // release gate and leaves the test free to act meanwhile.
  std::thread delivering([&] { EXPECT_TRUE(mMethods.mStreams.at(0).Send(Tick{"EUR", 1})); });
  EXPECT_TRUE(entered.Wait());
  // Taken while the callback is running, so it includes the client's stored copy as well as what
  // the delivery uses. A later drop below this number shows that Complete has begun its work.
  const long copies = token.use_count();
  std::thread completing([&] {
    subscription.Complete();
    completeReturned = true;
  });
  // The client releases its copy of the callbacks first, then Complete waits for the delivery.
  EXPECT_TRUE(quilltest::Eventually([&] { return token.use_count() < copies; }));
  release.Open();
  // Both threads are joined before the flags are read, and before the gates and the subscription
  // they use go out of scope.
  completing.join();
  delivering.join();
  // The callback read the flag after the gate opened and before it returned, so a true value would
  // mean that Complete had come back with the item still being handled.
  EXPECT_FALSE(returnedDuringDelivery);
  EXPECT_TRUE(completeReturned);
}

TEST_F(TypedClientTest, SubscriptionThatCannotBeSentReportsTerminationAtOnce) {
  // From here on each send of the client fails, so the server never learns of the subscription.
  // The error must be reported before Subscribe returns, and the handle then holds no exchange,
  // shown by XID 0.
  mClientSide->SetSendFunction(
      [](const ByteVector&, std::size_t) { return quilltransport::kTransportErrorSendFailed; });
  Outcomes<Tick> ticks;
  const Subscription subscription =
      Subscribe<Tick>(*mClient, "ticker", "EUR", ticks.OnResult(), ticks.OnError());
  EXPECT_EQ(subscription.GetXID(), 0);
  ASSERT_EQ(ticks.mErrors.size(), 1u);
  ExpectError(ticks.mErrors[0], quillmarshal::kErrorConnectionTerminated,
              "RPC connection terminated");
  EXPECT_FALSE(mClient->CompleteAllRequestEx());
}

TEST_F(TypedClientTest, NotifySendsConvertedParams) {
  quillmarshal::Notify(*mClient, "note", "hello", std::vector<int>{1, 2});
  // A notification carries no id, as nothing will answer it. The handler records the text and the
  // count of numbers, so "hello" with [1,2] becomes "hello:2".
  EXPECT_EQ(mClientSide->SentText(0), R"({"method":"note","params":["hello",[1,2]]})");
  EXPECT_EQ(mMethods.mNotes, (std::vector<std::string>{"hello:2"}));
}

TEST_F(TypedClientTest, OnPushHandlesTypedPushes) {
  std::vector<std::string> received;
  // Registers with the process-wide registrar under the name "tick", not with this client. The
  // params fill the handler's arguments in order: the object becomes the Tick and 1 the sequence,
  // giving "EUR4#1".
  quillmarshal::OnPush("tick", [&](Tick tick, std::int64_t sequence) {
    received.push_back(tick.symbol + std::to_string(tick.price) + "#" + std::to_string(sequence));
  });
  EXPECT_TRUE(mServer->GetPusher(mServerSide)
                  ->SendPushNotification(
                      JSON(R"({"method":"tick","params":[{"symbol":"EUR","price":4},1]})")));
  // The handler refers to the local vector, so it has to be unregistered before the test ends.
  quillmarshal::MessageRegistrar::Instance()->UnRegister("tick");
  EXPECT_EQ(received, (std::vector<std::string>{"EUR4#1"}));
}

TEST_F(TypedClientTest, ThrowingCallbacksAreCaughtAndTraced) {
  quilltest::TraceCapture trace("quillmarshal");
  Call<std::int64_t>(
      *mClient, "add", 1, 2, [](std::int64_t) { throw std::runtime_error("result boom"); },
      [](const RPCError&) {});
  // The server echoes the text "x", which is no integer, so the client calls the error callback
  // and that is the one that throws.
  Call<std::int64_t>(
      *mClient, "echo", "x", [](std::int64_t) {},
      [](const RPCError&) { throw std::runtime_error("conversion boom"); });
  // Stays pending until the close below. It throws an int to cover exceptions that have no what()
  // to trace.
  Call<int>(*mClient, "silent", [](int) {}, [](const RPCError&) { throw 5; });
  const Subscription subscription = Subscribe<Tick>(
      *mClient, "ticker", "EUR", [](const Tick&) { throw std::runtime_error("item boom"); },
      [](const RPCError&) { throw std::runtime_error("exchange boom"); });
  const Subscription ended = Subscribe<Tick>(
      *mClient, "ticker", "USD", [](const Tick&) {}, [](const RPCError&) {},
      [] { throw std::runtime_error("end boom"); });
  // The sends report success although the client's callbacks throw on this same thread: the
  // exceptions are stopped on the client's side and do not travel back into the server.
  EXPECT_TRUE(mMethods.mStreams.at(0).Send(Tick{"EUR", 1}));
  EXPECT_TRUE(mMethods.mStreams.at(0).Fail(1, "failed"));
  EXPECT_TRUE(mMethods.mStreams.at(1).End());
  // Ends what is still open: the "silent" call and the EUR subscription. The latter's error
  // callback thus throws a second time, which is why "exchange boom" is expected twice. The USD
  // subscription has already ended and adds nothing.
  EXPECT_EQ(mClientSide->DeliverClose(), 0);  // the subscription hears it too

  std::vector<std::string> lines = trace.Lines();
  std::vector<std::string> expected = {
      "the result callback of the typed call 'add' threw: result boom",
      "the error callback of the typed call 'echo' threw: conversion boom",
      "the result callback of the typed call 'ticker' threw: item boom",
      "the error callback of the typed call 'ticker' threw: exchange boom",
      "the end callback of the typed call 'ticker' threw: end boom",
      "the error callback of the typed call 'silent' threw: an exception that is no "
      "std::exception",
      "the error callback of the typed call 'ticker' threw: exchange boom",
  };
  // The order of the ends at the connection's end is the client's.
  const std::string prefix = "<quillmarshal> <0> ";
  // Cuts each line up to and including the prefix, so whatever precedes it does not matter. A line
  // without the prefix stays whole and makes the comparison fail.
  for (std::string& line : lines) {
    const std::string::size_type start = line.find(prefix);
    if (start != std::string::npos) line.erase(0, start + prefix.size());
  }
  for (std::string& line : expected) line += "\r\n";
  // Both lists are sorted, so the comparison checks which lines appear and how often, but not
  // their order.
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

TEST(TypedClientUnescapingTest, UndoesWhatTheServerEscapes) {
  // Mostly runs of quotes and backslashes in different orders and at the end of the text, where an
  // escape taken for plain text, or the reverse, would change the result. The empty and the plain
  // text must come through unchanged.
  const char16_t* const kTexts[] = {
      u"",        u"plain", u"\"",    u"\\",         u"\\\"",   u"\"\\",
      u"a\\\\\"", u"\"\"",  u"end\\", u"{\"id\":1}", u"\\\\\\", u"q\\\"q\\\\\"",
  };
  for (const char16_t* text : kTexts) {
    const quillmarshal::WString original(text);
    SCOPED_TRACE(quillcore::UTF16to8(original));
    EXPECT_EQ(quillmarshal::UnescapeJSONText(quillmarshal::EscapeJSONText(original)), original);
    // The nesting used for the request in an error answer: quotes are escaped first and JSON
    // second, so JSON is undone first and quotes last.
    EXPECT_EQ(quillmarshal::UnescapeQuotes(quillmarshal::UnescapeJSONText(
                  quillmarshal::EscapeJSONText(quillmarshal::EscapeQuotes(original)))),
              original);
  }
}

}  // namespace
