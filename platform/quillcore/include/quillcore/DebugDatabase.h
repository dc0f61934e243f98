#pragma once

#include <quillcore/Export.h>
#include <quillcore/WString.h>

#include <boost/thread/mutex.hpp>

#include <map>

namespace quillcore {

/// Process-wide debug settings. An entry set with SetEntry wins; otherwise the process
/// environment variable of the same name (QuillMarshalRPCLogging=true); otherwise the default.
///
/// Owns: the programmatic entries. Lifetime: the instance lives until the process exits.
/// Threads: every member from any thread. Locks: mMutex, around the entry table only.
class QUILLCORE_EXPORT DebugDatabase {
 public:
  static DebugDatabase& Instance();

  UTF8String GetEntry(const UTF8String& key, const UTF8String& defaultValue) const;
  void SetEntry(const UTF8String& key, const UTF8String& value);
  /// Forgets a programmatic entry, so that the environment counts again.
  void ClearEntry(const UTF8String& key);

  DebugDatabase(const DebugDatabase&) = delete;
  DebugDatabase& operator=(const DebugDatabase&) = delete;

 private:
  DebugDatabase() = default;

  mutable boost::mutex mMutex;
  std::map<UTF8String, UTF8String> mEntries;  ///< guarded by mMutex
};

}  // namespace quillcore
