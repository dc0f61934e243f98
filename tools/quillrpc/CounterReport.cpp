/*
 * Turns the counters of the transport and of the RPC server into the text block that serve prints,
 * and holds the help text that describes the block. CounterReport starts from a heading and passes
 * one field after another to AddLine, which appends to the same string, so the order of the calls
 * is the order of the printed lines. The counters are only read, and nothing is kept from one call
 * to the next.
 */
#include "CounterReport.h"

#include <cstdint>

namespace quillrpc {

// The header's extern declaration gives this const its external linkage; without that include it
// would be local to this source. A name that starts with a dot takes the prefix of its group, so
// ".idle_timeouts" is printed as "network.idle_timeouts".
const char kCounterReportHelp[] =
    "On SIGUSR1, and once more as it stops, serve prints its counters, one \"  NAME VALUE\"\n"
    "line each under \"quillrpc serve: counters\":\n"
    "  network.sessions_open, .sessions_started, .sessions_refused (session cap),\n"
    "  .frames_too_large, .sends_backlog_full, .frame_timeouts, .idle_timeouts,\n"
    "  .keepalive_failures, .accept_shortages (descriptors), .connect_timeouts,\n"
    "  .memory_held_bytes, .memory_peak_bytes (against the memory budget),\n"
    "  .memory_budget_pauses, .backlog_share_pauses;\n"
    "  server.sessions_open, .sessions_started, .sessions_refused, .requests, .exchanges,\n"
    "  .cancellations, .calls_in_progress, .busy_answers, .unparsed_texts, .out_of_memory.\n"
    "Warnings (frames refused, sessions cut off, busy answers, memory run out) go to stderr\n"
    "as \"<quillwarning> ...\" lines; QUILL_TRACE=-quillwarning silences them.\n";

namespace {

// The newline goes before the line, not after it, which is why the finished block has no final
// newline. For example, "server.requests" with 12 appends a newline, two spaces and
// "server.requests 12".
void AddLine(std::string& report, const char* name, std::uint64_t value) {
  report += "\n  ";
  report += name;
  report += ' ';
  report += std::to_string(value);
}

}  // namespace

std::string CounterReport(const quilltransport::NetworkCounters& network,
                          const quillmarshal::RPCServerCounters& server) {
  // No newline here: the first AddLine brings it.
  std::string report = "quillrpc serve: counters";
  AddLine(report, "network.sessions_open", network.mSessionsOpen);
  AddLine(report, "network.sessions_started", network.mSessionsStarted);
  AddLine(report, "network.sessions_refused", network.mSessionsRefused);
  AddLine(report, "network.frames_too_large", network.mFramesTooLarge);
  AddLine(report, "network.sends_backlog_full", network.mSendsBacklogFull);
  AddLine(report, "network.frame_timeouts", network.mFrameTimeouts);
  AddLine(report, "network.idle_timeouts", network.mIdleTimeouts);
  AddLine(report, "network.keepalive_failures", network.mKeepaliveFailures);
  AddLine(report, "network.accept_shortages", network.mAcceptShortages);
  AddLine(report, "network.connect_timeouts", network.mConnectTimeouts);
  AddLine(report, "network.tls_handshake_failures", network.mTLSHandshakeFailures);
  AddLine(report, "network.memory_held_bytes", network.mMemoryHeldBytes);
  AddLine(report, "network.memory_peak_bytes", network.mMemoryPeakBytes);
  AddLine(report, "network.memory_budget_pauses", network.mMemoryBudgetPauses);
  AddLine(report, "network.backlog_share_pauses", network.mBacklogSharePauses);
  // Both structs have mSessionsOpen, mSessionsStarted and mSessionsRefused; only the "network." or
  // "server." prefix tells their lines apart.
  AddLine(report, "server.sessions_open", server.mSessionsOpen);
  AddLine(report, "server.sessions_started", server.mSessionsStarted);
  AddLine(report, "server.sessions_refused", server.mSessionsRefused);
  AddLine(report, "server.requests", server.mRequestsReceived);
  AddLine(report, "server.exchanges", server.mExchangesReceived);
  AddLine(report, "server.cancellations", server.mCancellationsReceived);
  AddLine(report, "server.calls_in_progress", server.mCallsInProgress);
  AddLine(report, "server.busy_answers", server.mBusyAnswers);
  AddLine(report, "server.unparsed_texts", server.mUnparsedTexts);
  AddLine(report, "server.out_of_memory", server.mOutOfMemory);
  return report;
}

}  // namespace quillrpc
