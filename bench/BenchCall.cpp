// The cost of the typed layer on one call: "add" with two unsigned integers, answered with
// their sum, on one RPCServer and one RPCClient joined by the memory: transport in this process.
//
// Cases, each sending kBatch requests back to back and waiting for their kBatch answers:
//   Call/raw    the request tree built by hand, a MessageHandlerBase that reads the params
//               with any_cast and answers through the Responder, the result read with any_cast
//   Call/typed  Call<std::uint64_t> with the arguments, and RegisterMethod with a lambda
// Both methods live on the same server and do the same work; the raw case even keeps its
// method name as UTF-16 ready, which the typed case converts on every call. Time is real time
// (the calls overlap, so it shows what a caller waits for); the CPU column is the whole
// process's (the client's and the server's threads together). After the run a line gives the
// typed case's figures as ratios of the raw case's in the same run (with
// --benchmark_repetitions, of the medians; --benchmark_enable_random_interleaving=true spreads
// the load of a shared machine over both).

#include "ConsoleFormat.h"

#include <quillmarshal/MessageHandlerBase.h>
#include <quillmarshal/MessageRegistrar.h>
#include <quillmarshal/RPCClient.h>
#include <quillmarshal/RPCServer.h>
#include <quillmarshal/Responder.h>
#include <quillmarshal/TypedClient.h>
#include <quillmarshal/TypedServer.h>

#include <quilltransport/Network.h>

#include <quillcore/Serialization.h>
#include <quillcore/WString.h>

#include <boost/make_shared.hpp>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using quillmarshal::Array;
using quillmarshal::Object;
using quillmarshal::RPCClient;
using quillmarshal::Variant;
using quillmarshal::WString;

constexpr int kBatch = 32;
constexpr char kRawMethod[] = "add.raw";
constexpr char kTypedMethod[] = "add.typed";

class RawAdd final : public quillmarshal::MessageHandlerBase {
 public:
  void HandleRequest(quillmarshal::Responder& responder, Array& params) override {
    const std::uint64_t sum =
        boost::any_cast<std::uint64_t>(*params[0]) + boost::any_cast<std::uint64_t>(*params[1]);
    responder.SendGeneralResult(Variant(new boost::any(sum)));
  }
  void HandleNotification(Array&) override {}
  void HandleExchange(boost::shared_ptr<quillmarshal::Pusher>, std::int64_t, Array&) override {}
  std::uint32_t GetParameterCount() const override { return 2; }
  bool IsNotificationHandler() const override { return false; }
};

// Counts the answers of one batch. Threads: Expect and Wait on the benchmark's thread, the
// answers on a transport thread. Locks: mMutex around the counts.
class Batch {
 public:
  void Expect(int count) {
    std::lock_guard<std::mutex> lock(mMutex);
    mPending = count;
  }

  void Answer(bool right) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!right) ++mWrong;
    if (--mPending == 0) mDone.notify_one();
  }

  // False when an answer was wrong or a batch took longer than 10 seconds.
  bool Wait() {
    std::unique_lock<std::mutex> lock(mMutex);
    return mDone.wait_for(lock, std::chrono::seconds(10), [this] { return mPending == 0; }) &&
           mWrong == 0;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mDone;
  int mPending = 0;  // guarded by mMutex
  int mWrong = 0;    // guarded by mMutex
};

// The server, the client and the answer count that every case uses. The count outlives the
// client, so that an answer after a Wait that gave up still finds it.
class Connection {
 public:
  Connection() {
    quillmarshal::MessageRegistrar::Instance()->Register(kRawMethod, boost::make_shared<RawAdd>());
    quillmarshal::RegisterMethod(kTypedMethod,
                                 [](std::uint64_t a, std::uint64_t b) { return a + b; });
    mNetwork = quilltransport::Network::Create();
    mServer = std::make_unique<quillmarshal::RPCServer>(mNetwork->Listen("memory:bench-call"),
                                                        quillcore::AsciiToUTF16("bench-server"));
    mClient = std::make_unique<RPCClient>(mNetwork->Connect("memory:bench-call"),
                                          quillcore::AsciiToUTF16("bench-client"));
  }

  ~Connection() {
    mClient.reset();
    mServer.reset();
    mNetwork.reset();
    quillmarshal::MessageRegistrar::Instance()->UnRegister(kRawMethod);
    quillmarshal::MessageRegistrar::Instance()->UnRegister(kTypedMethod);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  RPCClient& Client() { return *mClient; }
  Batch& Answers() { return mAnswers; }

 private:
  Batch mAnswers;
  boost::shared_ptr<quilltransport::Network> mNetwork;
  std::unique_ptr<quillmarshal::RPCServer> mServer;
  std::unique_ptr<RPCClient> mClient;
};

void CallRaw(benchmark::State& state, Connection* connection) {
  RPCClient& client = connection->Client();
  const WString method = quillcore::AsciiToUTF16(kRawMethod);
  Batch* batch = &connection->Answers();
  std::uint64_t a = 0;
  for (auto _ : state) {
    batch->Expect(kBatch);
    for (int i = 0; i < kBatch; ++i, ++a) {
      Variant request(new boost::any(Object()));
      quillcore::AddToObject(*request, "method", boost::any(method));
      quillcore::AddToObject(
          *request, "params",
          boost::any(Array{Variant(new boost::any(a)), Variant(new boost::any(std::uint64_t(2)))}));
      const std::uint64_t expected = a + 2;
      client.SendRequest(
          request,
          [batch, expected](const Variant& result) {
            const auto* sum = boost::any_cast<std::uint64_t>(result.get());
            batch->Answer(sum != nullptr && *sum == expected);
          },
          [batch](std::int32_t, const WString&) { batch->Answer(false); });
    }
    if (!batch->Wait()) {
      state.SkipWithError("a call failed or got a wrong sum");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void CallTyped(benchmark::State& state, Connection* connection) {
  RPCClient& client = connection->Client();
  Batch* batch = &connection->Answers();
  std::uint64_t a = 0;
  for (auto _ : state) {
    batch->Expect(kBatch);
    for (int i = 0; i < kBatch; ++i, ++a) {
      const std::uint64_t expected = a + 2;
      quillmarshal::Call<std::uint64_t>(
          client, kTypedMethod, a, std::uint64_t(2),
          [batch, expected](std::uint64_t sum) { batch->Answer(sum == expected); },
          [batch](const quillmarshal::RPCError&) { batch->Answer(false); });
    }
    if (!batch->Wait()) {
      state.SkipWithError("a call failed or got a wrong sum");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The console output, followed by the typed case's time per call as a ratio of the raw case's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (!quillbench::CountsForSummary(run)) continue;
      mTimes[run.run_name.function_name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto raw = mTimes.find("Call/raw");
    const auto typed = mTimes.find("Call/typed");
    if (raw == mTimes.end() || typed == mTimes.end()) return;
    if (raw->second.first <= 0 || raw->second.second <= 0) return;
    char line[160];
    std::snprintf(line, sizeof line,
                  "\nCall/typed as a ratio of Call/raw: real time %.3f, process CPU time %.3f\n",
                  typed->second.first / raw->second.first,
                  typed->second.second / raw->second.second);
    GetOutputStream() << line;
  }

 private:
  // case name -> real time and CPU time of the whole process per batch
  std::map<std::string, std::pair<double, double>> mTimes;
};

}  // namespace

int main(int argc, char** argv) {
  // Initialize takes the flags it knows out of argv: look for the format before it does.
  const bool otherFormat = quillbench::OtherFormatRequested(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  {
    Connection connection;
    benchmark::RegisterBenchmark("Call/raw", CallRaw, &connection)
        ->MeasureProcessCPUTime()
        ->UseRealTime();
    benchmark::RegisterBenchmark("Call/typed", CallTyped, &connection)
        ->MeasureProcessCPUTime()
        ->UseRealTime();
    if (otherFormat) {
      benchmark::RunSpecifiedBenchmarks();
    } else {
      RatioReporter reporter(isatty(STDOUT_FILENO) != 0 ? RatioReporter::OO_ColorTabular
                                                        : RatioReporter::OO_Tabular);
      benchmark::RunSpecifiedBenchmarks(&reporter);
    }
  }
  benchmark::Shutdown();
  return 0;
}
