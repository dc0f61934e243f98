#pragma once

#include <quillmarshal/Responder.h>
#include <quillmarshal/ValueTree.h>

#include <mutex>
#include <string>

namespace quillmarshal {

class MethodMetricsTable;

// The methods every RPCServer answers itself, unless switched off (docs/wire-format.md):
// "rpc.methods" (the registered methods, with their kinds, parameter counts and, for typed
// registrations, types), "rpc.ping" (name, version, health) and "rpc.stats" (the per-method
// metrics). Requests only; their params are not read.
//
// Owns: the health state. Holds the server's name and a reference to its metrics table, which
// must outlive it. Threads: any; mMutex around the health state only.
class BuiltinMethods {
 public:
  BuiltinMethods(WString serverName, const MethodMetricsTable& metrics);

  BuiltinMethods(const BuiltinMethods&) = delete;
  BuiltinMethods& operator=(const BuiltinMethods&) = delete;

  static bool IsBuiltin(const WString& method);

  // What "rpc.ping" reports from now on.
  void SetHealth(bool serving, std::string reason);

  // Answers `method` (IsBuiltin) through `responder`.
  void Answer(Responder& responder, const WString& method) const;

  Variant Methods() const;
  Variant Ping() const;
  Variant Stats() const;

 private:
  const WString mServerName;
  const MethodMetricsTable& mMetrics;
  mutable std::mutex mMutex;
  bool mServing = true;  // guarded by mMutex
  std::string mReason;   // guarded by mMutex
};

}  // namespace quillmarshal
