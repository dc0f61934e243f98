#include <quillmarshal/MessageHandlerBase.h>

namespace quillmarshal {

// Out of line, so that the handler's type information and virtual table live in this
// library.
MessageHandlerBase::~MessageHandlerBase() = default;

MethodDescription MessageHandlerBase::Describe() const {
  MethodDescription description;
  description.mKind = IsNotificationHandler() ? CallKind::kNotification : CallKind::kRequest;
  description.mParameterCount = static_cast<std::int64_t>(GetParameterCount());
  return description;
}

}  // namespace quillmarshal
