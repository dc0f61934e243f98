#pragma once

#include <quillmarshal/Export.h>
#include <quillmarshal/MethodDescription.h>
#include <quillmarshal/ValueTree.h>

#include <boost/shared_ptr.hpp>

#include <cstdint>

namespace quillmarshal {

class Pusher;
class Responder;

/// One method offered by the application, registered by name with the MessageRegistrar.
///
/// What the library does with a received message, by path (the message is written to the RPC
/// log first, whatever follows):
/// - Request (a message with "id"). Unless the handler is called, the library answers the
///   error itself (codes of ErrorCodes.h): -10002 kErrorUnknownRequest "Unknown request" when
///   no handler has the method's name; -10002 "Handler exists but does not provide a
///   response." when the handler serves notifications only; -10003 kErrorParameterCount
///   "Expected N parameters, got M" when the number of params differs from
///   GetParameterCount(). These checks run in this order. When HandleRequest throws and the
///   request is not yet answered (through any copy of its Responder), the library answers
///   -10000 kErrorHandlerException with "Got boost::bad_any_cast exception '<what()>'", "Got
///   std::exception '<what()>'" or "Got unknown exception"; when it was answered, nothing more
///   is sent. These errors go through the request's Responder like the handler's own (traced
///   on "quillmarshal" when it is on) and carry its text as "originalRequest". A request that
///   the handler returns from unanswered, and that no copy of its Responder answers later,
///   stays unanswered: the server side never answers it on its own (the RPCClient that sent
///   it ends it locally with -10001 once its session ends, it clears its requests or it is
///   destroyed).
/// - Exchange (a message with "xid"). The library never answers an exchange on its own. When
///   no handler has the name, the handler serves notifications only or the number of params
///   differs, the message is dropped and HandleExchange is not called. What HandleExchange
///   throws is caught and dropped; answers it pushed before stay sent. An RPCServer set to
///   answer failed exchanges (RPCServer::SetAnswerFailedExchanges) answers each of these cases
///   instead with the error, code and "originalRequest" that the same request would get, under
///   the "xid", and then ends the exchange (Pusher::EndExchange).
/// - Notification (neither "id" nor "xid"; also a push that an RPCClient receives). Never
///   answered. When no handler has the name, the handler serves requests and exchanges only or
///   the number of params differs, the message is dropped. What HandleNotification throws is
///   caught and dropped.
/// Nothing that is dropped is traced. While a handler works on a request or an exchange, the
/// RPCServer tells it when the client no longer wants the answer: Responder::IsCancelled and
/// OnCancelled for a request, Pusher::IsCancelled and OnCancelled with the xid for an exchange.
/// IsNotificationHandler and GetParameterCount must not throw: on the request and exchange paths
/// the library does not catch what they throw (the transport traces it and the message goes
/// unanswered); on the notification path it is dropped.
///
/// Owns: nothing; implemented and owned by application code, held by the registrar through
/// a shared pointer.
/// Threads: called on transport threads with no library lock held, possibly for several
/// messages at once; implementations must tolerate concurrent calls. `params` belongs to the
/// received message and is valid only during the call: copy what an answer given later needs.
class QUILLMARSHAL_EXPORT MessageHandlerBase {
 public:
  virtual ~MessageHandlerBase();

  /// A notification; called only when IsNotificationHandler() is true.
  virtual void HandleNotification(Array& params) = 0;
  /// A request with "id"; answer once through `responder` or a copy of it.
  virtual void HandleRequest(Responder& responder, Array& params) = 0;
  /// An exchange request with "xid"; answer any number of times through `pusher` with `xid`.
  virtual void HandleExchange(boost::shared_ptr<Pusher> pusher, std::int64_t xid,
                              Array& params) = 0;
  /// The exact number of params this method takes.
  virtual std::uint32_t GetParameterCount() const = 0;
  /// True: serves notifications only. False: serves requests and exchanges.
  virtual bool IsNotificationHandler() const = 0;
  /// What the server's "rpc.methods" tells of this method. The default: a notification or a
  /// request (by IsNotificationHandler) taking GetParameterCount() params, without types; the
  /// typed handlers (TypedServer.h) add their types. Must not throw.
  virtual MethodDescription Describe() const;
};

}  // namespace quillmarshal
