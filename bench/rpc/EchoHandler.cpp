/*
 * Sends the first parameter back by one of two routes: a request through its Responder, an
 * exchange through the Pusher under the same xid. Notifications are ignored.
 */
#include "EchoHandler.h"

#include <quillmarshal/Pusher.h>
#include <quillmarshal/Responder.h>

namespace quillbench {

using quillmarshal::Array;

void EchoHandler::HandleNotification(Array& params) { (void)params; }

void EchoHandler::HandleRequest(quillmarshal::Responder& responder, Array& params) {
  responder.SendGeneralResult(params.front());
}

void EchoHandler::HandleExchange(boost::shared_ptr<quillmarshal::Pusher> pusher, std::int64_t xid,
                                 Array& params) {
  pusher->SendResponseExGeneral(xid, params.front());
}

}  // namespace quillbench
