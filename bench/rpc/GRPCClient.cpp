// The round-trip benchmarks' gRPC peer, client side: keeps K calls of EchoService.Echo in
// flight on one channel (one connection), timed from filling in the request until the reply
// is in hand.
//   --api sync      K threads, each making blocking calls one after another
//   --api callback  K chains on the callback API: each completion starts the next call
//
//   bench_rpc_grpc_client --connect SPEC [--api sync|callback] [--inflight K] [--seconds S]

#include "BenchArguments.h"
#include "GRPCAddress.h"
#include "LatencyRecorder.h"
#include "echo.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using quillbench::LatencyRecorder;

void RunSync(quillbench::EchoService::Stub& stub, LatencyRecorder& recorder,
             const std::string& payload, int threads) {
  recorder.Start();
  std::vector<std::thread> callers;
  for (int i = 0; i < threads; ++i) {
    callers.emplace_back([&stub, &recorder, &payload] {
      quillbench::EchoMessage request;
      quillbench::EchoMessage reply;
      while (recorder.Running()) {
        const LatencyRecorder::Clock::time_point sent = LatencyRecorder::Clock::now();
        grpc::ClientContext context;
        request.set_payload(payload);
        const grpc::Status status = stub.Echo(&context, request, &reply);
        const LatencyRecorder::Clock::time_point answered = LatencyRecorder::Clock::now();
        if (status.ok() && reply.payload().size() == payload.size()) {
          recorder.Record(sent, answered);
        } else {
          recorder.RecordFailure();
          return;
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
}

// K chains of calls on the callback API; a chain ends when the run is over or a call fails.
// Threads: Run on the main thread; completions on gRPC's threads. Locks: mMutex around
// mChains only.
class CallbackLoop {
 public:
  CallbackLoop(quillbench::EchoService::Stub& stub, LatencyRecorder& recorder,
               const std::string& payload)
      : mStub(stub), mRecorder(recorder), mPayload(payload) {}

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
  struct InFlightCall {
    grpc::ClientContext mContext;
    quillbench::EchoMessage mRequest;
    quillbench::EchoMessage mReply;
    LatencyRecorder::Clock::time_point mSent;
  };

  void Call() {
    auto call = std::make_shared<InFlightCall>();
    call->mSent = LatencyRecorder::Clock::now();
    call->mRequest.set_payload(mPayload);
    mStub.async()->Echo(
        &call->mContext, &call->mRequest, &call->mReply, [this, call](const grpc::Status& status) {
          const LatencyRecorder::Clock::time_point answered = LatencyRecorder::Clock::now();
          const bool ok = status.ok() && call->mReply.payload().size() == mPayload.size();
          if (ok) {
            mRecorder.Record(call->mSent, answered);
          } else {
            mRecorder.RecordFailure();
          }
          if (ok && mRecorder.Running()) {
            Call();
          } else {
            EndChain();
          }
        });
  }

  void EndChain() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (--mChains == 0) mEnded.notify_all();
  }

  quillbench::EchoService::Stub& mStub;
  LatencyRecorder& mRecorder;
  const std::string mPayload;
  std::mutex mMutex;
  std::condition_variable mEnded;
  int mChains = 0;  // guarded by mMutex
};

}  // namespace

int main(int argc, char** argv) {
  const quillbench::BenchArguments arguments = quillbench::ParseBenchArguments(argc, argv, false);
  const std::shared_ptr<grpc::Channel> channel = grpc::CreateChannel(
      quillbench::GRPCAddress(arguments.mSpec), grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
    std::fprintf(stderr, "%s: cannot connect to %s\n", argv[0], arguments.mSpec.c_str());
    return 1;
  }
  const std::unique_ptr<quillbench::EchoService::Stub> stub =
      quillbench::EchoService::NewStub(channel);
  const std::string payload(arguments.mPayloadBytes, 'x');
  LatencyRecorder recorder(arguments);
  if (arguments.mAPI == "sync") {
    RunSync(*stub, recorder, payload, arguments.mInFlight);
  } else {
    CallbackLoop(*stub, recorder, payload).Run(arguments.mInFlight);
  }
  return recorder.Report("grpc-" + arguments.mAPI);
}
