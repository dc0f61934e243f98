#pragma once

#include <quillmarshal/Export.h>
#include <quillmarshal/ValueTree.h>

#include <boost/shared_ptr.hpp>

#include <cstdint>

namespace quillmarshal {

class Pusher;
class Responder;

// One method offered by the application, registered by name with the MessageRegistrar.
//
// Owns: nothing; implemented and owned by application code, held by the registrar through
// a shared pointer.
// Threads: called on transport threads with no library lock held, possibly for several
// messages at once; implementations must tolerate concurrent calls. `params` belongs to the
// received message and is valid only during the call: copy what an answer given later needs.
class QUILLMARSHAL_EXPORT MessageHandlerBase {
 public:
  virtual ~MessageHandlerBase();

  // A notification; called only when IsNotificationHandler() is true.
  virtual void HandleNotification(Array& params) = 0;
  // A request with "id"; answer once through `responder` or a copy of it.
  virtual void HandleRequest(Responder& responder, Array& params) = 0;
  // An exchange request with "xid"; answer any number of times through `pusher` with `xid`.
  virtual void HandleExchange(boost::shared_ptr<Pusher> pusher, std::int64_t xid,
                              Array& params) = 0;
  // The exact number of params this method takes.
  virtual std::uint32_t GetParameterCount() const = 0;
  // True: serves notifications only. False: serves requests and exchanges.
  virtual bool IsNotificationHandler() const = 0;
};

}  // namespace quillmarshal
