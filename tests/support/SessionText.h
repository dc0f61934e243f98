#pragma once

// Messages of the transport tests as plain text: one byte per character, no encoding.

#include <quilltransport/Listeners.h>
#include <quilltransport/Session.h>
#include <quilltransport/TransportError.h>

#include <cstdint>
#include <string>

namespace quilltest {

inline std::string AsText(const quilltransport::ByteVector& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

inline quilltransport::TransportError SendText(quilltransport::Session& session,
                                               const std::string& text) {
  return session.Send(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace quilltest
