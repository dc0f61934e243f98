// The round-trip benchmarks' client for this library: keeps K "echo" requests in flight on
// one RPCClient. Each call is timed from building its request until its result callback
// runs; that callback, on the transport thread, sends the next call while the run lasts.
//
//   bench_rpc_quill_client --connect SPEC [--inflight K] [--seconds S] [--payload P]
//                          [--threads N]
// With --threads N the Network runs N I/O threads and the rows are named quillmarshal-ioN.

#include "BenchArguments.h"
#include "LatencyRecorder.h"
#include "QuillEcho.h"

#include <quillmarshal/RPCClient.h>

#include <quilltransport/Network.h>

#include <quillcore/WString.h>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>

namespace {

using quillbench::LatencyRecorder;

// K chains of calls; a chain ends when the run is over or a call fails.
// Threads: Run on the main thread; the callbacks on transport threads.
// Locks: mMutex around mChains only.
class EchoLoop {
 public:
  EchoLoop(quillmarshal::RPCClient& client, LatencyRecorder& recorder, std::size_t payloadBytes)
      : mClient(client), mRecorder(recorder), mPayload(quillbench::MakePayload(payloadBytes)) {}

  // Starts `chains` calls and returns once every chain has ended.
  void Run(int chains) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mChains = chains;
    }
    mRecorder.Start();
    for (int i = 0; i < chains; ++i) Call();
    std::unique_lock<std::mutex> lock(mMutex);
    mEnded.wait(lock, [this] { return mChains == 0; });
  }

 private:
  void Call() {
    const LatencyRecorder::Clock::time_point sent = LatencyRecorder::Clock::now();
    mClient.SendRequest(
        quillbench::MakeEchoRequest(mPayload),
        [this, sent](const quillmarshal::Variant& result) {
          const LatencyRecorder::Clock::time_point answered = LatencyRecorder::Clock::now();
          if (quillbench::IsEchoOf(result, mPayload.size())) {
            mRecorder.Record(sent, answered);
          } else {
            mRecorder.RecordFailure();
          }
          if (mRecorder.Running()) {
            Call();
          } else {
            EndChain();
          }
        },
        [this](std::int32_t code, const quillmarshal::WString& message) {
          std::fprintf(stderr, "echo failed: %d %s\n", code, quillcore::UTF16to8(message).c_str());
          mRecorder.RecordFailure();
          EndChain();
        });
  }

  void EndChain() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (--mChains == 0) mEnded.notify_all();
  }

  quillmarshal::RPCClient& mClient;
  LatencyRecorder& mRecorder;
  const quillmarshal::WString mPayload;
  std::mutex mMutex;
  std::condition_variable mEnded;
  int mChains = 0;  // guarded by mMutex
};

}  // namespace

int main(int argc, char** argv) {
  const quillbench::BenchArguments arguments = quillbench::ParseBenchArguments(argc, argv, false);
  quilltransport::NetworkOptions options;
  if (arguments.mThreads > 0) options.mIOThreads = arguments.mThreads;
  LatencyRecorder recorder(arguments);
  try {
    const boost::shared_ptr<quilltransport::Network> network =
        quilltransport::Network::Create(options);
    const boost::shared_ptr<quilltransport::Session> session = network->Connect(arguments.mSpec);
    {
      quillmarshal::RPCClient client(session, quillcore::AsciiToUTF16("bench"));
      EchoLoop loop(client, recorder, arguments.mPayloadBytes);
      loop.Run(arguments.mInFlight);
    }
    session->Disconnect();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s: %s\n", argv[0], failure.what());
    return 1;
  }
  const std::string threads =
      arguments.mThreads > 0 ? "-io" + std::to_string(arguments.mThreads) : std::string();
  return recorder.Report("quillmarshal" + threads);
}
