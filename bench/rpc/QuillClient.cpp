// The round-trip benchmarks' client for this library: keeps K "echo" requests in flight on
// one RPCClient with quillmeasure::EchoLoad. Each call is timed from building its request
// until its result callback runs; that callback, on the transport thread, sends the next call
// while the run lasts.
//
//   bench_rpc_quill_client --connect SPEC [--inflight K] [--seconds S] [--payload P]
//                          [--threads N]
// With --threads N the Network runs N I/O threads and the rows are named quillmarshal-ioN.

#include "BenchArguments.h"
#include "EchoLoad.h"
#include "LatencyRecorder.h"

#include <quillmarshal/RPCClient.h>

#include <quilltransport/Network.h>

#include <quillcore/WString.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

int main(int argc, char** argv) {
  const quillbench::BenchArguments arguments = quillbench::ParseBenchArguments(argc, argv, false);
  quilltransport::NetworkOptions options;
  if (arguments.mThreads > 0) options.mIOThreads = arguments.mThreads;
  quillbench::LatencyRecorder recorder(arguments);
  try {
    const boost::shared_ptr<quilltransport::Network> network =
        quilltransport::Network::Create(options);
    const boost::shared_ptr<quilltransport::Session> session = network->Connect(arguments.mSpec);
    auto client =
        std::make_unique<quillmarshal::RPCClient>(session, quillcore::AsciiToUTF16("bench"));
    quillmeasure::EchoLoad load(*client, arguments.mPayloadBytes, recorder.Histogram());
    recorder.Start();
    load.Start(arguments.mInFlight, recorder.Open(), recorder.Close());
    if (!load.WaitIdle(recorder.Close() + std::chrono::seconds(10))) {
      std::fprintf(stderr, "echo failed: requests still unanswered 10 s after the end\n");
      recorder.RecordFailure();
    } else if (load.ConnectionLost()) {
      std::fprintf(stderr, "echo failed: the connection ended\n");
      recorder.RecordFailure();
    } else if (!load.FirstError().empty()) {
      std::fprintf(stderr, "echo failed: %s\n", load.FirstError().c_str());
      recorder.RecordFailure();
    }
    recorder.RecordFailure(load.Mismatched());
    // The client goes first: it fails whatever is still pending, which calls into `load`.
    client.reset();
    session->Disconnect();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s: %s\n", argv[0], failure.what());
    return 1;
  }
  const std::string threads =
      arguments.mThreads > 0 ? "-io" + std::to_string(arguments.mThreads) : std::string();
  return recorder.Report("quillmarshal" + threads);
}
