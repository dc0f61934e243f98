#pragma once

#include <quillcore/Export.h>
#include <quillcore/WString.h>

namespace quillcore {

/// The process's client name: the program's file name (from /proc/self/exe) unless the
/// application set one. Threads: any.
QUILLCORE_EXPORT WString GetClientName();
QUILLCORE_EXPORT void SetClientName(const WString& name);

}  // namespace quillcore
