/*
 * Both ends of the echo call: the handler answers with its first parameter, and the free functions
 * build the request and judge the reply. The handler keeps no state between calls.
 */
#include "QuillEcho.h"

#include <quillmarshal/Pusher.h>
#include <quillmarshal/Responder.h>

#include <quillcore/Serialization.h>

#include <boost/make_shared.hpp>

namespace quillbench {

using quillmarshal::Array;
using quillmarshal::Object;
using quillmarshal::Variant;
using quillmarshal::WString;

void EchoHandler::HandleNotification(Array& params) { (void)params; }

void EchoHandler::HandleRequest(quillmarshal::Responder& responder, Array& params) {
  responder.SendGeneralResult(params.front());
}

void EchoHandler::HandleExchange(boost::shared_ptr<quillmarshal::Pusher> pusher, std::int64_t xid,
                                 Array& params) {
  pusher->SendResponseExGeneral(xid, params.front());
}

// Each call allocates its own parameter array and message object, so requests in flight at once
// share no tree.
Variant MakeEchoRequest(const WString& payload) {
  Array params;
  params.push_back(boost::make_shared<boost::any>(payload));
  const Variant message = boost::make_shared<boost::any>(Object());
  quillcore::AddToObject(*message, "method", boost::any(quillcore::AsciiToUTF16(kEchoMethod)));
  quillcore::AddToObject(*message, "params", boost::any(std::move(params)));
  return message;
}

WString MakePayload(std::size_t count) { return WString(count, u'x'); }

bool IsEchoOf(const Variant& result, std::size_t count) {
  // The pointer form of any_cast yields null for another type instead of throwing. Only the length
  // is compared, not the characters.
  const WString* text = result ? boost::any_cast<WString>(result.get()) : nullptr;
  return text != nullptr && text->size() == count;
}

}  // namespace quillbench
