#pragma once

#include <quilltransport/Export.h>

#include <stdexcept>
#include <string>

namespace quilltransport {

/// Raised by Network::Listen and Network::Connect when the system refuses the endpoint or the
/// spec is malformed. The text names the spec and the reason:
///   "cannot connect to unix:/tmp/x.sock: No such file or directory"
///   "cannot listen on tcp:127.0.0.1:80: Permission denied"
///   "bad transport spec 'x': expected memory:NAME, unix:PATH or tcp:HOST:PORT"
class QUILLTRANSPORT_EXPORT TransportFailure : public std::runtime_error {
 public:
  explicit TransportFailure(const std::string& what);
  ~TransportFailure() override;
};

}  // namespace quilltransport
