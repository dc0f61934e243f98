#pragma once

#include <cstdint>

namespace quillmarshal {

/// Error codes the library itself uses. Application code may send any other 32-bit code.
/// A request handler raised; also the answer of a request for which memory ran out while it was
/// handled: "Got std::exception 'std::bad_alloc'".
constexpr std::int32_t kErrorHandlerException = -10000;
constexpr std::int32_t kErrorConnectionTerminated =
    -10001;                                            ///< local only: "RPC connection terminated"
constexpr std::int32_t kErrorUnknownRequest = -10002;  ///< no handler, or a notification handler
constexpr std::int32_t kErrorParameterCount = -10003;  ///< wrong number of params
/// A typed handler's params do not convert to its parameter types: "Invalid params: " and the
/// conversion error, which names the parameter.
constexpr std::int32_t kErrorInvalidParams = -10004;
/// Local only, never on the wire: a call's deadline passed before it ended, "RPC deadline
/// exceeded" (CallOptions.h).
constexpr std::int32_t kErrorDeadlineExceeded = -10005;
/// Local only, never on the wire: the caller cancelled the call (RPCClient::CancelRequest,
/// CancelRequestEx), "Request cancelled".
constexpr std::int32_t kErrorRequestCancelled = -10006;
/// On the wire: the server ended an exchange, "Exchange ended". The last answer of the exchange;
/// a client that knows it completes the exchange and calls its end callback.
constexpr std::int32_t kErrorExchangeEnded = -10007;
/// On the wire: the session already had as many requests and exchanges in progress as the
/// server allows (RPCServer::SetMaxCallsPerSession), so the handler was not called: "Server
/// busy". A request gets it under its "id"; an exchange under its "xid", followed by the
/// exchange's end marker. The call may be sent again once others have ended.
constexpr std::int32_t kErrorServerBusy = -10008;
/// "Answer too large: N bytes, over the limit of L": an answer (a result of a request or of an
/// exchange) whose text would pass the longest message the session takes
/// (quilltransport::Session::GetMaxMessageBytes) was not sent; this error went under its "id" or
/// "xid" instead, and the session stays open. An exchange goes on.
constexpr std::int32_t kErrorAnswerTooLarge = -10009;

/// Errors with codes in this range carry the failed request's text, which the client appends
/// to the message it reports.
constexpr std::int32_t kErrorOriginalRequestFirst = -10004;
constexpr std::int32_t kErrorOriginalRequestLast = -10000;

}  // namespace quillmarshal
