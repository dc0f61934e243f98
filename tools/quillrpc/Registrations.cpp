/*
 * Adds handlers to the process-wide registrar and remembers their names, so that destruction
 * removes exactly those.
 */
#include "Registrations.h"

#include "UsageError.h"

#include <quillmarshal/MessageRegistrar.h>

#include <utility>

namespace quillrpc {

Registrations::~Registrations() {
  quillmarshal::MessageRegistrar* registrar = quillmarshal::MessageRegistrar::Instance();
  for (const std::string& name : mNames) registrar->UnRegister(name.c_str());
}

void Registrations::Add(const std::string& name,
                        boost::shared_ptr<quillmarshal::MessageHandlerBase> handler) {
  quillmarshal::MessageRegistrar* registrar = quillmarshal::MessageRegistrar::Instance();
  // Checked before anything changes: a clashing name stays with its earlier handler and never
  // enters mNames, so the destructor leaves it alone.
  if (registrar->Find(name.c_str()) != nullptr) {
    throw UsageError("a handler for '" + name + "' is registered already");
  }
  registrar->Register(name.c_str(), std::move(handler));
  mNames.push_back(name);
}

}  // namespace quillrpc
