#include "WireFormat.h"

#include <quillcore/WString.h>

#include <boost/make_shared.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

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

WString AnswerSizeProblem(const boost::shared_ptr<quilltransport::Session>& session,
                          const WString& text) {
  if (!session) return WString();
  const std::size_t bytes = 2 * text.size() + 2;
  const std::size_t limit = session->GetMaxMessageBytes();
  if (bytes <= limit) return WString();
  return quillcore::AsciiToUTF16("Answer too large: " + std::to_string(bytes) +
                                 " bytes, over the limit of " + std::to_string(limit));
}

namespace {

constexpr std::uint64_t kLowBits = 0x0001000100010001u;
constexpr std::uint64_t kHighBits = 0x8000800080008000u;
constexpr std::size_t kBlockUnits = 32;

// Eight units, compared at once (the compiler's vector extension: SIMD where the machine has it).
typedef std::uint16_t Units8 __attribute__((vector_size(16)));

// True when one of the kBlockUnits units at `bytes` is zero.
inline bool BlockHasZero(const std::uint8_t* bytes) {
  Units8 block[kBlockUnits / 8];
  std::memcpy(block, bytes, sizeof block);
  const Units8 zero = {};
  auto any = block[0] == zero;  // all ones in a unit that is zero
  for (std::size_t i = 1; i < kBlockUnits / 8; ++i) any |= block[i] == zero;
  std::uint64_t halves[2];
  std::memcpy(halves, &any, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// The number of whole units in `bytes` before the first zero unit (all of them when there is
// none). Skips kBlockUnits units at a time while none of them is zero, then looks at four at a
// time while four remain; reads nothing past `units`.
std::size_t UnitsBeforeZero(const std::uint8_t* bytes, std::size_t units) {
  std::size_t at = 0;
  while (at + kBlockUnits <= units && !BlockHasZero(bytes + 2 * at)) at += kBlockUnits;
  for (; at + 4 <= units; at += 4) {
    std::uint64_t word;
    std::memcpy(&word, bytes + 2 * at, sizeof word);
    // The lowest flagged unit is the first zero one; the flags above it may be false.
    const std::uint64_t zeros = (word - kLowBits) & ~word & kHighBits;
    if (zeros != 0) return at + static_cast<std::size_t>(__builtin_ctzll(zeros)) / 16;
  }
  for (; at < units; ++at) {
    if (bytes[2 * at] == 0 && bytes[2 * at + 1] == 0) break;
  }
  return at;
}

}  // namespace

WString ReceivedText(const quilltransport::ByteVector& bytes) {
  const std::size_t units = UnitsBeforeZero(bytes.data(), bytes.size() / 2);
  WString text(units, u'\0');
  if (units > 0) std::memcpy(&text[0], bytes.data(), 2 * units);  // little-endian, as sent
  return text;
}

MessageText::MessageText(const WString& text) : MessageText() {
  if (text.empty()) return;
  const boost::shared_ptr<const WString> own = boost::make_shared<const WString>(text);
  mOwner = own;
  mBegin = own->data();
  mSize = own->size();
}

MessageText::MessageText(const char16_t* text) : MessageText(WString(text)) {}

MessageText MessageText::Of(const quilltransport::ByteVectorPtr& bytes) {
  MessageText text;
  if (!bytes) return text;
  const std::size_t units = UnitsBeforeZero(bytes->data(), bytes->size() / 2);
  if (units == 0) return text;
  text.mOwner = bytes;
  // The bytes are the units as sent, little-endian; a vector's storage is aligned for them.
  text.mBegin = reinterpret_cast<const char16_t*>(bytes->data());
  text.mSize = units;
  return text;
}

}  // namespace quillmarshal
