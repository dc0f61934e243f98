#pragma once

namespace quilltransport {

// Something that accepts sessions for a Server: a listening socket or a memory: name.
//
// Threads: Close from any thread, any number of times.
class Endpoint {
 public:
  virtual ~Endpoint() = default;

  // Stops accepting; when it returns, the endpoint's address is free again (a unix: socket
  // file is removed, a memory: name is unregistered). Sessions already accepted go on.
  virtual void Close() = 0;
};

}  // namespace quilltransport
