#pragma once

#include <boost/system/error_code.hpp>

#include <string>

namespace quilltransport {

// The system's text for an errno value, e.g. "Address already in use". Thread-safe.
inline std::string SystemErrorText(int errorNumber) {
  return boost::system::error_code(errorNumber, boost::system::system_category()).message();
}

}  // namespace quilltransport
