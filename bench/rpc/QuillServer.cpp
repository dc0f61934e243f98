// The round-trip benchmarks' server for this library: an RPCServer on the transport's
// Network whose "echo" method answers with its parameter.
//
//   bench_rpc_quill_server --listen SPEC [--threads N]
//     prints "listening SPEC" and serves until SIGTERM; N I/O threads (default: the
//     Network's)

#include "BenchArguments.h"
#include "EchoHandler.h"
#include "EchoLoad.h"
#include "StreamSocket.h"

#include <quillmarshal/MessageRegistrar.h>
#include <quillmarshal/RPCServer.h>

#include <quilltransport/Network.h>

#include <quillcore/WString.h>

#include <boost/make_shared.hpp>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  quillbench::BlockTerminationSignals();
  const quillbench::BenchArguments arguments = quillbench::ParseBenchArguments(argc, argv, true);
  quilltransport::NetworkOptions options;
  if (arguments.mThreads > 0) options.mIOThreads = arguments.mThreads;
  quillmarshal::MessageRegistrar::Instance()->Register(
      quillmeasure::kEchoMethod, boost::make_shared<quillbench::EchoHandler>());
  int status = 0;
  try {
    boost::shared_ptr<quilltransport::Network> network = quilltransport::Network::Create(options);
    boost::shared_ptr<quilltransport::Server> listening = network->Listen(arguments.mSpec);
    {
      const quillmarshal::RPCServer server(listening, quillcore::AsciiToUTF16("bench"));
      std::printf("listening %s\n", listening->GetSpec().c_str());
      std::fflush(stdout);
      quillbench::WaitForTerminationSignal();
    }
    listening.reset();
    network.reset();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s: %s\n", argv[0], failure.what());
    status = 1;
  }
  quillmarshal::MessageRegistrar::TerminateInstance();
  return status;
}
