#pragma once

#include <quillmarshal/MessageHandlerBase.h>
#include <quillmarshal/MessageRegistrar.h>
#include <quillmarshal/ValueTree.h>

#include <utility>
#include <vector>

namespace quillmarshal {

// The dispatch paths' view of the registrar: they call the handler's non-const operations,
// which the public Find (const pointers) does not allow.
class RegistrarAccess {
 public:
  // The handler registered under `name` in the current registrar (created empty if there is
  // none), or null. The registrar keeps ownership; no lock, like the registrar itself.
  static MessageHandlerBase* FindHandler(const WString& name);
  // Every registered handler with its name, sorted by name; the registrar keeps ownership.
  static std::vector<std::pair<WString, const MessageHandlerBase*>> ListHandlers();
};

}  // namespace quillmarshal
