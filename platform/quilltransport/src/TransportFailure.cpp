/*
 * Implements the exception's constructor, which hands its text to std::runtime_error, and its
 * destructor.
 */
#include <quilltransport/TransportFailure.h>

namespace quilltransport {

TransportFailure::TransportFailure(const std::string& what) : std::runtime_error(what) {}

TransportFailure::~TransportFailure() = default;

}  // namespace quilltransport
