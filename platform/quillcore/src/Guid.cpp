/*
 * Makes random identifiers and prints them as text. Create fills all 16 bytes through FillRandom,
 * then fixes the version and variant bits, so a created Guid is never nil.
 */
#include <quillcore/Guid.h>

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <random>

namespace quillcore {

namespace {

// Fills `bytes` from the kernel's random source; std::random_device stands in when the
// system call is unavailable.
void FillRandom(std::uint8_t* bytes, std::size_t count) {
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t got = getrandom(bytes + filled, count - filled, 0);
    // A short read advances `filled` and the loop asks for the rest; an interrupted call is
    // repeated, and another error leaves the remainder to random_device.
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled == count) return;
  std::random_device device;
  for (; filled < count; ++filled) bytes[filled] = static_cast<std::uint8_t>(device());
}

}  // namespace

Guid::Guid() noexcept : mBytes() {}

Guid Guid::Create() {
  Guid guid;
  FillRandom(guid.mBytes.data(), guid.mBytes.size());
  // Version 4 (random), variant 1, as in RFC 4122.
  guid.mBytes[6] = static_cast<std::uint8_t>((guid.mBytes[6] & 0x0F) | 0x40);
  // Keeps the low six bits and sets the top two to binary 10: 0xFF becomes 0xBF, so the fourth
  // group starts with 8, 9, a or b.
  guid.mBytes[8] = static_cast<std::uint8_t>((guid.mBytes[8] & 0x3F) | 0x80);
  return guid;
}

bool Guid::IsNil() const noexcept {
  for (std::uint8_t byte : mBytes) {
    if (byte != 0) return false;
  }
  return true;
}

std::string Guid::ToString() const {
  static const char kHexDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < mBytes.size(); ++i) {
    // Dashes go before these bytes, giving 32 digits and 4 dashes, the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHexDigits[mBytes[i] >> 4]);
    text.push_back(kHexDigits[mBytes[i] & 0x0F]);
  }
  return text;
}

std::ostream& operator<<(std::ostream& out, const Guid& guid) { return out << guid.ToString(); }

}  // namespace quillcore
