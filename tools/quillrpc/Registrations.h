#pragma once

#include <quillmarshal/MessageHandlerBase.h>

#include <boost/shared_ptr.hpp>

#include <string>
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

  // `name` is ASCII, the registrar's key. Throws UsageError when a handler is registered
  // under it already.
  void Add(const std::string& name, boost::shared_ptr<quillmarshal::MessageHandlerBase> handler);

 private:
  std::vector<std::string> mNames;
};

}  // namespace quillrpc
