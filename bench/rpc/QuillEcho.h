#pragma once

#include <quillmarshal/MessageHandlerBase.h>
#include <quillmarshal/ValueTree.h>

#include <cstddef>
#include <cstdint>

namespace quillbench {

// The method every round-trip benchmark calls: "echo" with one string parameter, answered
// with that string as the result.
constexpr const char* kEchoMethod = "echo";

// Answers each request on the transport thread that delivered it.
class EchoHandler final : public quillmarshal::MessageHandlerBase {
 public:
  void HandleNotification(quillmarshal::Array& params) override;
  void HandleRequest(quillmarshal::Responder& responder, quillmarshal::Array& params) override;
  void HandleExchange(boost::shared_ptr<quillmarshal::Pusher> pusher, std::int64_t xid,
                      quillmarshal::Array& params) override;
  std::uint32_t GetParameterCount() const override { return 1; }
  bool IsNotificationHandler() const override { return false; }
};

// {"method": "echo", "params": [payload]}, a fresh tree for one call.
quillmarshal::Variant MakeEchoRequest(const quillmarshal::WString& payload);

// A payload of `count` ASCII characters, the application's bytes of one call.
quillmarshal::WString MakePayload(std::size_t count);

// True when `result` is a string of `count` units.
bool IsEchoOf(const quillmarshal::Variant& result, std::size_t count);

}  // namespace quillbench
