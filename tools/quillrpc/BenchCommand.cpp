// quillrpc bench [--connect SPEC | --listen SPEC] [--seconds S] [--concurrency K]
// [--payload BYTES] [--json]: measures calls per second and latency of echo requests.

#include "BuiltinMethods.h"
#include "Command.h"
#include "EchoLoad.h"
#include "JSONText.h"
#include "LatencyHistogram.h"
#include "TLSFlags.h"
#include "ToolOutput.h"
#include "ToolSpec.h"

#include <quillmarshal/RPCClient.h>
#include <quillmarshal/RPCServer.h>

#include <quilltransport/Network.h>

#include <quillcore/Serialization.h>

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace quillrpc {

using quillmarshal::Object;
using quillmarshal::Variant;
using quillmeasure::EchoLoad;
using quillmeasure::LatencyHistogram;

namespace {

// The defaults here are what a run uses when a flag is left out; the parser writes given values
// straight into these fields.
struct BenchOptions {
  std::string mConnect;  // empty: serve echo in this process on mListen
  std::string mListen = "memory:";
  double mSeconds = 5;
  int mConcurrency = 8;
  std::size_t mPayloadBytes = 64;
  bool mJSON = false;
  quilltransport::TLSOptions mTLS;  // for a tls: spec, either end
};

typedef std::chrono::steady_clock Clock;

// mSeconds is the time really measured, the divisor for calls per second, and not the time asked
// for on the command line.
struct BenchResult {
  std::string mSpec;
  double mSeconds = 0;
  std::uint64_t mCalls = 0;
  double mP50 = 0;  // microseconds
  double mP99 = 0;
  double mP999 = 0;
};

// The cast to a floating-point duration keeps the fraction: 1500 ms gives 1.5, where whole seconds
// would give 1.
double Seconds(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::duration<double>>(duration).count();
}

// snprintf cuts the text at 63 characters, so a huge value is shortened and cannot run past the
// buffer.
std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// The carriage return puts each line over the one before, and the trailing spaces cover what a
// longer earlier line left behind. At zero elapsed time the rate is shown as 0 to avoid a division
// by zero.
void ShowProgress(double elapsed, std::uint64_t calls) {
  const std::string line = "\r  " + Fixed(elapsed, 1) + " s  " + std::to_string(calls) +
                           " calls  " + Fixed(elapsed > 0 ? calls / elapsed : 0, 0) + " calls/s   ";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// Returns to the start of the line and erases to its end with a terminal escape sequence, so the
// next output does not mix with the progress text.
void ClearProgress() {
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
}

void PrintText(const BenchOptions& options, const BenchResult& result) {
  PrintLine("quillrpc bench: echo on " + result.mSpec + ", " +
            std::to_string(options.mConcurrency) + " in flight, " +
            std::to_string(options.mPayloadBytes) + "-byte payload, " + Fixed(result.mSeconds, 2) +
            " s");
  // The rate covers the measured window: 100000 calls in 5 s print as 20000 calls/s.
  PrintLine("  calls:        " + std::to_string(result.mCalls) + " (" +
            Fixed(result.mCalls / result.mSeconds, 0) + " calls/s)");
  PrintLine("  latency (us): p50 " + Fixed(result.mP50, 1) + "  p99 " + Fixed(result.mP99, 1) +
            "  p99.9 " + Fixed(result.mP999, 1));
}

// boost::any keeps the exact type it is given, so the casts store the counts as the same 64-bit
// integer type whatever the type of the field. Latencies stay in microseconds as doubles and are
// not rounded as in PrintText.
void PrintJSON(const BenchOptions& options, const BenchResult& result) {
  const Variant latency(new boost::any(Object()));
  quillcore::AddToObject(*latency, "p50", boost::any(result.mP50));
  quillcore::AddToObject(*latency, "p99", boost::any(result.mP99));
  quillcore::AddToObject(*latency, "p99_9", boost::any(result.mP999));
  const Variant report(new boost::any(Object()));
  quillcore::AddToObject(*report, "spec", boost::any(quillcore::AsciiToUTF16(result.mSpec)));
  quillcore::AddToObject(*report, "seconds", boost::any(result.mSeconds));
  quillcore::AddToObject(*report, "concurrency",
                         boost::any(static_cast<std::int64_t>(options.mConcurrency)));
  quillcore::AddToObject(*report, "payload_bytes",
                         boost::any(static_cast<std::int64_t>(options.mPayloadBytes)));
  quillcore::AddToObject(*report, "calls", boost::any(static_cast<std::int64_t>(result.mCalls)));
  quillcore::AddToObject(*report, "calls_per_second", boost::any(result.mCalls / result.mSeconds));
  quillcore::AddToObject(*report, "latency_us", latency);
  PrintLine(ToJSONText(report));
}

// Keeps K echo requests in flight for S seconds and reports throughput and latency.
int RunBench(const BenchOptions& options) {
  const bool ownServer = options.mConnect.empty();
  std::unique_ptr<BuiltinMethods> methods;  // outlives the network that delivers to it
  if (ownServer) methods.reset(new BuiltinMethods([](const quillmarshal::Array&) {}));
  // Lives outside the block below, because the quantiles are read after the client and network are
  // gone. It holds 64 + 58 * 64 = 3776 counters of 8 bytes, about 30 KB, which the heap takes
  // instead of the stack.
  const auto histogram = std::make_unique<LatencyHistogram>();
  // With stderr sent to a file or pipe, no progress line or escape sequence is written to it.
  const bool progress = ::isatty(STDERR_FILENO) == 1;

  BenchResult result;
  std::string failure;
  int status = kExitSuccess;
  {
    // This block bounds the life of the network, server, client and load. The failure text and
    // status are declared outside it, so they can be reported after the teardown.
    quilltransport::NetworkOptions networkOptions;
    networkOptions.mTLS = options.mTLS;
    const boost::shared_ptr<quilltransport::Network> network =
        quilltransport::Network::Create(networkOptions);
    std::unique_ptr<quillmarshal::RPCServer> server;
    if (ownServer) {
      const boost::shared_ptr<quilltransport::Server> transportServer =
          network->Listen(CompleteSpec(options.mListen));
      server.reset(
          new quillmarshal::RPCServer(transportServer, quillcore::AsciiToUTF16("bench-server")));
      // The load keeps up to --concurrency (10000) calls in flight on its one session.
      server->SetMaxCallsPerSession(0);
      // The client and the report use the spec the listening server gives back, not the text of
      // the option.
      result.mSpec = transportServer->GetSpec();
    } else {
      result.mSpec = CompleteSpec(options.mConnect);
    }
    auto client = std::make_unique<quillmarshal::RPCClient>(network->Connect(result.mSpec),
                                                            quillcore::AsciiToUTF16("bench"));
    EchoLoad load(*client, options.mPayloadBytes, *histogram);

    const Clock::time_point start = Clock::now();
    // The option may hold a fraction, so it goes through a double duration first: 2.5 becomes 2500
    // ms in the clock's own ticks.
    const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(options.mSeconds));
    load.Start(options.mConcurrency, start, end);
    // The requests run on the callbacks; this thread only watches. Each sleep is at most 200 ms
    // and never longer than the time left, so 0.5 s is slept as about 200, 200 and 100 ms, and a
    // failure ends the loop at the next wake.
    for (Clock::time_point now = start; now < end; now = Clock::now()) {
      if (load.ConnectionLost() || !load.FirstError().empty()) break;
      std::this_thread::sleep_for(
          std::min<Clock::duration>(end - now, std::chrono::milliseconds(200)));
      if (progress) ShowProgress(Seconds(Clock::now() - start), load.Completed());
    }
    // Needed also when the loop ran to its end: from here each chain finishes at its next answer,
    // which lets WaitIdle succeed.
    load.Stop();
    // The load counts the answers that arrive before `end` only.
    result.mSeconds = Seconds(std::min(Clock::now(), end) - start);
    if (progress) ClearProgress();

    // The order sets which cause is reported: unanswered requests come before a lost connection,
    // and that before an error answer. The 10 s count from this call, not from the end of the
    // window.
    if (!load.WaitIdle(Clock::now() + std::chrono::seconds(10))) {
      failure = "requests still unanswered 10 s after the end";
      status = kExitError;
    } else if (load.ConnectionLost()) {
      failure = "the connection to " + result.mSpec + " ended";
      status = kExitError;
    } else if (!load.FirstError().empty()) {
      // Printed at once with an empty prefix. `failure` stays empty, so the shared report after
      // the block does not print a second message.
      PrintFailure(kExitRefused, load.FirstError(), "");
      status = kExitRefused;
    }
    result.mCalls = load.Completed();
    // The client goes first: it fails whatever is still pending, which calls into `load`.
    client.reset();
  }
  if (!failure.empty()) PrintFailure(status, failure, "quillrpc bench: ");
  // A failed run prints no figures, even if some calls were recorded before the failure.
  if (status != kExitSuccess) return status;

  // The histogram gives nanoseconds, the middle of a bucket. A 1000 ns latency falls in the bucket
  // from 1000 to 1008, so it reads as 1004 and is reported as 1.004 us, or 1.0 in the text form.
  result.mP50 = histogram->Quantile(0.5) / 1000;
  result.mP99 = histogram->Quantile(0.99) / 1000;
  result.mP999 = histogram->Quantile(0.999) / 1000;
  if (options.mJSON) {
    PrintJSON(options, result);
  } else {
    PrintText(options, result);
  }
  return kExitSuccess;
}

// Define binds the flags to mOptions by reference, so this object has to stay alive until parsing
// is done; Run then reads what the parser stored.
class BenchCommand final : public Command {
 public:
  CLI::App* Define(CLI::App& app) override {
    CLI::App* command = app.add_subcommand(
        "bench", "Keep K echo requests in flight for S seconds; print calls/s and latency.");
    CLI::Option* connect =
        command->add_option("--connect", mOptions.mConnect, "an echo server to measure")
            ->type_name("SPEC");
    // Giving both --listen and --connect is a usage error, so RunBench can choose its mode from
    // mConnect alone.
    command->add_option("--listen", mOptions.mListen, "where to serve echo in this process")
        ->type_name("SPEC")
        ->capture_default_str()
        ->excludes(connect);
    command->add_option("--seconds", mOptions.mSeconds, "how long to measure")
        ->type_name("S")
        ->check(CLI::Range(0.01, 3600.0))
        ->capture_default_str();
    command->add_option("--concurrency", mOptions.mConcurrency, "requests in flight")
        ->type_name("K")
        ->check(CLI::Range(1, 10000))
        ->capture_default_str();
    // From 0 to 16 << 20 = 16777216 bytes. Zero is valid: the payload is then an empty string, and
    // an empty answer counts as its echo.
    command->add_option("--payload", mOptions.mPayloadBytes, "bytes of text each call echoes")
        ->type_name("BYTES")
        ->check(CLI::Range(std::size_t(0), std::size_t(16) << 20))
        ->capture_default_str();
    command->add_flag("--json", mOptions.mJSON,
                      "print one JSON object instead of text, for a failure too");
    AddClientTLSFlags(*command, mOptions.mTLS);
    command->footer(
        "Without --connect it serves echo in this process, on --listen (a tls: one with --cert\n"
        "and --key). Each answer sends the\n"
        "next request at once. Latencies are in microseconds. On a terminal a progress line\n"
        "runs on stderr.\n"
        "Exit status: 0 done, 1 an error answer, 2 usage, connection or unanswered requests.");
    // The parent app owns the subcommand; the caller gets a plain pointer and must not delete it.
    return command;
  }

  int Run() override {
    // Comes before the run so that failures printed during it already have the chosen form.
    SetJSONErrors(mOptions.mJSON);
    return RunBench(mOptions);
  }

 private:
  BenchOptions mOptions;
};

}  // namespace

// The one entry point for other code, as the class itself sits in the unnamed namespace.
std::unique_ptr<Command> MakeBenchCommand() { return std::make_unique<BenchCommand>(); }

}  // namespace quillrpc
