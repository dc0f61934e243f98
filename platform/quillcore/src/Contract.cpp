/*
 * Reports broken preconditions on stderr and turns error descriptions into a thrown Error.
 * BreakAfterContractDialog only reports and answers whether to break; stopping is a separate step,
 * DebugBreak. ThrowError finishes the text first, traces it if its channel is on and throws last,
 * so the trace and what() carry the same words.
 */
#include <quillcore/Contract.h>

#include <quillcore/DebugDatabase.h>
#include <quillcore/Trace.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace quillcore {

Error::Error(const std::string& message) : std::runtime_error(message) {}

bool BreakAfterContractDialog(const char* expression, const char* sourcePath, int line) {
  std::fprintf(stderr, "quillcore: contract violated: %s at %s:%d\n",
               expression != nullptr ? expression : "", sourcePath != nullptr ? sourcePath : "",
               line);
  return DebugDatabase::Instance().GetEntry("QUILL_BREAK_ON_CONTRACT", "false") == "true";
}

bool IsDebuggerAttached() {
  std::ifstream status("/proc/self/status");
  std::string field;
  while (std::getline(status, field)) {
    static const char kTracerPid[] = "TracerPid:";
    if (field.compare(0, sizeof(kTracerPid) - 1, kTracerPid) != 0) continue;
    // Extraction skips the whitespace after the colon; a number that cannot be read leaves 0,
    // which counts as no debugger.
    std::istringstream value(field.substr(sizeof(kTracerPid) - 1));
    long tracer = 0;
    value >> tracer;
    return tracer != 0;
  }
  return false;
}

// With no tracer and no handler installed, the default action of SIGTRAP ends the process.
void DebugBreak() { std::raise(SIGTRAP); }

void ThrowError(ErrorLevel level, const char* message, int code, int subcode, bool isContract,
                const ReplacementValue& value1, const ReplacementValue& value2,
                const ReplacementValue& value3, const ReplacementValue& value4) {
  const ReplacementValue* const values[] = {&value1, &value2, &value3, &value4};
  const std::string pattern = message != nullptr ? message : "";
  // "^1" to "^4" are replaced by the values that are set; inserted text is not scanned again.
  std::string text;
  text.reserve(pattern.size());
  for (std::string::size_type i = 0; i < pattern.size(); ++i) {
    // With value1 set to "disk", "^1 full" becomes "disk full". A marker whose value is unset,
    // "^5" and a trailing '^' are copied unchanged.
    if (pattern[i] == '^' && i + 1 < pattern.size() && pattern[i + 1] >= '1' &&
        pattern[i + 1] <= '4' && values[pattern[i + 1] - '1']->IsSet()) {
      text += values[pattern[i + 1] - '1']->GetText();
      ++i;
    } else {
      text.push_back(pattern[i]);
    }
  }
  if (TraceEnabled("quillcore", 0, true)) {
    std::ostringstream line;
    line << "ThrowError: level " << static_cast<int>(level) << ", origin " << code << '/' << subcode
         << (isContract ? ", contract" : "") << ": " << text << '\n';
    Trace(line.str());
  }
  throw Error(text);
}

}  // namespace quillcore
