#pragma once

#include <quilltransport/Listeners.h>

#include <string>

namespace quillrpc {

// A request listener that prints each message it sees as "   <direction>  <JSON text>" and
// leaves it to the listeners after it. Add it to a Server before its RPCServer exists, or to
// a Session before its RPCClient, so that each message is printed before it is handled.
quilltransport::MessageListener PrintingListener(const std::string& direction);

// The text of one message: UTF-16 little-endian units up to the first zero unit (or the
// end), in UTF-8.
std::string MessageText(const quilltransport::ByteVector& bytes);

}  // namespace quillrpc
