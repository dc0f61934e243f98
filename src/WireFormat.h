#pragma once

#include <quillmarshal/ValueTree.h>

#include <quilltransport/Listeners.h>
#include <quilltransport/Session.h>

#include <boost/shared_ptr.hpp>

namespace quillmarshal {

// Sends `text` as one message: its UTF-16LE units and one zero unit (2 * length + 2 bytes).
// False when the session is empty or Send refuses the message; a refused message
// disconnects the session. Nothing is retried. The caller logs the message first.
bool TransmitText(const boost::shared_ptr<quilltransport::Session>& session, const WString& text);

// Empty when `text` fits in one message of `session` (as TransmitText sends it), else why not:
// "Answer too large: N bytes, over the limit of L". An empty session takes anything.
WString AnswerSizeProblem(const boost::shared_ptr<quilltransport::Session>& session,
                          const WString& text);

// The text of a received message: its bytes read as UTF-16LE units up to the first zero
// unit, never past the end (a trailing odd byte is ignored).
WString ReceivedText(const quilltransport::ByteVector& bytes);

}  // namespace quillmarshal
