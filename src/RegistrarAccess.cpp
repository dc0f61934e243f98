/*
 * Reads the registrar's handler map directly, for one name or for the whole list, and hands out
 * raw pointers, which do not keep a handler alive.
 */
#include "RegistrarAccess.h"

namespace quillmarshal {

MessageHandlerBase* RegistrarAccess::FindHandler(const WString& name) {
  const MessageRegistrar* registrar = MessageRegistrar::Instance();
  const auto entry = registrar->mHandlers.find(name);
  return entry == registrar->mHandlers.end() ? nullptr : entry->second.get();
}

std::vector<std::pair<WString, const MessageHandlerBase*>> RegistrarAccess::ListHandlers() {
  const MessageRegistrar* registrar = MessageRegistrar::Instance();
  std::vector<std::pair<WString, const MessageHandlerBase*>> handlers;
  handlers.reserve(registrar->mHandlers.size());
  for (const auto& entry : registrar->mHandlers) {
    // The name is copied into the list, the handler is not.
    handlers.emplace_back(entry.first, entry.second.get());
  }
  return handlers;
}

}  // namespace quillmarshal
