#pragma once

#include <quillmarshal/Export.h>
#include <quillmarshal/Pusher.h>
#include <quillmarshal/RPCServerGremlin.h>
#include <quillmarshal/ValueTree.h>

#include <quilltransport/Server.h>
#include <quilltransport/Session.h>

#include <quillcore/Guid.h>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>

namespace quillmarshal {

// Serves the methods of the process's MessageRegistrar on one transport Server.
//
// Owns: its RPCServerGremlin (the only long-lived strong reference) and its three listener
// registrations with the Server. The transport listeners hold weak references only.
// Threads: construct and destroy on one thread; the other members from any thread.
// Destruction: removes the listeners and marks the inner object dead, so that from then on
// sessions are refused and messages dropped; a handler still running completes.
class QUILLMARSHAL_EXPORT RPCServer {
 public:
  // `server` must not be empty. `name` selects the RPC log file.
  RPCServer(boost::shared_ptr<quilltransport::Server> server, WString name);
  ~RPCServer();

  RPCServer(const RPCServer&) = delete;
  RPCServer& operator=(const RPCServer&) = delete;

  const WString& GetName() const;
  // The address of this handle (not the owner id of the log lines).
  std::int64_t GetID() const;

  // The session's Pusher, created on first demand and kept until the session closes.
  boost::shared_ptr<Pusher> GetPusher(boost::shared_ptr<quilltransport::Session> session);

  // Decides on each new session: false or an exception refuses it. An empty callback
  // accepts every session. Runs on transport threads with no lock held.
  void SetSessionStartListener(
      const boost::function<bool(boost::shared_ptr<quilltransport::Session>)>& listener);

 private:
  boost::shared_ptr<RPCServerGremlin> mGremlin;
  boost::shared_ptr<quilltransport::Server> mServer;
  WString mName;
  quillcore::Guid mSessionStartListenerID;
  quillcore::Guid mSessionCloseListenerID;
  quillcore::Guid mRequestListenerID;
};

}  // namespace quillmarshal
