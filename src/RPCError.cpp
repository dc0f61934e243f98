#include <quillmarshal/RPCError.h>

#include <utility>

namespace quillmarshal {

RPCError::RPCError(std::int32_t code, const std::string& message, std::string originalRequest)
    : std::runtime_error(message), mCode(code), mOriginalRequest(std::move(originalRequest)) {}

// Defined here so that the type's identity lives in the library, and a handler's or caller's
// catch matches what the library throws.
RPCError::~RPCError() = default;

}  // namespace quillmarshal
