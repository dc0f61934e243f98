#pragma once

#include <quillcore/Export.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>

namespace quillcore {

/// A 128-bit identifier. Default-constructed it is the nil Guid; Create() makes a random one.
/// Value type: copyable, comparable, printable in the 8-4-4-4-12 hexadecimal form.
class QUILLCORE_EXPORT Guid {
 public:
  Guid() noexcept;

  static Guid Create();

  bool IsNil() const noexcept;
  std::string ToString() const;

  bool operator==(const Guid& other) const noexcept { return mBytes == other.mBytes; }
  bool operator!=(const Guid& other) const noexcept { return mBytes != other.mBytes; }
  bool operator<(const Guid& other) const noexcept { return mBytes < other.mBytes; }

 private:
  std::array<std::uint8_t, 16> mBytes;
};

QUILLCORE_EXPORT std::ostream& operator<<(std::ostream& out, const Guid& guid);

}  // namespace quillcore
