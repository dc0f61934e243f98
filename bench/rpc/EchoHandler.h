#pragma once

#include <quillmarshal/MessageHandlerBase.h>
#include <quillmarshal/ValueTree.h>

#include <cstdint>

namespace quillbench {

// The server end of quillmeasure::kEchoMethod: answers each request, and each exchange once,
// with its one parameter, on the transport thread that delivered it.
class EchoHandler final : public quillmarshal::MessageHandlerBase {
 public:
  void HandleNotification(quillmarshal::Array& params) override;
  void HandleRequest(quillmarshal::Responder& responder, quillmarshal::Array& params) override;
  void HandleExchange(boost::shared_ptr<quillmarshal::Pusher> pusher, std::int64_t xid,
                      quillmarshal::Array& params) override;
  std::uint32_t GetParameterCount() const override { return 1; }
  bool IsNotificationHandler() const override { return false; }
};

}  // namespace quillbench
