#include "TransportTrace.h"

#include <quillcore/Threads.h>
#include <quillcore/Trace.h>

#include <exception>

namespace quilltransport {

void TraceTransport(const std::string& text) {
  try {
    if (!quillcore::TraceEnabled("quilltransport", 0, true)) return;
    quillcore::Trace("<" + std::to_string(quillcore::GetCurrentThreadID()) +
                     "> <quilltransport> <0> " + text + "\r\n");
  } catch (...) {
    // Tracing is best effort: a failing sink must not take a network thread down.
  }
}

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is no std::exception";
  }
}

}  // namespace quilltransport
