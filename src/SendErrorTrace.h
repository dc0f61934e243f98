#pragma once

#include <quillmarshal/ValueTree.h>

namespace quillmarshal {

// The trace line that Responder::SendError writes on the channel "quillmarshal".
//
// Threads: any. Whether the channel is on is cached process-wide and asked again only when
// quillcore::TraceChangeCount() moves; the cache is one atomic word, read without a lock.

// Writes "<thread> <quillmarshal> <0> SendError: message\r\n" when the channel is on.
void TraceSendError(const WString& message);

}  // namespace quillmarshal
