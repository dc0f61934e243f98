#pragma once

#include <quillmarshal/Export.h>
#include <quillmarshal/ValueTree.h>

#include <exception>
#include <string>

namespace quillmarshal {

class ConversionError;

namespace detail {

// The texts and traces of the typed layer's own answers. Threads: any; no state, no lock.

/// `utf8` as UTF-16; each byte sequence that is not well-formed UTF-8 becomes U+FFFD.
QUILLMARSHAL_EXPORT WString TypedText(const std::string& utf8);

/// "Invalid params: " and what() of `failure`, which names the parameter.
QUILLMARSHAL_EXPORT std::string InvalidParamsText(const ConversionError& failure);

/// The dispatch's -10000 texts for what a request handler let escape: "Got
/// boost::bad_any_cast exception '<what()>'", "Got std::exception '<what()>'" or "Got unknown
/// exception". `failure` must not be empty.
QUILLMARSHAL_EXPORT std::string HandlerExceptionText(const std::exception_ptr& failure);

/// Writes "<thread> <quillmarshal> <0> Notification '<method>' dropped: <reason>\r\n" when the
/// channel "quillmarshal" is on.
QUILLMARSHAL_EXPORT void TraceDroppedNotification(const std::string& method,
                                                  const std::string& reason);

}  // namespace detail
}  // namespace quillmarshal
