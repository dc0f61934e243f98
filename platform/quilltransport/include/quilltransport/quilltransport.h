#pragma once

#include <quilltransport/Export.h>
#include <quilltransport/Listeners.h>
#include <quilltransport/Network.h>
#include <quilltransport/NetworkCounters.h>
#include <quilltransport/NetworkOptions.h>
#include <quilltransport/PeerAuthorization.h>
#include <quilltransport/Server.h>
#include <quilltransport/Session.h>
#include <quilltransport/TaskRunner.h>
#include <quilltransport/TransportError.h>
#include <quilltransport/TransportFailure.h>
#include <quilltransport/Transporter.h>
