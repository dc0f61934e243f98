/*
 * Counts each warning by its kind and writes it to the warning channel as long as a token bucket
 * has a line to give. Warn counts first, then asks whether the channel is on, then takes a token,
 * so the counts include warnings that were not written, while the bucket is spent only on an
 * enabled channel. One process-wide state serves all callers: its mutex guards the bucket, and the
 * counters are atomics that need no lock.
 */
#include <quilltransport/Warnings.h>

#include <quillcore/Trace.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>

namespace quilltransport {

namespace {

// Sizes mCounts, which is indexed by the enumerator's value without a range check. kPeerRefused
// must therefore stay the largest value in WarningKind; a kind added after it has to take its
// place here.
constexpr std::size_t kKinds = static_cast<std::size_t>(WarningKind::kPeerRefused) + 1;
// The bucket starts full, so 20 lines can go out at once; after that it refills by 10 lines a
// second.
constexpr double kBurst = 20;
constexpr double kPerSecond = 10;

// The rate limit: a bucket of lines that refills with time.
struct WarningState {
  std::mutex mMutex;
  double mTokens = kBurst;  // guarded by mMutex
  std::chrono::steady_clock::time_point mLast = std::chrono::steady_clock::now();  // mMutex
  std::uint64_t mHeldBack = 0;  // guarded by mMutex
  std::array<std::atomic<std::uint64_t>, kKinds> mCounts{};
};

WarningState& State() {
  static WarningState* const sState = new WarningState();  // never destroyed: used at exit
  return *sState;
}

// True when a line may be written now; `heldBack` is then the count held back before it.
bool TakeLine(WarningState& state, std::uint64_t& heldBack) {
  const std::lock_guard<std::mutex> lock(state.mMutex);
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double>(now - state.mLast).count();
  state.mLast = now;
  // Fractions of a token are kept even when the line is refused. From an empty bucket, a warning
  // after 60 ms finds 0.6 and is held back; another 60 ms later finds 1.2, is written and leaves
  // 0.2. The cap keeps a long quiet time from saving up more than one burst.
  state.mTokens = std::min(kBurst, state.mTokens + elapsed * kPerSecond);
  if (state.mTokens < 1) {
    ++state.mHeldBack;
    return false;
  }
  state.mTokens -= 1;
  // Hands the count over and clears it under the same lock, so each held-back warning is reported
  // with one written line at most.
  heldBack = state.mHeldBack;
  state.mHeldBack = 0;
  return true;
}

}  // namespace

const char* WarningName(WarningKind kind) {
  switch (kind) {
    case WarningKind::kFrameTooLarge:
      return "frame-too-large";
    case WarningKind::kBacklogFull:
      return "backlog-full";
    case WarningKind::kMemoryBudget:
      return "memory-budget";
    case WarningKind::kNodeBudget:
      return "node-budget";
    case WarningKind::kSessionCap:
      return "session-cap";
    case WarningKind::kDescriptors:
      return "out-of-descriptors";
    case WarningKind::kOutOfMemory:
      return "out-of-memory";
    case WarningKind::kFrameTimeout:
      return "frame-timeout";
    case WarningKind::kIdleTimeout:
      return "idle-timeout";
    case WarningKind::kKeepalive:
      return "keepalive";
    case WarningKind::kServerBusy:
      return "server-busy";
    case WarningKind::kConnectTimeout:
      return "connect-timeout";
    case WarningKind::kTLSHandshake:
      return "tls-handshake";
    case WarningKind::kPeerRefused:
      return "peer-refused";
  }
  // Reached only by a value that matches no enumerator above.
  return "warning";
}

void Warn(WarningKind kind, const std::string& where, const std::string& reason) {
  try {
    WarningState& state = State();
    // Relaxed order is enough, because the counter stands alone and no other data is published
    // through it.
    state.mCounts[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
    if (!quillcore::TraceEnabled(quillcore::kWarningChannel, 0, false)) return;
    std::uint64_t heldBack = 0;
    if (!TakeLine(state, heldBack)) return;
    std::string line = std::string("<") + quillcore::kWarningChannel + "> " + WarningName(kind) +
                       ": " + where + ": " + reason;
    if (heldBack != 0) line += " (" + std::to_string(heldBack) + " more warnings held back)";
    quillcore::Trace(line + "\r\n");
  } catch (...) {
    // Warning is best effort: it must never take down the thread that reports.
  }
}

std::uint64_t WarningCount(WarningKind kind) {
  return State().mCounts[static_cast<std::size_t>(kind)].load(std::memory_order_relaxed);
}

}  // namespace quilltransport
