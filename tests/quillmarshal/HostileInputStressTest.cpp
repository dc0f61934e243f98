#include <quillmarshal/RPCClient.h>
#include <quillmarshal/RPCServer.h>

#include "StressSupport.h"

#include <quilltransport/Network.h>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

// Peers on raw sockets write whatever they like to a server over real sessions: random
// bytes, odd byte counts, frames without a zero unit, frames over the size limit, deep
// nesting, huge strings and objects, members of every wrong kind. The server keeps serving a
// well-behaved client on another session throughout, nothing crashes, and memory stays
// bounded by the frame limit.

namespace {

using quillmarshal::Array;
using quillmarshal::ReadInteger;
using quillmarshal::Responder;
using quillmarshal::RPCClient;
using quillmarshal::RPCServer;
using rpctest::ScopedHandler;
using rpctest::ScriptedHandler;
using rpctest::Wide;
using stresstest::Frame;
using stresstest::FrameHeader;
using stresstest::Integer;
using stresstest::Message;
using stresstest::RawPeer;
using stresstest::Units;
using stresstest::Wire;

typedef std::vector<std::uint8_t> Bytes;

constexpr std::size_t kFrameLimit = 64u * 1024u * 1024u;

Bytes Join(const std::vector<Bytes>& parts) {
  Bytes joined;
  for (const Bytes& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

// One hostile peer's writing: a name and the bytes it puts on the wire. `mHeaderOnly` marks
// writings whose frames never complete, for which the server may hold little memory at all.
struct Hostility {
  const char* mName;
  std::function<Bytes()> mBytes;
  bool mHeaderOnly = false;
};

std::vector<Hostility> Hostilities() {
  std::vector<Hostility> cases;
  cases.push_back({"RandomBytes", [] {
                     std::mt19937 random(7);
                     Bytes bytes(256 * 1024);
                     for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
                     return bytes;
                   }});
  cases.push_back({"RandomFramesOfOddAndEvenLength", [] {
                     std::mt19937 random(11);
                     std::vector<Bytes> frames;
                     for (int i = 0; i < 2000; ++i) {
                       Bytes body(random() % 301);
                       for (auto& byte : body) byte = static_cast<std::uint8_t>(random());
                       frames.push_back(Frame(body));
                     }
                     return Join(frames);
                   }});
  cases.push_back({"RequestsOfOddByteCount", [] {
                     Bytes body = Units(R"({"id":1,"method":"add","params":[1,2]})");
                     body.push_back('x');
                     std::vector<Bytes> frames(100, Frame(body));
                     return Join(frames);
                   }});
  cases.push_back({"RequestsWithoutZeroUnit", [] {
                     std::vector<Bytes> frames(
                         100, Frame(Units(R"({"id":1,"method":"add","params":[1,2]})", false)));
                     frames.push_back(Frame({}));
                     frames.push_back(Frame({0}));
                     return Join(frames);
                   }});
  cases.push_back({"FrameOverTheLimit", [] {
                     Bytes bytes = FrameHeader(static_cast<std::uint32_t>(kFrameLimit + 1));
                     bytes.resize(bytes.size() + 1024 * 1024, '{');
                     return bytes;
                   },
                   true});
  cases.push_back({"LargestFrameHeader", [] { return FrameHeader(0xFFFFFFFFu); }, true});
  cases.push_back({"FrameThatNeverEnds", [] {
                     Bytes bytes = FrameHeader(static_cast<std::uint32_t>(kFrameLimit));
                     bytes.resize(bytes.size() + 1024 * 1024, '{');
                     return bytes;
                   },
                   true});
  cases.push_back({"HundredThousandLevelsOfNesting", [] {
                     constexpr std::size_t kLevels = 100000;
                     const std::string text = R"({"id":5,"method":"echo","params":[)" +
                                              std::string(kLevels, '[') + std::string(kLevels, ']') +
                                              "]}";
                     const std::string objects = R"({"id":6,"method":"echo","params":[)" +
                                                 [] {
                                                   std::string nested;
                                                   for (std::size_t i = 0; i < kLevels; ++i) {
                                                     nested += R"({"a":)";
                                                   }
                                                   return nested + "1" + std::string(kLevels, '}');
                                                 }() +
                                                 "]}";
                     return Join({Frame(Units(text)), Frame(Units(objects))});
                   }});
  cases.push_back({"FiftyMegabyteString", [] {
                     // 25 million units: 50 MB on the wire, inside the frame limit.
                     const std::string text = R"({"id":7,"method":"echo","params":[")" +
                                              std::string(25u * 1000u * 1000u, 'x') + R"("]})";
                     return Frame(Units(text));
                   }});
  cases.push_back({"ObjectOfAMillionMembers", [] {
                     std::string text = R"({"id":8,"method":"echo","params":[{)";
                     for (int i = 0; i < 1000000; ++i) {
                       if (i > 0) text += ',';
                       text += "\"m" + std::to_string(i) + "\":" + std::to_string(i);
                     }
                     text += "}]}";
                     return Frame(Units(text));
                   }});
  cases.push_back({"MembersOfEveryWrongKind", [] {
                     const char* kinds[] = {R"("x")", "1.5", "null", "true", "[1]", R"({"a":1})",
                                            "-1", "18446744073709551615", "1e999"};
                     std::vector<Bytes> frames;
                     for (const char* kind : kinds) {
                       const std::string value = kind;
                       for (const std::string& text : {
                                R"({"id":)" + value + R"(,"method":"add","params":[1,2]})",
                                R"({"xid":)" + value + R"(,"method":"add","params":[1,2]})",
                                R"({"id":9,"method":)" + value + R"(,"params":[1,2]})",
                                R"({"id":9,"method":"add","params":)" + value + "}",
                                R"({"xid":9,"method":"add","params":)" + value + "}",
                                R"({"method":"note","params":)" + value + "}",
                                R"({"id":9,"method":"add","params":[)" + value + ",2]}",
                            }) {
                         frames.push_back(Frame(Units(text)));
                       }
                     }
                     frames.push_back(Frame(Units(R"({"id":9,"method":"add"})")));
                     frames.push_back(Frame(Units(R"({"method":"note"})")));
                     frames.push_back(Frame(Units(R"({"xid":9,"method":"add"})")));
                     return Join(frames);
                   }});
  return cases;
}

class HostileInputStressTest : public ::testing::TestWithParam<Wire> {
 protected:
  HostileInputStressTest() {
    mAdd->mOnRequest = [](Responder& responder, Array& params) {
      responder.SendGeneralResult(Integer(ReadInteger(params[0]) + ReadInteger(params[1])));
    };
    mEcho->mOnRequest = [](Responder& responder, Array& params) {
      responder.SendGeneralResult(params[0]);
    };
    mAdd->mOnExchange = [](boost::shared_ptr<quillmarshal::Pusher> pusher, std::int64_t xid,
                           Array& params) {
      pusher->SendResponseExGeneral(xid, Integer(ReadInteger(params[0]) + ReadInteger(params[1])));
    };
  }

  void SetUp() override {
    quilltransport::NetworkOptions options;
    options.mIOThreads = 4;
    options.mMaxMessageBytes = kFrameLimit;
    mNetwork = quilltransport::Network::Create(options);
    mTransportServer = mNetwork->Listen(stresstest::ListenSpec(GetParam(), "hostile"));
    mServer = std::make_unique<RPCServer>(mTransportServer, Wide("hostile-server"));
    mClient = stresstest::LedgeredClient(mLedger, mNetwork->Connect(mTransportServer->GetSpec()),
                                         mGeneration);
  }

  void TearDown() override {
    mClient.reset();
    mServer.reset();
    mTransportServer.reset();
    mNetwork.reset();
  }

  // The well-behaved client asks for a + b and gets it, before the deadline.
  // The ledger checks the result; a request that ends with an error is not served.
  bool Served(std::int64_t a, std::int64_t b) {
    const auto ended = std::make_shared<std::atomic<int>>(0);  // 1 result, 2 error
    const auto callbacks = mLedger.Request(mGeneration, a + b);
    mClient->SendRequest(
        Message("add", {Integer(a), Integer(b)}),
        [ended, onResult = callbacks.first](const quillmarshal::Variant& result) {
          onResult(result);
          *ended = 1;
        },
        [ended, onError = callbacks.second](std::int32_t code, const quillmarshal::WString& text) {
          onError(code, text);
          *ended = 2;
        });
    const auto deadline = stresstest::After(rpctest::kDeadline.count());
    while (*ended == 0) {
      if (stresstest::Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return *ended == 1;
  }

  boost::shared_ptr<ScriptedHandler> mAdd = boost::make_shared<ScriptedHandler>(false, 2);
  boost::shared_ptr<ScriptedHandler> mEcho = boost::make_shared<ScriptedHandler>(false, 1);
  boost::shared_ptr<ScriptedHandler> mNote = boost::make_shared<ScriptedHandler>(true, 1);
  ScopedHandler mAddRegistration{"add", mAdd};
  ScopedHandler mEchoRegistration{"echo", mEcho};
  ScopedHandler mNoteRegistration{"note", mNote};

  stresstest::Ledger mLedger;
  std::uint64_t mGeneration = 0;
  boost::shared_ptr<quilltransport::Network> mNetwork;
  boost::shared_ptr<quilltransport::Server> mTransportServer;
  std::unique_ptr<RPCServer> mServer;
  boost::shared_ptr<RPCClient> mClient;
};

TEST_P(HostileInputStressTest, ServerKeepsServingOthersWhilePeersMisbehave) {
  ASSERT_TRUE(Served(1, 2));
  stresstest::ResetPeakResident();
  const std::size_t baseline = stresstest::PeakResidentBytes();
  std::size_t highest = baseline;

  // The well-behaved client keeps asking on its own thread all along.
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> unserved{0};
  std::thread steady([&] {
    for (std::int64_t n = 0; !stop; ++n) {
      if (!Served(n, n)) ++unserved;
    }
  });

  for (const Hostility& hostility : Hostilities()) {
    SCOPED_TRACE(hostility.mName);
    const Bytes bytes = hostility.mBytes();
    const std::size_t before = stresstest::ResidentBytes();
    // Two peers at once write the same, each on its own connection.
    std::vector<std::thread> peers;
    for (int i = 0; i < 2; ++i) {
      peers.emplace_back([&] {
        RawPeer peer(mTransportServer->GetSpec());
        EXPECT_TRUE(peer.IsOpen());
        if (peer.IsOpen()) peer.Write(bytes);  // may stop early: the server drops a peer past the limit
      });
    }
    for (std::thread& peer : peers) peer.join();
    EXPECT_TRUE(Served(40, 2)) << "the server stopped serving after " << hostility.mName;
    const std::size_t peak = stresstest::PeakResidentBytes();
    highest = std::max(highest, peak);
    std::printf("[ stress   ] %s: %.1f MB written, peak resident %.0f MB\n", hostility.mName,
                stresstest::Megabytes(2 * bytes.size()), stresstest::Megabytes(peak));
    if (hostility.mHeaderOnly && !stresstest::kSanitized) {
      // Nothing is reserved for what a header announces, only for what arrives.
      EXPECT_LT(peak, before + kFrameLimit / 4);
    }
    stresstest::ResetPeakResident();
  }
  stop = true;
  steady.join();

  EXPECT_EQ(unserved.load(), 0u);
  EXPECT_TRUE(Served(2, 3));
  const std::size_t peakGrowth = highest - baseline;
  std::printf("[ stress   ] peak resident growth %.0f MB over a frame limit of %.0f MB\n",
              stresstest::Megabytes(peakGrowth), stresstest::Megabytes(kFrameLimit));
  if (!stresstest::kSanitized) {
    // A few copies of the largest frame (bytes, text, tree, answer) at once, per peer.
    EXPECT_LT(peakGrowth, 24 * kFrameLimit);
  }
  mClient.reset();
  mLedger.ExpectExactlyOnce(stresstest::WireName({GetParam(), 0}) + " well-behaved client");
}

INSTANTIATE_TEST_SUITE_P(Wires, HostileInputStressTest,
                         ::testing::Values(Wire::kUnix, Wire::kTcp), stresstest::WireName);

}  // namespace
