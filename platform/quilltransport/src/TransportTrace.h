#pragma once

#include <string>

namespace quilltransport {

// Traces `text` on the channel "quilltransport" when it is switched on, as one line:
// "<thread id> <quilltransport> <0> text". Never throws.
void TraceTransport(const std::string& text);

// The text of the exception being handled; call only inside a catch block.
std::string CurrentExceptionText();

}  // namespace quilltransport
