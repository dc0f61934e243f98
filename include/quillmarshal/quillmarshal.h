#pragma once

#include <quillmarshal/Convert.h>
#include <quillmarshal/ErrorCodes.h>
#include <quillmarshal/Export.h>
#include <quillmarshal/JSON.h>
#include <quillmarshal/MessageHandlerBase.h>
#include <quillmarshal/MessageRegistrar.h>
#include <quillmarshal/Pusher.h>
#include <quillmarshal/RPCClient.h>
#include <quillmarshal/RPCError.h>
#include <quillmarshal/RPCServer.h>
#include <quillmarshal/RPCServerGremlin.h>
#include <quillmarshal/Responder.h>
#include <quillmarshal/Sender.h>
#include <quillmarshal/TypedClient.h>
#include <quillmarshal/TypedServer.h>
#include <quillmarshal/ValueTree.h>
