#pragma once

// Registers a handler with the process's registrar for the life of the object.

#include <quillmarshal/MessageHandlerBase.h>
#include <quillmarshal/MessageRegistrar.h>

#include <boost/shared_ptr.hpp>

#include <string>
#include <utility>

namespace quilltest {

class ScopedHandler {
 public:
  ScopedHandler(const char* name, boost::shared_ptr<quillmarshal::MessageHandlerBase> handler)
      : mName(name) {
    quillmarshal::MessageRegistrar::Instance()->Register(name, std::move(handler));
  }
  ~ScopedHandler() { quillmarshal::MessageRegistrar::Instance()->UnRegister(mName.c_str()); }
  ScopedHandler(const ScopedHandler&) = delete;
  ScopedHandler& operator=(const ScopedHandler&) = delete;

 private:
  const std::string mName;
};

}  // namespace quilltest
