#pragma once

#include <quillmarshal/Export.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace quillmarshal {

/// An error answer as the typed layer carries it: the code, the message and, for the library's
/// codes whose answers carry the failed request (kErrorOriginalRequestFirst to
/// kErrorOriginalRequestLast), that request's text in a field of its own. Texts are UTF-8.
///
/// A typed handler throws it to answer with that code and message; a typed call reports an error
/// answer, a lost connection (kErrorConnectionTerminated) or a result that does not convert with
/// it. what() is the message.
///
/// Owns: its texts. Threads: a value; any thread.
class QUILLMARSHAL_EXPORT RPCError : public std::runtime_error {
 public:
  RPCError(std::int32_t code, const std::string& message, std::string originalRequest = {});
  ~RPCError() override;

  RPCError(const RPCError&) = default;
  RPCError& operator=(const RPCError&) = default;

  std::int32_t GetCode() const { return mCode; }
  std::string GetMessage() const { return what(); }
  /// The failed request's text, unescaped; empty when the answer carried none.
  const std::string& GetOriginalRequest() const { return mOriginalRequest; }

 private:
  std::int32_t mCode;
  std::string mOriginalRequest;
};

}  // namespace quillmarshal
