/*
 * Shows the messages of a session as readable text, one printed line each, by decoding their
 * UTF-16 bytes.
 */
#include "MessageTap.h"

#include "ToolOutput.h"

#include <quillcore/WString.h>

#include <cstddef>

namespace quillrpc {

quilltransport::MessageListener PrintingListener(const std::string& direction) {
  const std::string prefix = "   " + direction + "  ";
  return [prefix](boost::shared_ptr<quilltransport::Session>, quilltransport::ByteVectorPtr bytes) {
    if (bytes) PrintLine(prefix + MessageText(*bytes));
    return quilltransport::kTransportErrorNone;
  };
}

std::string MessageText(const quilltransport::ByteVector& bytes) {
  quillcore::WString text;
  // Takes whole pairs only, so an odd last byte is ignored. The low byte comes first: 0x41 0x00
  // gives the unit 0x0041, "A".
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const char16_t unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (unit == 0) break;
    text.push_back(unit);
  }
  return quillcore::UTF16to8(text);
}

}  // namespace quillrpc
