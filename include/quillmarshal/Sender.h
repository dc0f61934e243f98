#pragma once

#include <quillmarshal/Export.h>
#include <quillmarshal/ValueTree.h>

#include <quilltransport/Session.h>

#include <boost/shared_ptr.hpp>

#include <cstdint>

namespace quillmarshal {

/// Common part of Responder and Pusher: the session answered, and the owner (the server)
/// that every RPC log entry names.
///
/// Owns: a strong reference to the session, shared with every copy.
/// Threads: any; takes no lock. Concurrent sends on one session meet only in its Send.
class QUILLMARSHAL_EXPORT Sender {
 public:
  boost::shared_ptr<quilltransport::Session> GetSession() const;

 protected:
  Sender(boost::shared_ptr<quilltransport::Session> session, const WString& ownerName,
         std::int64_t ownerID);

  /// Sends {"id" or "xid": id, "result": result}. True when the transport took it; a refused
  /// send disconnects the session. A result that cannot be written is answered with the error
  /// -10000 "Got std::exception '...'" (without "originalRequest") instead, and gives false.
  bool SendResultSuccess(std::int64_t id, bool exchange, Variant& result);

  /// Sends {"error": {"code", "message", ["originalRequest"]}, "id" or "xid": id}; the
  /// original request appears only when `requestText` is not empty.
  bool SendResultError(std::int64_t id, bool exchange, std::int32_t code, const WString& message,
                       const WString& requestText);

  boost::shared_ptr<quilltransport::Session> mSession;
  WString mName;
  std::int64_t mOwnerID;
};

}  // namespace quillmarshal
