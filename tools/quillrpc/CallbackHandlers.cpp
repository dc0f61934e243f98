/*
 * Adapts plain function objects, or an already built handler, to the library's handler interface,
 * which has one entry point per kind of call. A call of the matching kind is forwarded with its
 * params; a request or exchange of the wrong kind is answered with kErrorWrongKind and a sentence
 * naming the right command. The members are const after construction, so concurrent calls share no
 * changing state here, but the wrapped functions must cope with concurrency themselves.
 */
#include "CallbackHandlers.h"

#include <quillcore/WString.h>

#include <utility>

namespace quillrpc {

using quillmarshal::Array;
using quillmarshal::Pusher;
using quillmarshal::Responder;

namespace {

// Answers an exchange to a method that answers requests only, and ends it, as the server
// answers an exchange that fails.
void RefuseExchange(Pusher& pusher, std::int64_t xid, const std::string& name) {
  // The error goes out before the end, so the caller learns the reason while its exchange is still
  // open.
  pusher.SendResponseEx(
      xid, kErrorWrongKind,
      quillcore::AsciiToUTF16(name + " answers requests only: send it with quillrpc call"));
  pusher.EndExchange(xid);
}

}  // namespace

RequestMethod::RequestMethod(std::string name, std::uint32_t parameterCount, Function function)
    : mName(std::move(name)), mParameterCount(parameterCount), mFunction(std::move(function)) {}

// Never called: the library gives notifications only to notification handlers.
void RequestMethod::HandleNotification(Array&) {}

// The function must answer through the responder itself, as nothing is sent on its behalf after it
// returns.
void RequestMethod::HandleRequest(Responder& responder, Array& params) {
  mFunction(responder, params);
}

void RequestMethod::HandleExchange(boost::shared_ptr<Pusher> pusher, std::int64_t xid, Array&) {
  RefuseExchange(*pusher, xid, mName);
}

ExchangeMethod::ExchangeMethod(std::string name, std::uint32_t parameterCount, Function function)
    : mName(std::move(name)), mParameterCount(parameterCount), mFunction(std::move(function)) {}

void ExchangeMethod::HandleNotification(Array&) {}

// Unlike a refused exchange, this needs no closing step: the single error answer completes the
// request.
void ExchangeMethod::HandleRequest(Responder& responder, Array&) {
  responder.SendError(
      kErrorWrongKind,
      quillcore::AsciiToUTF16(mName + " answers exchanges only: send it with quillrpc exchange"));
}

// The function gets a reference, not the shared pointer, so it cannot extend the pusher's life
// through it. It also has to end the exchange itself, as Ticker does after its last answer.
void ExchangeMethod::HandleExchange(boost::shared_ptr<Pusher> pusher, std::int64_t xid,
                                    Array& params) {
  mFunction(*pusher, xid, params);
}

// The inner handler must not be null: GetParameterCount, Describe and the forwarding calls
// dereference it without a check.
KindCheckedMethod::KindCheckedMethod(std::string name, bool exchange,
                                     boost::shared_ptr<quillmarshal::MessageHandlerBase> inner)
    : mName(std::move(name)), mExchange(exchange), mInner(std::move(inner)) {}

void KindCheckedMethod::HandleNotification(Array&) {}

void KindCheckedMethod::HandleRequest(Responder& responder, Array& params) {
  if (!mExchange) {
    mInner->HandleRequest(responder, params);
    return;
  }
  responder.SendError(
      kErrorWrongKind,
      quillcore::AsciiToUTF16(mName + " answers exchanges only: send it with quillrpc exchange"));
}

// The pusher is moved only in the branch that returns, so it is still valid when the refusal below
// dereferences it.
void KindCheckedMethod::HandleExchange(boost::shared_ptr<Pusher> pusher, std::int64_t xid,
                                       Array& params) {
  if (mExchange) {
    mInner->HandleExchange(std::move(pusher), xid, params);
    return;
  }
  RefuseExchange(*pusher, xid, mName);
}

NotificationMethod::NotificationMethod(std::string name, std::uint32_t parameterCount,
                                       Function function)
    : mName(std::move(name)), mParameterCount(parameterCount), mFunction(std::move(function)) {}

// Passing the registered name along lets one function serve several notifications and still tell
// them apart.
void NotificationMethod::HandleNotification(Array& params) { mFunction(mName, params); }

// Never called: the library gives a notification handler nothing but notifications.
void NotificationMethod::HandleRequest(Responder&, Array&) {}
void NotificationMethod::HandleExchange(boost::shared_ptr<Pusher>, std::int64_t, Array&) {}

quillmarshal::MethodDescription ExchangeMethod::Describe() const {
  quillmarshal::MethodDescription description = MessageHandlerBase::Describe();
  description.mKind = quillmarshal::CallKind::kExchange;
  return description;
}

// Starts from the inner handler's description to keep its other details, then sets the kind from
// mExchange, so that what is described agrees with what the handler accepts.
quillmarshal::MethodDescription KindCheckedMethod::Describe() const {
  quillmarshal::MethodDescription description = mInner->Describe();
  description.mKind =
      mExchange ? quillmarshal::CallKind::kExchange : quillmarshal::CallKind::kRequest;
  return description;
}

}  // namespace quillrpc
