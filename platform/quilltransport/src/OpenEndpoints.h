#pragma once

#include "NetworkCore.h"
#include "TransportSpec.h"

#include <quilltransport/Server.h>
#include <quilltransport/Session.h>

#include <boost/shared_ptr.hpp>

namespace quilltransport {

// What Network::Listen and Network::Connect do for a parsed spec. Both throw
// TransportFailure "cannot listen on <spec>: <reason>" / "cannot connect to <spec>: <reason>".
boost::shared_ptr<Server> ListenOn(const boost::shared_ptr<NetworkCore>& core,
                                   const TransportSpec& spec);
boost::shared_ptr<Session> ConnectTo(const boost::shared_ptr<NetworkCore>& core,
                                     const TransportSpec& spec);

}  // namespace quilltransport
