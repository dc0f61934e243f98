#pragma once

#include <quillmarshal/Export.h>
#include <quillmarshal/Sender.h>
#include <quillmarshal/ValueTree.h>

#include <boost/shared_ptr.hpp>

#include <cstdint>

namespace quillmarshal {

// Sends to one session's peer: push notifications, and any number of answers to its
// exchange requests. An RPCServer keeps one per session; copies are independent and keep the
// session alive.
//
// Threads: any; no state, no lock. The bool results say whether the transport took the
// message; a refused send disconnects the session.
class QUILLMARSHAL_EXPORT Pusher : public Sender {
 public:
  Pusher(boost::shared_ptr<quilltransport::Session> session, const WString& ownerName,
         std::int64_t ownerID);

  // Adds "push": true to `message` (an Object; the caller's own tree gains the member) and
  // sends it. The tree must not be used by another thread during the call. A tree that
  // quillcore::GetJSONString cannot write (a node of another type, text that is not UTF-8,
  // ...) raises nothing: nothing is sent or logged, the error is traced on the channel
  // "quillmarshal" and the result is false; the tree keeps its "push" member.
  bool SendPushNotification(Variant message);

  // Answers exchange `xid` with a result. A result that quillcore::GetJSONString cannot write
  // raises nothing: the exchange is answered instead with the error -10000 "Got
  // std::exception '" + the writer's what() + "'", as a request whose handler raised it would
  // be, and the result is false.
  bool SendResponseExGeneral(std::int64_t xid, Variant result);
  // Answers exchange `xid` with an error; never carries "originalRequest".
  bool SendResponseEx(std::int64_t xid, std::int32_t code, const WString& message);

  std::uint64_t GetSessionID() const;
  bool IsDisconnected() const;
};

}  // namespace quillmarshal
