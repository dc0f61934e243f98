#pragma once

#include <quillcore/Export.h>

#include <cstdint>

namespace quillcore {

/// The kernel's id of the calling thread.
QUILLCORE_EXPORT std::uint32_t GetCurrentThreadID();
QUILLCORE_EXPORT std::uint32_t GetCurrentProcessID();

}  // namespace quillcore
