#include <quillcore/Threads.h>

#include <unistd.h>

namespace quillcore {

std::uint32_t GetCurrentThreadID() { return static_cast<std::uint32_t>(::gettid()); }

std::uint32_t GetCurrentProcessID() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace quillcore
