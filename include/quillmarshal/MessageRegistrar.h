#pragma once

#include <quillmarshal/Export.h>
#include <quillmarshal/MessageHandlerBase.h>
#include <quillmarshal/ValueTree.h>

#include <boost/shared_ptr.hpp>

#include <map>

namespace quillmarshal {

/// The process-wide table of handlers by method name (exact, case-sensitive match).
///
/// Owns: a reference to every registered handler. Lifetime: created by the first Instance(),
/// destroyed by TerminateInstance() or when the library unloads.
/// Threads: takes no lock. Register, UnRegister, TerminateInstance and the first Instance()
/// must not overlap with each other or with message delivery: register before creating the
/// servers and clients that deliver messages, unregister after destroying them.
class QUILLMARSHAL_EXPORT MessageRegistrar {
 public:
  static MessageRegistrar* Instance();
  static void TerminateInstance();

  /// Keeps the first handler registered under a name; a later one is released at once.
  void Register(const char* name, boost::shared_ptr<MessageHandlerBase> handler);
  void UnRegister(const char* name);

  /// The handler, owned by the registrar, or null.
  const MessageHandlerBase* Find(const WString& name) const;
  const MessageHandlerBase* Find(const char* name) const;

  MessageRegistrar(const MessageRegistrar&) = delete;
  MessageRegistrar& operator=(const MessageRegistrar&) = delete;

 private:
  friend class RegistrarAccess;
  MessageRegistrar() = default;

  std::map<WString, boost::shared_ptr<MessageHandlerBase>> mHandlers;
};

}  // namespace quillmarshal
