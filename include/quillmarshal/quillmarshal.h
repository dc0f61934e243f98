#pragma once

#include <quillmarshal/ErrorCodes.h>
#include <quillmarshal/Export.h>
#include <quillmarshal/MessageHandlerBase.h>
#include <quillmarshal/MessageRegistrar.h>
#include <quillmarshal/Pusher.h>
#include <quillmarshal/RPCClient.h>
#include <quillmarshal/RPCServer.h>
#include <quillmarshal/RPCServerGremlin.h>
#include <quillmarshal/Responder.h>
#include <quillmarshal/Sender.h>
#include <quillmarshal/ValueTree.h>
