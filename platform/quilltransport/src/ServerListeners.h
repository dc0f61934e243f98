#pragma once

#include "ListenerList.h"

#include <quilltransport/Listeners.h>

#include <quillcore/Guid.h>

#include <string>

namespace quilltransport {

// The listeners of one server, shared by its Server object and the sessions it accepted, so
// that those sessions keep calling them after the Server object is gone.
//
// Threads: every member from any thread. Locks: those of its lists.
struct ServerListeners {
  explicit ServerListeners(const std::string& spec) : mSpec(spec) {}

  void Remove(const quillcore::Guid& id) {
    if (mStartListeners.Remove(id)) return;
    if (mCloseListeners.Remove(id)) return;
    mRequestListeners.Remove(id);
  }

  const std::string mSpec;  // what Server::GetSpec answers
  ListenerList<SessionListener> mStartListeners;
  ListenerList<SessionListener> mCloseListeners;
  ListenerList<MessageListener> mRequestListeners;
};

}  // namespace quilltransport
