#include "SendErrorTrace.h"

#include <quillcore/Threads.h>
#include <quillcore/Trace.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace quillmarshal {

namespace {

constexpr const char* kTraceChannel = "quillmarshal";
constexpr int kTraceLevel = 0;

// The change count the cached answer belongs to, in the upper 32 bits, and the answer in the
// lowest bit, so that a reader never sees the answer of one count paired with another count.
// It starts at the count -1, so the first call always asks.
std::uint64_t PackTraceState(int changeCount, bool enabled) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(changeCount)) << 32) |
         (enabled ? 1U : 0U);
}

std::atomic<std::uint64_t> sTraceState{PackTraceState(-1, false)};

bool SendErrorTraceEnabled() {
  const int changeCount = quillcore::TraceChangeCount();
  const std::uint64_t cached = sTraceState.load(std::memory_order_acquire);
  if ((cached >> 32) == static_cast<std::uint32_t>(changeCount)) return (cached & 1U) != 0;
  const bool enabled = quillcore::TraceEnabled(kTraceChannel, kTraceLevel, true);
  sTraceState.store(PackTraceState(changeCount, enabled), std::memory_order_release);
  return enabled;
}

}  // namespace

void TraceSendError(const WString& message) {
  if (!SendErrorTraceEnabled()) return;
  std::string line;
  line += "<" + std::to_string(quillcore::GetCurrentThreadID()) + "> ";
  line += std::string("<") + kTraceChannel + "> ";
  line += "<" + std::to_string(kTraceLevel) + "> ";
  line += "SendError: ";
  line += quillcore::UTF16to8(message);
  line += "\r\n";
  quillcore::Trace(line);
}

}  // namespace quillmarshal
