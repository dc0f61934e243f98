/*
 * Looks a setting up in three steps, programmatic entry, environment, default, and takes the mutex
 * only for the first.
 */
#include <quillcore/DebugDatabase.h>

#include <boost/thread/locks.hpp>

#include <cstdlib>

namespace quillcore {

DebugDatabase& DebugDatabase::Instance() {
  // Never destroyed, so that code running at exit may still read it.
  static DebugDatabase* const sInstance = new DebugDatabase();
  return *sInstance;
}

UTF8String DebugDatabase::GetEntry(const UTF8String& key, const UTF8String& defaultValue) const {
  {
    boost::lock_guard<boost::mutex> lock(mMutex);
    const auto entry = mEntries.find(key);
    // The result is copied while the lock is still held, so a concurrent SetEntry cannot change it
    // midway.
    if (entry != mEntries.end()) return entry->second;
  }
  const char* value = std::getenv(key.c_str());  // NOLINT(concurrency-mt-unsafe): read only
  // A variable that is set but empty still counts; only an absent one yields the default.
  if (value != nullptr) return value;
  return defaultValue;
}

void DebugDatabase::SetEntry(const UTF8String& key, const UTF8String& value) {
  boost::lock_guard<boost::mutex> lock(mMutex);
  mEntries[key] = value;
}

void DebugDatabase::ClearEntry(const UTF8String& key) {
  boost::lock_guard<boost::mutex> lock(mMutex);
  mEntries.erase(key);
}

}  // namespace quillcore
