/*
 * Returns the version text that QUILLMARSHAL_VERSION held at compile time.
 */
#include <quillmarshal/Version.h>

namespace quillmarshal {

const char* Version() { return QUILLMARSHAL_VERSION; }

}  // namespace quillmarshal
