// bench_attack: hostile peers against `quillrpc serve` with its default settings, one fresh
// server per attack, and what each did to the server.
//
//   bench_attack --quillrpc PATH [--attack NAME]... [--endpoint tcp|unix] [--seconds S]
//                [--grace S] [--rate R] [--good-connections C] [--address-space-gib G]
//                [--descriptors N] [--list]
//
// For each attack (all of them when no --attack is given) the harness starts
// `PATH serve --listen tcp:127.0.0.1:0` (or a unix: socket in $TMPDIR) as a child process
// under an address-space limit of G GiB (default 6; 0 = none; the descriptor attacks also
// under RLIMIT_NOFILE N, default 256), connects a well-behaved client that sends
// `echo ["ping"]` R times a second (default 100) in turn on C fresh connections of its own
// (default 4, so that one shares the server I/O thread of each attacker), takes the
// server's resident size and descriptors at rest, runs the attack for S seconds (default 10),
// waits up to the grace (default 10 s) for answers due and for the server to come back to
// rest, and checks that the server is alive and answers a new connection. It prints one
// markdown row per attack:
//   peak RSS          VmHWM of /proc/PID/status over the server's whole life
//   RSS rest          VmRSS before the attack -> after it and the grace
//   fds               entries of /proc/PID/fd before -> after
//   good client       p50 / p99 / max latency in ms over the attack and the grace (a request
//                     unanswered at the end counts with its age), answered/sent
//   requests answered for attacks that send whole requests: answered/sent on their connections
//   server lines      lines the server printed besides its start line (warnings)
// The server's output goes to $TMPDIR/quillattack-PID/NAME.log. Exit status 0, or 2 on a
// usage error.

#include "Attacks.h"
#include "GoodClient.h"
#include "ServerProcess.h"
#include "StreamSocket.h"
#include "Wire.h"

#include <CLI/CLI.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace quillattack {

namespace {

struct Settings {
  std::string mQuillrpc;
  std::vector<std::string> mAttacks;
  std::string mEndpoint = "tcp";
  double mSeconds = 10;
  double mGraceSeconds = 10;
  double mRate = 100;
  std::size_t mGoodConnections = 4;
  double mAddressSpaceGiB = 6;
  std::size_t mDescriptors = 256;
  bool mList = false;
};

std::string TempDirectory() {
  const char* directory = std::getenv("TMPDIR");
  return directory != nullptr ? directory : "/tmp";
}

std::string MiB(std::size_t kib) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", static_cast<double>(kib) / 1024);
  return text;
}

std::string Milliseconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, value < 10 ? "%.2f" : "%.0f", value);
  return text;
}

// Error answers, and answers that matched no request due (a request answered twice, or a
// wrong id).
std::string Extra(const GoodClientReport& report) {
  std::string extra;
  if (report.mErrors > 0) extra += ", " + std::to_string(report.mErrors) + " errors";
  if (report.mUnexpected > 0) extra += ", " + std::to_string(report.mUnexpected) + " unexpected";
  return extra;
}

// A new connection sends one echo and gets its answer within 5 s.
bool Serves(const std::string& spec) {
  try {
    const int socket = quillbench::ConnectStream(spec);
    std::string text;
    const bool answered = SendUntil(socket, RequestFrame(1, "echo", "[1]"), After(5)) &&
                          ReadFrameText(socket, text, After(5)) == ReadOutcome::kFrame &&
                          !IsErrorAnswer(text);
    close(socket);
    return answered;
  } catch (const std::exception&) {
    return false;
  }
}

// Waits up to `seconds` for the server to hold no more descriptors than `fds` and no more
// than 8 MiB above `kib`.
void AwaitRest(ServerProcess& server, std::size_t fds, std::size_t kib, double seconds) {
  const Clock::time_point until = After(seconds);
  while (Clock::now() < until && server.Alive() &&
         (server.Descriptors() > fds || server.ResidentKiB() > kib + 8 * 1024)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string RunOne(const Attack& attack, const Settings& settings, const std::string& directory) {
  const std::string row = std::string("| ") + attack.mName + " | ";
  ServerProcess server(settings.mQuillrpc, directory + "/" + attack.mName + ".log");
  ServerLimits limits;
  limits.mAddressSpaceBytes =
      static_cast<std::size_t>(settings.mAddressSpaceGiB * 1024 * 1024 * 1024);
  if (attack.mLowDescriptors) limits.mDescriptors = settings.mDescriptors;
  const std::string spec = settings.mEndpoint == "unix"
                               ? "unix:" + directory + "/" + attack.mName + ".sock"
                               : "tcp:127.0.0.1:0";
  try {
    server.Start(spec, limits);
  } catch (const std::exception& failure) {
    return row + "server did not start: " + failure.what() + " |";
  }
  AttackSetup setup;
  setup.mServer = &server;
  setup.mSpec = server.Spec();
  setup.mQuillrpc = settings.mQuillrpc;
  setup.mLogDirectory = directory;
  setup.mSeconds = settings.mSeconds;
  setup.mGraceSeconds = settings.mGraceSeconds;
  setup.mDescriptorLimit = limits.mDescriptors;

  GoodClient good(setup.mSpec, settings.mRate, settings.mGoodConnections);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the client's session is at rest
  const std::size_t fdsBefore = server.Descriptors();
  const std::size_t kibBefore = server.ResidentKiB();
  AttackOutcome outcome;
  try {
    outcome = attack.mRun(setup);
  } catch (const std::exception& failure) {
    outcome.mNote = std::string("attack failed: ") + failure.what();
  }
  AwaitRest(server, fdsBefore, kibBefore, settings.mGraceSeconds);
  const std::size_t peak = server.PeakResidentKiB();
  const std::size_t kibAfter = server.ResidentKiB();
  const std::size_t fdsAfter = server.Descriptors();  // the good client's session still counts
  const GoodClientReport report = good.Finish(1);
  const std::size_t lines = server.LogLines();
  std::string status;
  std::string up;
  if (!server.Alive(&status)) {
    up = "no: " + status;
  } else {
    up = Serves(setup.mSpec) ? "yes" : "no: does not answer";
  }
  server.Stop();
  if (spec.compare(0, 5, "unix:") == 0) unlink(spec.c_str() + 5);
  if (limits.mAddressSpaceBytes > 0 && peak * 1024 >= limits.mAddressSpaceBytes / 100 * 95) {
    outcome.mNote += "; reached the address-space limit";
  }
  const std::string answered = outcome.mSendsRequests ? std::to_string(outcome.mAnswered) + "/" +
                                                            std::to_string(outcome.mRequests)
                                                      : "n/a";
  return row + up + " | " + MiB(peak) + " | " + MiB(kibBefore) + " → " + MiB(kibAfter) + " | " +
         std::to_string(fdsBefore) + " → " + std::to_string(fdsAfter) + " | " +
         Milliseconds(report.mP50) + " / " + Milliseconds(report.mP99) + " / " +
         Milliseconds(report.mMax) + " | " + std::to_string(report.mAnswered) + "/" +
         std::to_string(report.mSent) + Extra(report) + " | " + answered + " | " +
         std::to_string(lines) + " | " + outcome.mNote + " |";
}

int Run(const Settings& settings) {
  if (settings.mList) {
    for (const Attack& attack : AllAttacks())
      std::printf("%-18s %s\n", attack.mName, attack.mSummary);
    return 0;
  }
  std::vector<const Attack*> chosen;
  for (const Attack& attack : AllAttacks()) {
    bool wanted = settings.mAttacks.empty();
    for (const std::string& name : settings.mAttacks) wanted = wanted || name == attack.mName;
    if (wanted) chosen.push_back(&attack);
  }
  for (const std::string& name : settings.mAttacks) {
    bool known = false;
    for (const Attack& attack : AllAttacks()) known = known || name == attack.mName;
    if (!known) {
      std::fprintf(stderr, "bench_attack: no attack named %s (see --list)\n", name.c_str());
      return 2;
    }
  }
  // The attackers hold thousands of sockets at once.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  const std::string directory = TempDirectory() + "/quillattack-" + std::to_string(getpid());
  mkdir(directory.c_str(), 0755);

  std::printf("server: %s serve, %s endpoint, attacks of %.0f s, grace %.0f s\n\n",
              settings.mQuillrpc.c_str(), settings.mEndpoint.c_str(), settings.mSeconds,
              settings.mGraceSeconds);
  std::printf(
      "| attack | up after | peak RSS MiB | RSS rest MiB | fds | good p50 / p99 / max ms | "
      "good answered | requests answered | server lines | note |\n"
      "|---|---|---|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  for (const Attack* attack : chosen) {
    std::printf("%s\n", RunOne(*attack, settings, directory).c_str());
    std::fflush(stdout);
  }
  std::printf("\nserver logs in %s\n", directory.c_str());
  return 0;
}

}  // namespace

}  // namespace quillattack

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  quillattack::Settings settings;
  CLI::App app("Hostile peers against quillrpc serve, one table row per attack.");
  app.add_option("--quillrpc", settings.mQuillrpc, "the quillrpc program to attack")
      ->check(CLI::ExistingFile);
  app.add_option("--attack", settings.mAttacks, "an attack to run (repeatable; default all)");
  app.add_option("--endpoint", settings.mEndpoint, "the server's socket kind")
      ->check(CLI::IsMember({"tcp", "unix"}))
      ->capture_default_str();
  app.add_option("--seconds", settings.mSeconds, "how long each attack lasts")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--grace", settings.mGraceSeconds,
                 "how long to wait after it for answers and for the server to rest")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--rate", settings.mRate, "the good client's requests per second")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--good-connections", settings.mGoodConnections,
                 "the good client's connections, taken in turn")
      ->check(CLI::Range(1, 64))
      ->capture_default_str();
  app.add_option("--address-space-gib", settings.mAddressSpaceGiB,
                 "the server's RLIMIT_AS in GiB (0: none)")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--descriptors", settings.mDescriptors,
                 "the server's RLIMIT_NOFILE for the descriptor attacks")
      ->check(CLI::Range(16, 65536))
      ->capture_default_str();
  app.add_flag("--list", settings.mList, "list the attacks");
  try {
    app.parse(argc, argv);
    if (settings.mQuillrpc.empty() && !settings.mList) {
      throw CLI::RequiredError("--quillrpc");
    }
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : 2;
  }
  return quillattack::Run(settings);
}
