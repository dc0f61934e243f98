#include <quillmarshal/MessageRegistrar.h>

#include <memory>
#include <utility>

namespace quillmarshal {

namespace {

// The single registrar; destroyed by TerminateInstance or when the library unloads, which
// releases every handler reference it still holds.
std::unique_ptr<MessageRegistrar> sInstance;

}  // namespace

MessageRegistrar* MessageRegistrar::Instance() {
  if (!sInstance) sInstance.reset(new MessageRegistrar());
  return sInstance.get();
}

void MessageRegistrar::TerminateInstance() { sInstance.reset(); }

void MessageRegistrar::Register(const char* name, boost::shared_ptr<MessageHandlerBase> handler) {
  // emplace leaves an existing entry alone; `handler` is then released on return.
  mHandlers.emplace(quillcore::AsciiToUTF16(name), std::move(handler));
}

void MessageRegistrar::UnRegister(const char* name) {
  mHandlers.erase(quillcore::AsciiToUTF16(name));
}

const MessageHandlerBase* MessageRegistrar::Find(const WString& name) const {
  const auto entry = mHandlers.find(name);
  return entry == mHandlers.end() ? nullptr : entry->second.get();
}

const MessageHandlerBase* MessageRegistrar::Find(const char* name) const {
  return Find(quillcore::AsciiToUTF16(name));
}

}  // namespace quillmarshal
