#pragma once

#include <cstdint>

namespace quillmarshal {

// Error codes the library itself uses. Application code may send any other 32-bit code.
constexpr std::int32_t kErrorHandlerException = -10000;  // a request handler raised
constexpr std::int32_t kErrorConnectionTerminated =
    -10001;                                            // local only: "RPC connection terminated"
constexpr std::int32_t kErrorUnknownRequest = -10002;  // no handler, or a notification handler
constexpr std::int32_t kErrorParameterCount = -10003;  // wrong number of params

// Errors with codes in this range carry the failed request's text, which the client appends
// to the message it reports.
constexpr std::int32_t kErrorOriginalRequestFirst = -10004;
constexpr std::int32_t kErrorOriginalRequestLast = -10000;

}  // namespace quillmarshal
