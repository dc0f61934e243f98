#pragma once

#include <quillmarshal/MessageHandlerBase.h>
#include <quillmarshal/Pusher.h>
#include <quillmarshal/Responder.h>
#include <quillmarshal/ValueTree.h>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

namespace quillrpc {

// Application error codes of the tool's own methods.
constexpr std::int32_t kErrorBadParameter = 1;  // a parameter of the wrong kind or range
constexpr std::int32_t kErrorWrongKind = 2;     // a request to an exchange method, or back

// Handlers that forward to function objects, one per kind of method. They are called on
// transport threads, possibly concurrently, and `params` lives only during the call.

// A method answered once: its function gets the Responder. Exchanges are answered with
// kErrorWrongKind and ended.
class RequestMethod final : public quillmarshal::MessageHandlerBase {
 public:
  typedef boost::function<void(quillmarshal::Responder&, quillmarshal::Array&)> Function;

  RequestMethod(std::string name, std::uint32_t parameterCount, Function function);

  void HandleNotification(quillmarshal::Array& params) override;
  void HandleRequest(quillmarshal::Responder& responder, quillmarshal::Array& params) override;
  void HandleExchange(boost::shared_ptr<quillmarshal::Pusher> pusher, std::int64_t xid,
                      quillmarshal::Array& params) override;
  std::uint32_t GetParameterCount() const override { return mParameterCount; }
  bool IsNotificationHandler() const override { return false; }

 private:
  const std::string mName;
  const std::uint32_t mParameterCount;
  const Function mFunction;
};

// A method answered any number of times through the session's Pusher. Requests are answered
// with kErrorWrongKind.
class ExchangeMethod final : public quillmarshal::MessageHandlerBase {
 public:
  typedef boost::function<void(quillmarshal::Pusher&, std::int64_t, quillmarshal::Array&)> Function;

  ExchangeMethod(std::string name, std::uint32_t parameterCount, Function function);

  void HandleNotification(quillmarshal::Array& params) override;
  void HandleRequest(quillmarshal::Responder& responder, quillmarshal::Array& params) override;
  void HandleExchange(boost::shared_ptr<quillmarshal::Pusher> pusher, std::int64_t xid,
                      quillmarshal::Array& params) override;
  std::uint32_t GetParameterCount() const override { return mParameterCount; }
  bool IsNotificationHandler() const override { return false; }
  quillmarshal::MethodDescription Describe() const override;  // an exchange

 private:
  const std::string mName;
  const std::uint32_t mParameterCount;
  const Function mFunction;
};

// A typed method (quillmarshal::MakeMethodHandler) that answers a call of the other kind with
// kErrorWrongKind, as the methods above do: an exchange method (`exchange`) answers requests
// so, any other method exchanges (which it then ends). The calls of its own kind go to `inner`.
class KindCheckedMethod final : public quillmarshal::MessageHandlerBase {
 public:
  KindCheckedMethod(std::string name, bool exchange,
                    boost::shared_ptr<quillmarshal::MessageHandlerBase> inner);

  void HandleNotification(quillmarshal::Array& params) override;
  void HandleRequest(quillmarshal::Responder& responder, quillmarshal::Array& params) override;
  void HandleExchange(boost::shared_ptr<quillmarshal::Pusher> pusher, std::int64_t xid,
                      quillmarshal::Array& params) override;
  std::uint32_t GetParameterCount() const override { return mInner->GetParameterCount(); }
  bool IsNotificationHandler() const override { return false; }
  // The inner method's, with its kind.
  quillmarshal::MethodDescription Describe() const override;

 private:
  const std::string mName;
  const bool mExchange;
  const boost::shared_ptr<quillmarshal::MessageHandlerBase> mInner;
};

// A notification (on a server) or a push (on a client): its function gets the method name
// and the params. The library drops those with another parameter count.
class NotificationMethod final : public quillmarshal::MessageHandlerBase {
 public:
  typedef boost::function<void(const std::string&, const quillmarshal::Array&)> Function;

  NotificationMethod(std::string name, std::uint32_t parameterCount, Function function);

  void HandleNotification(quillmarshal::Array& params) override;
  void HandleRequest(quillmarshal::Responder& responder, quillmarshal::Array& params) override;
  void HandleExchange(boost::shared_ptr<quillmarshal::Pusher> pusher, std::int64_t xid,
                      quillmarshal::Array& params) override;
  std::uint32_t GetParameterCount() const override { return mParameterCount; }
  bool IsNotificationHandler() const override { return true; }

 private:
  const std::string mName;
  const std::uint32_t mParameterCount;
  const Function mFunction;
};

}  // namespace quillrpc
