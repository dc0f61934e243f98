#pragma once

#include <quilltransport/TransportError.h>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <vector>

namespace quilltransport {

class Session;

// One whole received message.
typedef std::vector<std::uint8_t> ByteVector;
typedef boost::shared_ptr<ByteVector> ByteVectorPtr;

// Called when a session starts or ends.
typedef boost::function<TransportError(boost::shared_ptr<Session>)> SessionListener;

// Called for every message a session receives.
typedef boost::function<TransportError(boost::shared_ptr<Session>, ByteVectorPtr)>
    MessageListener;

// A task posted to a TaskRunner.
typedef boost::function<void()> Task;

}  // namespace quilltransport
