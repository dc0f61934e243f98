// The round-trip benchmarks' gRPC peer, client side: N channels (each its own connection) and
// K calls of EchoService.Echo kept in flight on each, timed from filling in the request until
// the reply is in hand.
//   --api sync      K threads per channel, each making blocking calls one after another
//   --api callback  K chains per channel on the callback API: each completion starts the next
//                   call
//
//   bench_rpc_grpc_client --connect SPEC [--api sync|callback] [--sessions N] [--inflight K]
//                         [--seconds S] [--payload P]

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

void RunSync(const std::vector<std::unique_ptr<quillbench::EchoService::Stub>>& stubs,
             LatencyRecorder& recorder, const std::string& payload, int threads) {
  recorder.Start();
  std::vector<std::thread> callers;
  for (const auto& stub : stubs) {
    for (int i = 0; i < threads; ++i) {
      callers.emplace_back([&stub, &recorder, &payload] {
        quillbench::EchoMessage request;
        quillbench::EchoMessage reply;
        while (recorder.Running()) {
          const LatencyRecorder::Clock::time_point sent = LatencyRecorder::Clock::now();
          grpc::ClientContext context;
          request.set_payload(payload);
          const grpc::Status status = stub->Echo(&context, request, &reply);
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
  }
  for (std::thread& caller : callers) caller.join();
}

// K chains of calls on each stub's callback API; a chain ends when the run is over or a call
// fails.
// Threads: Run on the main thread; completions on gRPC's threads. Locks: mMutex around
// mChains only.
class CallbackLoop {
 public:
  CallbackLoop(const std::vector<std::unique_ptr<quillbench::EchoService::Stub>>& stubs,
               LatencyRecorder& recorder, const std::string& payload)
      : mStubs(stubs), mRecorder(recorder), mPayload(payload) {}

  void Run(int chains) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mChains = chains * static_cast<int>(mStubs.size());
    }
    mRecorder.Start();
    for (const auto& stub : mStubs) {
      for (int i = 0; i < chains; ++i) Call(*stub);
    }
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

  void Call(quillbench::EchoService::Stub& stub) {
    auto call = std::make_shared<InFlightCall>();
    call->mSent = LatencyRecorder::Clock::now();
    call->mRequest.set_payload(mPayload);
    stub.async()->Echo(
        &call->mContext, &call->mRequest, &call->mReply,
        [this, &stub, call](const grpc::Status& status) {
          const LatencyRecorder::Clock::time_point answered = LatencyRecorder::Clock::now();
          const bool ok = status.ok() && call->mReply.payload().size() == mPayload.size();
          if (ok) {
            mRecorder.Record(call->mSent, answered);
          } else {
            mRecorder.RecordFailure();
          }
          if (ok && mRecorder.Running()) {
            Call(stub);
          } else {
            EndChain();
          }
        });
  }

  void EndChain() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (--mChains == 0) mEnded.notify_all();
  }

  const std::vector<std::unique_ptr<quillbench::EchoService::Stub>>& mStubs;
  LatencyRecorder& mRecorder;
  const std::string mPayload;
  std::mutex mMutex;
  std::condition_variable mEnded;
  int mChains = 0;  // guarded by mMutex
};

}  // namespace

int main(int argc, char** argv) {
  const quillbench::BenchArguments arguments = quillbench::ParseBenchArguments(argc, argv, false);
  std::vector<std::unique_ptr<quillbench::EchoService::Stub>> stubs;
  for (int i = 0; i < arguments.mSessions; ++i) {
    // A local subchannel pool: channels to one address would otherwise share one connection.
    grpc::ChannelArguments channelArguments;
    channelArguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    const std::shared_ptr<grpc::Channel> channel =
        grpc::CreateCustomChannel(quillbench::GRPCAddress(arguments.mSpec),
                                  grpc::InsecureChannelCredentials(), channelArguments);
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
      std::fprintf(stderr, "%s: cannot connect to %s\n", argv[0], arguments.mSpec.c_str());
      return 1;
    }
    stubs.push_back(quillbench::EchoService::NewStub(channel));
  }
  const std::string payload(arguments.mPayloadBytes, 'x');
  LatencyRecorder recorder(arguments);
  if (arguments.mAPI == "sync") {
    RunSync(stubs, recorder, payload, arguments.mInFlight);
  } else {
    CallbackLoop(stubs, recorder, payload).Run(arguments.mInFlight);
  }
  return recorder.Report("grpc-" + arguments.mAPI);
}
