// quill_hosts_peer: the ends of the test between hosts (run.sh).
//
//   quill_hosts_peer load --connect SPEC [--calls N] [--inflight K] [--payload BYTES]
//                         [--seconds S] [--drain S] [--reconnect [--reconnect-max-delay MS]]
//                         [connection settings]
//     Numbered echo calls, K at a time, each accounted for (LoadRuns.h). Exit status 2 on bad
//     usage.
//   quill_hosts_peer serve --listen SPEC [connection settings] [--insecure]
//     Serves echo until SIGINT/SIGTERM, printing its counters on SIGUSR1 (EchoServe.h).

#include "EchoServe.h"
#include "LoadRuns.h"
#include "PeerOptions.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

int main(int argc, char** argv) {
  CLI::App app{"The ends of the test between hosts: a counted echo load and an echo server.",
               "quill_hosts_peer"};
  app.require_subcommand(1);
  quillhosts::LoadOptions load;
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
  loadCommand->add_flag("--reconnect", load.mReconnect,
                        "through a ReconnectingClient: go on on each new session");
  loadCommand
      ->add_option("--reconnect-max-delay", load.mReconnectMaxDelayMilliseconds,
                   "longest wait between connection attempts")
      ->type_name("MS")
      ->check(CLI::Range(0, 3600000))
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
  return load.mReconnect ? quillhosts::RunReconnectingLoad(load, loadPeer)
                         : quillhosts::RunLoad(load, loadPeer);
}
