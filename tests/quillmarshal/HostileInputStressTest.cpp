#include "support/Endpoints.h"
#include "support/Eventually.h"
#include "support/Frames.h"
#include "support/JSON.h"
#include "support/Ledger.h"
#include "support/RawSocket.h"
#include "support/ResidentMemory.h"
#include "support/ScopedHandler.h"
#include "support/ScriptedHandler.h"
#include "support/StandardMethods.h"
#include "support/StressBudget.h"
#include "support/ValueTrees.h"

#include <quillmarshal/RPCClient.h>
#include <quillmarshal/RPCServer.h>

#include <quilltransport/Network.h>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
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
using quillmarshal::Responder;
using quillmarshal::RPCClient;
using quillmarshal::RPCServer;
using quilltest::Frame;
using quilltest::FrameHeader;
using quilltest::Int;
using quilltest::Kind;
using quilltest::Message;
using quilltest::RawConnect;
using quilltest::ScopedHandler;
using quilltest::ScriptedHandler;
using quilltest::Units;
using quilltest::Wide;

using quilltest::Bytes;
using quilltest::Join;

constexpr std::size_t kFrameLimit = 64u * 1024u * 1024u;

Bytes RandomBytes() {
  std::mt19937 random(7);
  Bytes bytes(256 * 1024);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

Bytes RandomFramesOfOddAndEvenLength() {
  std::mt19937 random(11);
  std::vector<Bytes> frames;
  for (int i = 0; i < 2000; ++i) {
    Bytes body(random() % 301);
    for (auto& byte : body) byte = static_cast<std::uint8_t>(random());
    frames.push_back(Frame(body));
  }
  return Join(frames);
}

Bytes RequestsOfOddByteCount() {
  Bytes body = Units(R"({"id":1,"method":"add","params":[1,2]})");
  body.push_back('x');
  return Join(std::vector<Bytes>(100, Frame(body)));
}

Bytes RequestsWithoutZeroUnit() {
  std::vector<Bytes> frames(100, Frame(Units(R"({"id":1,"method":"add","params":[1,2]})", false)));
  frames.push_back(Frame({}));
  frames.push_back(Frame({0}));
  return Join(frames);
}

// A header, then 1 MB of the body it announces.
Bytes Announcing(std::uint32_t length) {
  Bytes bytes = FrameHeader(length);
  bytes.resize(bytes.size() + 1024 * 1024, '{');
  return bytes;
}

Bytes FrameOverTheLimit() { return Announcing(static_cast<std::uint32_t>(kFrameLimit + 1)); }
Bytes FrameThatNeverEnds() { return Announcing(static_cast<std::uint32_t>(kFrameLimit)); }
Bytes LargestFrameHeader() { return FrameHeader(0xFFFFFFFFu); }

Bytes HundredThousandLevelsOfNesting() {
  constexpr std::size_t kLevels = 100000;
  const std::string arrays = R"({"id":5,"method":"echo","params":[)" + std::string(kLevels, '[') +
                             std::string(kLevels, ']') + "]}";
  std::string objects = R"({"id":6,"method":"echo","params":[)";
  for (std::size_t i = 0; i < kLevels; ++i) objects += R"({"a":)";
  objects += "1" + std::string(kLevels, '}') + "]}";
  return Join({Frame(Units(arrays)), Frame(Units(objects))});
}

// 25 million units: 50 MB on the wire, inside the frame limit.
Bytes FiftyMegabyteString() {
  return Frame(Units(R"({"id":7,"method":"echo","params":[")" +
                     std::string(25u * 1000u * 1000u, 'x') + R"("]})"));
}

Bytes ObjectOfAMillionMembers() {
  std::string text = R"({"id":8,"method":"echo","params":[{)";
  for (int i = 0; i < 1000000; ++i) {
    if (i > 0) text += ',';
    text += "\"m" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return Frame(Units(text + "}]}"));
}

// "id", "xid", "method" and "params" of every kind but the right one, and missing "params".
Bytes MembersOfEveryWrongKind() {
  const char* const kKinds[] = {
      R"("x")", "1.5", "null", "true", "[1]", R"({"a":1})", "-1", "18446744073709551615", "1e999"};
  std::vector<Bytes> frames;
  for (const std::string kind : kKinds) {
    for (const std::string& text : {
             R"({"id":)" + kind + R"(,"method":"add","params":[1,2]})",
             R"({"xid":)" + kind + R"(,"method":"add","params":[1,2]})",
             R"({"id":9,"method":)" + kind + R"(,"params":[1,2]})",
             R"({"id":9,"method":"add","params":)" + kind + "}",
             R"({"xid":9,"method":"add","params":)" + kind + "}",
             R"({"method":"note","params":)" + kind + "}",
             R"({"id":9,"method":"add","params":[)" + kind + ",2]}",
         }) {
      frames.push_back(Frame(Units(text)));
    }
  }
  for (const char* text :
       {R"({"id":9,"method":"add"})", R"({"xid":9,"method":"add"})", R"({"method":"note"})"}) {
    frames.push_back(Frame(Units(text)));
  }
  return Join(frames);
}

// One hostile writing: the bytes a peer puts on the wire, and how many peers write them at
// once, each on its own connection. `mHeaderOnly` marks writings whose frames never
// complete, for which the server may hold little memory at all.
struct Hostility {
  const char* mName;
  Bytes (*mBytes)();
  bool mHeaderOnly;
  int mPeers;
};

const Hostility kHostilities[] = {
    {"RandomBytes", RandomBytes, false, 2},
    {"RandomFramesOfOddAndEvenLength", RandomFramesOfOddAndEvenLength, false, 2},
    {"RequestsOfOddByteCount", RequestsOfOddByteCount, false, 2},
    {"RequestsWithoutZeroUnit", RequestsWithoutZeroUnit, false, 2},
    {"FrameOverTheLimit", FrameOverTheLimit, true, 2},
    {"FrameThatNeverEnds", FrameThatNeverEnds, true, 2},
    {"LargestFrameHeader", LargestFrameHeader, true, 2},
    {"HundredThousandLevelsOfNesting", HundredThousandLevelsOfNesting, false, 2},
    {"FiftyMegabyteString", FiftyMegabyteString, false, 1},
    {"ObjectOfAMillionMembers", ObjectOfAMillionMembers, false, 1},
    {"MembersOfEveryWrongKind", MembersOfEveryWrongKind, false, 2},
};

class HostileInputStressTest : public ::testing::TestWithParam<Kind> {
 protected:
  HostileInputStressTest() {
    mEcho->mOnRequest = [](Responder& responder, Array& params) {
      responder.SendGeneralResult(params[0]);
    };
  }

  void SetUp() override {
    quilltransport::NetworkOptions options;
    options.mIOThreads = 4;
    options.mMaxMessageBytes = kFrameLimit;
    mNetwork = quilltransport::Network::Create(options);
    mTransportServer = mNetwork->Listen(quilltest::ListenSpecFor(GetParam(), "hostile"));
    mServer = std::make_unique<RPCServer>(mTransportServer, Wide("hostile-server"));
    mClient = quilltest::LedgeredClient(mLedger, mNetwork->Connect(mTransportServer->GetSpec()),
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
        Message("add", {Int(a), Int(b)}),
        [ended, onResult = callbacks.first](const quillmarshal::Variant& result) {
          onResult(result);
          *ended = 1;
        },
        [ended, onError = callbacks.second](std::int32_t code, const quillmarshal::WString& text) {
          onError(code, text);
          *ended = 2;
        });
    return quilltest::Eventually([&] { return *ended != 0; }, std::chrono::milliseconds(1)) &&
           *ended == 1;
  }

  // Not the standard methods: "note" takes one param here.
  boost::shared_ptr<ScriptedHandler> mAdd = quilltest::MakeAddHandler();
  boost::shared_ptr<ScriptedHandler> mEcho = boost::make_shared<ScriptedHandler>(false, 1);
  boost::shared_ptr<ScriptedHandler> mNote = boost::make_shared<ScriptedHandler>(true, 1);
  ScopedHandler mAddRegistration{"add", mAdd};
  ScopedHandler mEchoRegistration{"echo", mEcho};
  ScopedHandler mNoteRegistration{"note", mNote};

  quilltest::Ledger mLedger;
  std::uint64_t mGeneration = 0;
  boost::shared_ptr<quilltransport::Network> mNetwork;
  boost::shared_ptr<quilltransport::Server> mTransportServer;
  std::unique_ptr<RPCServer> mServer;
  boost::shared_ptr<RPCClient> mClient;
};

TEST_P(HostileInputStressTest, ServerKeepsServingOthersWhilePeersMisbehave) {
  ASSERT_TRUE(Served(1, 2));
  quilltest::ResetPeakResident();
  const std::size_t baseline = quilltest::PeakResidentBytes();
  std::size_t highest = baseline;

  // The well-behaved client keeps asking on its own thread all along.
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> unserved{0};
  std::thread steady([&] {
    for (std::int64_t n = 0; !stop; ++n) {
      if (!Served(n, n)) ++unserved;
    }
  });

  for (const Hostility& hostility : kHostilities) {
    SCOPED_TRACE(hostility.mName);
    const Bytes bytes = hostility.mBytes();
    const std::size_t before = quilltest::ResidentBytes();
    std::vector<std::thread> peers;
    for (int i = 0; i < hostility.mPeers; ++i) {
      peers.emplace_back([&] {
        quilltest::RawSocket peer = RawConnect(mTransportServer->GetSpec());
        EXPECT_TRUE(peer.IsOpen());
        // The write may stop early: the server drops a peer past the limit.
        if (peer.IsOpen()) peer.WriteAll(bytes);
      });
    }
    for (std::thread& peer : peers) peer.join();
    EXPECT_TRUE(Served(40, 2)) << "the server stopped serving after " << hostility.mName;
    const std::size_t peak = quilltest::PeakResidentBytes();
    highest = std::max(highest, peak);
    std::printf("[ stress   ] %s: %.1f MB written, peak resident %.0f MB\n", hostility.mName,
                quilltest::Megabytes(hostility.mPeers * bytes.size()), quilltest::Megabytes(peak));
    if (hostility.mHeaderOnly && !quilltest::kSanitized) {
      // Nothing is reserved for what a header announces, only for what arrives.
      EXPECT_LT(peak, before + kFrameLimit / 4);
    }
    quilltest::ResetPeakResident();
  }
  stop = true;
  steady.join();

  EXPECT_EQ(unserved.load(), 0u);
  EXPECT_TRUE(Served(2, 3));
  const std::size_t peakGrowth = highest - baseline;
  std::printf("[ stress   ] peak resident growth %.0f MB over a frame limit of %.0f MB\n",
              quilltest::Megabytes(peakGrowth), quilltest::Megabytes(kFrameLimit));
  if (!quilltest::kSanitized) {
    // The largest frame in a few forms at once (bytes, text, tree, answer); a value tree of
    // many small members takes about fifteen times its text.
    EXPECT_LT(peakGrowth, 16 * kFrameLimit);
  }
  mClient.reset();
  mLedger.ExpectExactlyOnce(quilltest::KindName({GetParam(), 0}) + " well-behaved client");
}

INSTANTIATE_TEST_SUITE_P(Wires, HostileInputStressTest, ::testing::Values(Kind::kUnix, Kind::kTCP),
                         quilltest::KindName);

}  // namespace
