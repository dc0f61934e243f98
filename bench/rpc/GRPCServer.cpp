// The round-trip benchmarks' gRPC peer, server side: EchoService.Echo answers with its
// request's payload, through gRPC's synchronous service (--api sync, gRPC's own thread pool)
// or its callback service (--api callback, run on gRPC's event engine threads).
//
//   bench_rpc_grpc_server --listen SPEC [--api sync|callback]
//     prints "listening SPEC" and serves until SIGTERM

#include "BenchArguments.h"
#include "GRPCAddress.h"
#include "StreamSocket.h"
#include "echo.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <unistd.h>

#include <cstdio>
#include <memory>

namespace {

class SyncEcho final : public quillbench::EchoService::Service {
 public:
  grpc::Status Echo(grpc::ServerContext* context, const quillbench::EchoMessage* request,
                    quillbench::EchoMessage* reply) override {
    (void)context;
    reply->set_payload(request->payload());
    return grpc::Status::OK;
  }
};

class CallbackEcho final : public quillbench::EchoService::CallbackService {
 public:
  grpc::ServerUnaryReactor* Echo(grpc::CallbackServerContext* context,
                                 const quillbench::EchoMessage* request,
                                 quillbench::EchoMessage* reply) override {
    reply->set_payload(request->payload());
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

}  // namespace

int main(int argc, char** argv) {
  quillbench::BlockTerminationSignals();
  const quillbench::BenchArguments arguments = quillbench::ParseBenchArguments(argc, argv, true);
  const bool unixSocket = quillbench::SocketKind(arguments.mSpec) == "unix";
  if (unixSocket) unlink(arguments.mSpec.c_str() + 5);

  SyncEcho syncEcho;
  CallbackEcho callbackEcho;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(quillbench::GRPCAddress(arguments.mSpec),
                           grpc::InsecureServerCredentials(), &port);
  if (arguments.mAPI == "sync") {
    builder.RegisterService(&syncEcho);
  } else {
    builder.RegisterService(&callbackEcho);
  }
  const std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "%s: cannot listen on %s\n", argv[0], arguments.mSpec.c_str());
    return 1;
  }
  const std::string bound =
      unixSocket ? arguments.mSpec
                 : arguments.mSpec.substr(0, arguments.mSpec.rfind(':') + 1) + std::to_string(port);
  std::printf("listening %s\n", bound.c_str());
  std::fflush(stdout);
  quillbench::WaitForTerminationSignal();
  server->Shutdown();
  return 0;
}
