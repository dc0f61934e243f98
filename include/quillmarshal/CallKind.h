#pragma once

#include <quillmarshal/Export.h>

namespace quillmarshal {

/// The three kinds of call a message can be: a request (with "id", answered once), an exchange
/// (with "xid", answered any number of times until it ends) and a notification (neither,
/// never answered).
enum class CallKind { kRequest, kExchange, kNotification };

/// "request", "exchange" or "notification": the names the wire and the metrics use.
QUILLMARSHAL_EXPORT const char* CallKindName(CallKind kind);

}  // namespace quillmarshal
