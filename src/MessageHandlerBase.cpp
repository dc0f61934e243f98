#include <quillmarshal/MessageHandlerBase.h>

namespace quillmarshal {

// Out of line, so that the handler's type information and virtual table live in this
// library.
MessageHandlerBase::~MessageHandlerBase() = default;

}  // namespace quillmarshal
