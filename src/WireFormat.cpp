#include "WireFormat.h"

#include <cstddef>
#include <cstdint>

namespace quillmarshal {

// The units of a WString are sent straight from its buffer, which is the wire's byte order
// only on a little-endian machine.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "TransmitText sends UTF-16 units in the machine's byte order");

bool TransmitText(const boost::shared_ptr<quilltransport::Session>& session, const WString& text) {
  if (!session) return false;
  // c_str() ends in the zero unit that terminates the message.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.c_str());
  const std::size_t count = 2 * text.size() + 2;
  if (session->Send(bytes, count) != quilltransport::kTransportErrorNone) {
    session->Disconnect();
    return false;
  }
  return true;
}

WString ReceivedText(const quilltransport::ByteVector& bytes) {
  WString text;
  text.reserve(bytes.size() / 2);
  for (std::size_t at = 0; at + 1 < bytes.size(); at += 2) {
    const auto unit = static_cast<char16_t>(bytes[at] | (bytes[at + 1] << 8));
    if (unit == u'\0') break;
    text.push_back(unit);
  }
  return text;
}

}  // namespace quillmarshal
