#pragma once

// Helpers of the fuzz targets alone: failing loudly, cutting one input into the messages a
// peer would send, reading them as the library does and checking what the library sent back.
// What the tests share with them (handlers, value trees and their comparison) is in
// tests/support.

#include "JSONReader.h"
#include "support/TestTransport.h"

#include <quillmarshal/ValueTree.h>

#include <quilltransport/Listeners.h>

#include <boost/any.hpp>
#include <boost/make_shared.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <typeinfo>
#include <vector>

namespace quilltest {

// Ends the run with `what` when `condition` is false; libFuzzer keeps the input as a crash.
inline void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// The messages one input stands for: the whole input, then what follows each of its first
// zero units (taken at even offsets), up to `limit` messages. A reader stops at the first zero
// unit, so an input "A\0B\0" is delivered as the message A (with B behind its end) and then
// as the message B: one input drives a sequence of messages through one session.
inline std::vector<quilltransport::ByteVectorPtr> MessagesOf(const std::uint8_t* data,
                                                             std::size_t size, std::size_t limit) {
  std::vector<quilltransport::ByteVectorPtr> messages;
  std::size_t start = 0;
  while (messages.size() < limit) {
    messages.push_back(boost::make_shared<quilltransport::ByteVector>(data + start, data + size));
    std::size_t at = start;
    while (at + 1 < size && (data[at] != 0 || data[at + 1] != 0)) at += 2;
    if (at + 1 >= size) break;
    start = at + 2;
  }
  return messages;
}

// The text a receiver takes from a message: its bytes as UTF-16LE units up to the first zero
// unit (a trailing odd byte is dropped).
inline quillmarshal::WString TextOf(const quilltransport::ByteVector& bytes) {
  quillmarshal::WString text;
  for (std::size_t at = 0; at + 1 < bytes.size(); at += 2) {
    const auto unit = static_cast<char16_t>(bytes[at] | (bytes[at + 1] << 8));
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

// The member `key` of the object `node` holds, or nullptr (absent, or `node` no object).
inline const boost::any* MemberOf(const quillmarshal::Variant& node, const char* key) {
  const auto* object = node ? boost::any_cast<quillmarshal::Object>(node.get()) : nullptr;
  if (object == nullptr) return nullptr;
  const auto member = object->find(quillcore::AsciiToUTF16(key));
  return member == object->end() ? nullptr : member->second.get();
}

// What the library sends is one JSON object as UTF-16LE units with one zero unit at the end.
// Returns the object read back.
inline quillmarshal::Variant RequireWellFormedMessage(const quilltransport::ByteVector& bytes) {
  quillmarshal::WString text;
  try {
    text = quilltest::DecodeMessage(bytes);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "sent message is malformed: %s\n", failure.what());
    std::abort();
  }
  const quillmarshal::Variant parsed = quillmarshal::ParseJSON(text.cbegin(), text.cend());
  Require(parsed && parsed->type() == typeid(quillmarshal::Object),
          "a sent message does not read back as a JSON object");
  return parsed;
}

}  // namespace quilltest
