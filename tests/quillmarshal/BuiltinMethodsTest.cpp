/*
 * Checks the methods a server answers by itself: rpc.methods lists what is registered, rpc.ping
 * tells name, version and health, and rpc.stats reports counts and latencies per method. Each test
 * registers handlers with the shared registrar, sends a request as JSON text through the served
 * session, and compares the reply as text, so the order of members matters. The last tests cover
 * switching these methods off and on and which names belong to them.
 */
#include "BuiltinMethods.h"

#include "support/ScopedHandler.h"
#include "support/ScriptedHandler.h"
#include "support/ServedSession.h"

#include <quillmarshal/MessageRegistrar.h>
#include <quillmarshal/Reply.h>
#include <quillmarshal/Stream.h>
#include <quillmarshal/TypedServer.h>
#include <quillmarshal/Version.h>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using quillmarshal::Reply;
using quillmarshal::Responder;
using quillmarshal::Stream;
using quilltest::ScopedHandler;
using quilltest::ScriptedHandler;

struct Point {
  double x = 0;
  double y = 0;
};

}  // namespace

// Stands outside the anonymous namespace, which is closed above and reopened below for it. It
// names the members that travel, which lets "move" take and return a Point.
QUILLMARSHAL_STRUCT(Point, x, y)

namespace {

class BuiltinMethodsTest : public quilltest::ServedSession {
 protected:
  // Starts from an empty registrar, since a method left by another test would appear in the exact
  // listing expected from rpc.methods.
  void SetUp() override { quillmarshal::MessageRegistrar::TerminateInstance(); }
  void TearDown() override { quillmarshal::MessageRegistrar::TerminateInstance(); }
};

TEST_F(BuiltinMethodsTest, MethodsListsEveryRegistrationSortedWithKindsCountsAndTypes) {
  // Handlers registered directly carry only a kind and a parameter count, so "plain" and "heard"
  // are listed without paramTypes or resultType.
  quillmarshal::MessageRegistrar::Instance()->Register(
      "plain", boost::make_shared<ScriptedHandler>(false, 3));
  quillmarshal::MessageRegistrar::Instance()->Register(
      "heard", boost::make_shared<ScriptedHandler>(true, 1));
  quillmarshal::RegisterMethod("add", [](std::int64_t a, double b) { return a + b; });
  // An optional is listed under the type it wraps, here "string"; the vector shows as "array" and
  // the map as "object".
  quillmarshal::RegisterMethod("move", [](Point p, std::optional<std::string>, std::vector<int>,
                                          std::map<std::string, bool>) { return p; });
  // The leading Reply or Stream is not counted as a parameter. It supplies the result type
  // instead, since the function itself returns nothing.
  quillmarshal::RegisterMethod("later", [](Reply<std::string>, std::nullptr_t) {});
  quillmarshal::RegisterMethod("watch", [](Stream<bool>, quillmarshal::Variant) {});
  // A function returning void is still a request, with "null" as its result type.
  quillmarshal::RegisterMethod("forget", [](const std::string&) {});
  quillmarshal::RegisterNotification("log", [](std::u16string, std::pair<int, int>) {});

  // The reply is sorted by name, not by order of registration. The parameter sent along is
  // ignored, and the built-in methods do not list themselves.
  EXPECT_EQ(
      Call(R"({"id":1,"method":"rpc.methods","params":["ignored"]})"),
      R"({"id":1,"result":[)"
      R"({"kind":"request","name":"add","paramTypes":["number","number"],"params":2,"resultType":"number"},)"
      R"({"kind":"request","name":"forget","paramTypes":["string"],"params":1,"resultType":"null"},)"
      R"({"kind":"notification","name":"heard","params":1},)"
      R"({"kind":"request","name":"later","paramTypes":["null"],"params":1,"resultType":"string"},)"
      R"({"kind":"notification","name":"log","paramTypes":["string","array"],"params":2,"resultType":"null"},)"
      R"({"kind":"request","name":"move","paramTypes":["object","string","array","object"],"params":4,"resultType":"object"},)"
      R"({"kind":"request","name":"plain","params":3},)"
      R"({"kind":"exchange","name":"watch","paramTypes":["any"],"params":1,"resultType":"boolean"}]})");
}

TEST_F(BuiltinMethodsTest, PingTellsNameVersionAndTheHealthTheApplicationSet) {
  const std::string version = QUILLMARSHAL_VERSION;
  EXPECT_EQ(std::string(quillmarshal::Version()), version);
  EXPECT_EQ(
      Call(R"({"id":2,"method":"rpc.ping","params":[]})"),
      R"({"id":2,"result":{"health":"serving","name":"Served","version":")" + version + R"("}})");
  // The quotes in the reason have to come back escaped in the JSON.
  mServer->SetHealth(false, "draining \"db\"");
  EXPECT_EQ(
      Call(R"({"id":3,"method":"rpc.ping","params":[1,2]})"),
      R"({"id":3,"result":{"health":"not-serving","name":"Served","reason":"draining \"db\"","version":")" +
          version + R"("}})");
  // Going back to serving also drops the reason, which the next reply must no longer contain.
  mServer->SetHealth(true);
  EXPECT_EQ(
      Call(R"({"id":4,"method":"rpc.ping","params":[]})"),
      R"({"id":4,"result":{"health":"serving","name":"Served","version":")" + version + R"("}})");
}

TEST_F(BuiltinMethodsTest, StatsReportsTheCalledMethodsOnTheSessionClock) {
  std::vector<Responder> kept;
  auto later = boost::make_shared<ScriptedHandler>(false, 0);
  // Keeping a copy of the responder holds the call open after the handler returns, so the test
  // decides when, and whether, it is answered.
  later->mOnRequest = [&kept](Responder& responder, quillmarshal::Array&) {
    kept.push_back(responder);
  };
  const ScopedHandler registration("later", later);
  // Registered but not called, so it must be missing from the reply.
  const ScopedHandler idle("idle", boost::make_shared<ScriptedHandler>(false, 0));

  Call(R"({"id":1,"method":"later","params":[]})");
  Call(R"({"id":2,"method":"later","params":[]})");
  Call(R"({"id":3,"method":"later","params":[]})");
  // The handler takes no parameters, so this call fails on the count before reaching it and kept
  // still holds three responders. It counts as a call with a latency of 0.
  Call(R"({"id":4,"method":"later","params":[1]})");  // -10003 at once
  Advance(std::chrono::microseconds(120));
  kept.at(0).SendGeneralResult(quilltest::JSON("{}"));
  // Brings the clock to 120 + 1380 = 1500 us for the second answer. The third responder is left
  // unanswered, which gives four calls, three latencies and one still in flight.
  Advance(std::chrono::microseconds(1380));
  kept.at(1).SendError(-5, u"no");

  // Latencies 0, 120 and 1500 us: the median is read from the bucket (100, 200] us.
  EXPECT_EQ(Call(R"({"id":9,"method":"rpc.stats","params":[]})"),
            R"({"id":9,"result":{"methods":[{"calls":4,"errors":{"-10003":1,"-5":1},)"
            R"("inFlight":1,"kind":"request","latency":{"count":3,"max":1500,"p50":200,)"
            R"("p90":1500,"p99":1500},"name":"later"}]}})");
}

TEST_F(BuiltinMethodsTest, SwitchedOffTheNamesReachTheRegistrarLikeAnyOther) {
  // With the built-in methods off, the name is looked up like any other and is unknown until a
  // handler is registered for it.
  mServer->SetBuiltinMethods(false);
  EXPECT_EQ(WithoutOriginalRequest(Call(R"({"id":1,"method":"rpc.ping","params":[]})")),
            R"({"error":{"code":-10002,"message":"Unknown request"},"id":1})");
  auto ping = boost::make_shared<ScriptedHandler>(false, 0);
  ping->mOnRequest = [](Responder& responder, quillmarshal::Array&) {
    responder.SendGeneralResult(quilltest::JSON(R"({"mine":true})"));
  };
  const ScopedHandler registration("rpc.ping", ping);
  EXPECT_EQ(Call(R"({"id":2,"method":"rpc.ping","params":[]})"),
            R"({"id":2,"result":{"mine":true}})");
  // Once switched on again, the built-in method takes precedence over the handler, which stays
  // registered. Its request count of 1 shows that only the middle call reached it.
  mServer->SetBuiltinMethods(true);
  EXPECT_EQ(Call(R"({"id":3,"method":"rpc.ping","params":[]})").find("mine"), std::string::npos);
  EXPECT_EQ(ping->mRequests, 1);
}

TEST_F(BuiltinMethodsTest, OnlyTheThreeNamesAreBuiltIn) {
  for (const char16_t* name : {u"rpc.methods", u"rpc.ping", u"rpc.stats"}) {
    EXPECT_TRUE(quillmarshal::BuiltinMethods::IsBuiltin(name));
  }
  // The match is exact and case-sensitive; sharing the "rpc." prefix is not enough.
  for (const char16_t* name : {u"rpc.cancel", u"rpc.", u"rpc.pings", u"ping", u"RPC.ping"}) {
    EXPECT_FALSE(quillmarshal::BuiltinMethods::IsBuiltin(name));
  }
}

}  // namespace
