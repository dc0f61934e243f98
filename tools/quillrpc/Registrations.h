#pragma once

#include "CallbackHandlers.h"

#include <quillmarshal/MessageHandlerBase.h>
#include <quillmarshal/TypedServer.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <string>
#include <utility>
#include <vector>

namespace quillrpc {

// Handlers registered with the process-wide MessageRegistrar for the life of this object.
// Construct it before the servers and clients that deliver to the handlers, and destroy it
// after them (the registrar must not change while messages are delivered). Threads: one.
class Registrations {
 public:
  Registrations() = default;
  ~Registrations();

  Registrations(const Registrations&) = delete;
  Registrations& operator=(const Registrations&) = delete;

  // `name` is ASCII, the registrar's key. Each of these throws UsageError when a handler is
  // registered under it already.
  void Add(const std::string& name, boost::shared_ptr<quillmarshal::MessageHandlerBase> handler);

  // A typed method (quillmarshal::MakeMethodHandler): plain, answered through a Reply, or an
  // exchange answered through a Stream.
  // A call of the other kind is answered with kErrorWrongKind (KindCheckedMethod).
  template <typename F>
  void AddMethod(const std::string& name, F callable) {
    Add(name, boost::make_shared<KindCheckedMethod>(
                  name, quillmarshal::kIsStreamMethod<F>,
                  quillmarshal::MakeMethodHandler(std::move(callable))));
  }

  // A typed notification handler (quillmarshal::MakeNotificationHandler).
  template <typename F>
  void AddNotification(const std::string& name, F callable) {
    Add(name, quillmarshal::MakeNotificationHandler(name.c_str(), std::move(callable)));
  }

 private:
  std::vector<std::string> mNames;
};

}  // namespace quillrpc
