// quill_hosts_peer: the ends of the test between hosts (run.sh).
//
//   quill_hosts_peer load --connect SPEC [--calls N] [--inflight K] [--payload BYTES]
//                         [--seconds S] [--drain S] [connection settings]
//     Sends N numbered echo calls, K at a time, on one connection, for at most S seconds or
//     until SIGINT/SIGTERM or the first error; waits up to --drain seconds for the calls in
//     flight to end; prints "progress answered=N" every half second and one "result ..." line
//     (CountedLoad::Summarise). Exit status 0 when every call sent ended exactly once with its
//     own echo, 1 when a call failed or ended otherwise, 2 on bad usage or no connection.
//   quill_hosts_peer serve --listen SPEC [connection settings] [--insecure]
//     Serves echo until SIGINT/SIGTERM, printing its counters on SIGUSR1 (EchoServe.h).

#include "CountedLoad.h"
#include "EchoServe.h"
#include "PeerOptions.h"
#include "SignalPipe.h"

#include <quillmarshal/RPCClient.h>

#include <quilltransport/Network.h>

#include <quillcore/WString.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

namespace {

using quillhosts::CountedLoad;

constexpr std::chrono::milliseconds kProgressInterval(500);

struct LoadOptions {
  std::string mSpec;
  std::uint64_t mCalls = 100000;
  int mInFlight = 16;
  std::size_t mPayloadBytes = 100;
  double mSeconds = 3600;
  double mDrainSeconds = 30;
};

int RunLoad(const LoadOptions& load, const quillhosts::PeerOptions& peer) {
  quillhosts::SignalPipe signals({SIGINT, SIGTERM});
  std::string summary;
  bool drained = false;
  try {
    const boost::shared_ptr<quilltransport::Network> network =
        quilltransport::Network::Create(quillhosts::ToNetworkOptions(peer));
    const boost::shared_ptr<quilltransport::Session> session = network->Connect(load.mSpec);
    auto client =
        std::make_unique<quillmarshal::RPCClient>(session, quillcore::AsciiToUTF16("hosts"));
    CountedLoad calls(*client, load.mCalls, load.mPayloadBytes);
    const CountedLoad::Clock::time_point start = CountedLoad::Clock::now();
    const CountedLoad::Clock::time_point end =
        start + std::chrono::duration_cast<CountedLoad::Clock::duration>(
                    std::chrono::duration<double>(load.mSeconds));
    calls.Start(load.mInFlight);
    bool idle = false;
    while (!(idle = calls.WaitIdle(std::min(CountedLoad::Clock::now() + kProgressInterval, end)))) {
      if (CountedLoad::Clock::now() >= end || signals.Wait(std::chrono::milliseconds(0)) != 0) {
        break;
      }
      std::printf("progress answered=%llu\n", static_cast<unsigned long long>(calls.Answered()));
      std::fflush(stdout);
    }
    calls.Stop();
    const CountedLoad::Clock::duration elapsed = CountedLoad::Clock::now() - start;
    if (!idle) {
      idle = calls.WaitIdle(CountedLoad::Clock::now() +
                            std::chrono::duration_cast<CountedLoad::Clock::duration>(
                                std::chrono::duration<double>(load.mDrainSeconds)));
    }
    drained = idle;
    summary = calls.Summarise(elapsed) + " drained=" + (idle ? "1" : "0");
    std::printf("%s\n", summary.c_str());  // before the teardown, which may take its time
    std::fflush(stdout);
    // The client goes first: it ends whatever is still pending, which calls into `calls`.
    client.reset();
    session->Disconnect();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "quill_hosts_peer load: %s\n", failure.what());
    return 2;
  }
  const bool clean = summary.find(" exactly_once=1 ") != std::string::npos &&
                     summary.find(" errors=0 ") != std::string::npos;
  return drained && clean ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The ends of the test between hosts: a counted echo load and an echo server.",
               "quill_hosts_peer"};
  app.require_subcommand(1);
  LoadOptions load;
  quillhosts::PeerOptions loadPeer;
  CLI::App* loadCommand = app.add_subcommand("load", "Send numbered echo calls; account for each.");
  loadCommand->add_option("--connect", load.mSpec, "the echo server")->required();
  loadCommand->add_option("--calls", load.mCalls, "calls to send")
      ->check(CLI::Range(std::uint64_t(1), std::uint64_t(1) << 32))
      ->capture_default_str();
  loadCommand->add_option("--inflight", load.mInFlight, "calls in flight")
      ->check(CLI::Range(1, 10000))
      ->capture_default_str();
  loadCommand->add_option("--payload", load.mPayloadBytes, "bytes of each call's payload")
      ->capture_default_str();
  loadCommand->add_option("--seconds", load.mSeconds, "longest time to send calls")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  loadCommand->add_option("--drain", load.mDrainSeconds, "longest wait for the calls in flight")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  quillhosts::AddPeerOptions(*loadCommand, loadPeer, false);

  std::string listen;
  quillhosts::PeerOptions servePeer;
  CLI::App* serveCommand = app.add_subcommand("serve", "Serve echo; counters on SIGUSR1.");
  serveCommand->add_option("--listen", listen, "where to listen")->required();
  quillhosts::AddPeerOptions(*serveCommand, servePeer, true);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : 2;
  }
  if (serveCommand->parsed()) return quillhosts::ServeEcho(listen, servePeer);
  return RunLoad(load, loadPeer);
}
