#include "RegistrarAccess.h"

namespace quillmarshal {

MessageHandlerBase* RegistrarAccess::FindHandler(const WString& name) {
  const MessageRegistrar* registrar = MessageRegistrar::Instance();
  const auto entry = registrar->mHandlers.find(name);
  return entry == registrar->mHandlers.end() ? nullptr : entry->second.get();
}

}  // namespace quillmarshal
