// quillmeasure::EchoLoad, which `quillrpc bench` and the round-trip benchmarks share, against an
// in-process server whose "echo" answers as each case needs: which answers it counts, which it
// counts apart, and how a load ends. The end-to-end bench cases cover loads that count.
#include "EchoLoad.h"

#include "CallbackHandlers.h"
#include "LatencyHistogram.h"
#include "Registrations.h"

#include <quillmarshal/RPCClient.h>
#include <quillmarshal/RPCServer.h>
#include <quillmarshal/Responder.h>

#include <quilltransport/Network.h>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillmeasure {
namespace {

using quillmarshal::Array;
using quillmarshal::Responder;
using quillmarshal::Variant;

// Number of calls the load keeps in flight, and so the number of answers still to come once it may
// start no more.
constexpr int kConcurrency = 3;

// Returns the very parameter that was sent, which the load accepts as an echo. front() needs a
// non-empty array; the method is registered with one parameter.
void AnswerWithTheParameter(Responder& responder, Array& params) {
  responder.SendGeneralResult(params.front());
}

// The number 7 is not what was sent, so the load counts the answer as mismatched.
void AnswerWithANumber(Responder& responder, Array&) {
  responder.SendGeneralResult(Variant(new boost::any(std::int64_t(7))));
}

// The exception reaches the client as an error answer, whose text starts with "error -10000: ".
void Throw(Responder&, Array&) { throw std::runtime_error("no echo today"); }

TEST(EchoLoadTest, CountsEchoesInsideTheWindowOnlyAndStopsAtTheFirstError) {
  // With the window closed no call follows the first three, so wrong answers add up to exactly
  // kConcurrency; they are counted even outside the window. In the error case the window never
  // closes, so the load can go idle only because the error stops it.
  const struct {
    const char* mName;
    quillrpc::RequestMethod::Function mEcho;
    bool mWindowOpen;  // false: it closed before the first answer
    std::uint64_t mMismatched;
    const char* mErrorStart;  // of FirstError
  } kCases[] = {
      {"an echo after the window", AnswerWithTheParameter, false, 0, ""},
      {"a wrong answer", AnswerWithANumber, false, kConcurrency, ""},
      {"an error answer", Throw, true, 0, "error -10000: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    // Made anew in each pass, so each case has its own function under the same method name.
    quillrpc::Registrations registrations;
    registrations.Add(kEchoMethod,
                      boost::make_shared<quillrpc::RequestMethod>(kEchoMethod, 1, c.mEcho));
    LatencyHistogram histogram;
    const boost::shared_ptr<quilltransport::Network> network = quilltransport::Network::Create();
    quillmarshal::RPCServer server(network->Listen("memory:echo-load"), u"server");
    auto client =
        std::make_unique<quillmarshal::RPCClient>(network->Connect("memory:echo-load"), u"client");
    EchoLoad load(*client, 16, histogram);

    // Read before Start, so with the window closed the answers arrive after its end.
    const EchoLoad::Clock::time_point now = EchoLoad::Clock::now();
    load.Start(kConcurrency, EchoLoad::Clock::time_point::min(),
               c.mWindowOpen ? EchoLoad::Clock::time_point::max() : now);
    // The minute is only an upper bound; the wait returns true as soon as no call is in flight.
    EXPECT_TRUE(load.WaitIdle(now + std::chrono::seconds(60)));
    EXPECT_EQ(load.Completed(), 0u);
    EXPECT_EQ(histogram.Count(), 0u);
    EXPECT_EQ(load.Mismatched(), c.mMismatched);
    EXPECT_FALSE(load.ConnectionLost());
    // Only the start of the error text is fixed. An empty start would match anything, so the next
    // check compares whether there is an error at all.
    EXPECT_EQ(load.FirstError().substr(0, std::string(c.mErrorStart).size()), c.mErrorStart);
    EXPECT_EQ(load.FirstError().empty(), std::string(c.mErrorStart).empty());
    // Ends the client while the load and the histogram still exist; at the end of the scope the
    // load, declared later, would go first.
    client.reset();
  }
}

TEST(EchoLoadTest, TheEndOfTheConnectionEndsTheLoad) {
  // The server keeps every request unanswered, until the client goes and fails them.
  std::mutex heldMutex;
  // Declared before the server, like the mutex, so both outlive it and the handler's references
  // stay valid.
  std::vector<Responder> held;  // guarded by heldMutex
  quillrpc::Registrations registrations;
  registrations.Add(kEchoMethod, boost::make_shared<quillrpc::RequestMethod>(
                                     kEchoMethod, 1, [&](Responder& responder, Array&) {
                                       const std::lock_guard<std::mutex> lock(heldMutex);
                                       // The copy keeps the request open after the handler has
                                       // returned.
                                       held.push_back(responder);
                                     }));
  LatencyHistogram histogram;
  const boost::shared_ptr<quilltransport::Network> network = quilltransport::Network::Create();
  quillmarshal::RPCServer server(network->Listen("memory:echo-load"), u"server");
  auto client =
      std::make_unique<quillmarshal::RPCClient>(network->Connect("memory:echo-load"), u"client");
  EchoLoad load(*client, 16, histogram);
  load.Start(kConcurrency);
  // Destroying the client fails the waiting calls; without it the load would stay busy until the
  // deadline below.
  client.reset();
  EXPECT_TRUE(load.WaitIdle(EchoLoad::Clock::now() + std::chrono::seconds(60)));
  EXPECT_TRUE(load.ConnectionLost());
  EXPECT_EQ(load.Completed(), 0u);
  // The end of the connection is reported by ConnectionLost alone and does not count as an error
  // answer.
  EXPECT_TRUE(load.FirstError().empty());
}

}  // namespace
}  // namespace quillmeasure
