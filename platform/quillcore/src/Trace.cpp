/*
 * Passes trace lines to a replaceable sink, or to stderr, and keeps the set of channels that are
 * switched on. Trace checks no channel itself, so callers ask TraceEnabled first if they want
 * filtering. Both setters update under the mutex and then raise a change count that can be read
 * without it.
 */
#include <quillcore/Trace.h>

#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace quillcore {

namespace {

const char kWildcard[] = "*";

// The trace settings. Created on first use from QUILL_TRACE and never destroyed, so that
// code running at exit may still trace.
struct TraceSettings {
  boost::mutex mMutex;
  std::set<std::string> mChannels;                 // guarded by mMutex
  boost::function<void(const UTF8String&)> mSink;  // guarded by mMutex; empty: stderr
  std::atomic<int> mChangeCount{0};
};

TraceSettings& Settings() {
  static TraceSettings* const sSettings = [] {
    TraceSettings* settings = new TraceSettings();
    settings->mChannels.insert(kWarningChannel);
    const char* list = std::getenv("QUILL_TRACE");  // NOLINT(concurrency-mt-unsafe): read only
    if (list != nullptr) {
      const std::string text(list);
      std::string::size_type begin = 0;
      // Items apply from left to right, so "A,-A" leaves A off. For "a,-b", `begin` goes 0, 2, 5
      // and the loop ends past size 4.
      while (begin <= text.size()) {
        std::string::size_type end = text.find(',', begin);
        if (end == std::string::npos) end = text.size();
        const std::string channel = text.substr(begin, end - begin);
        if (channel.size() > 1 && channel[0] == '-') {
          settings->mChannels.erase(channel.substr(1));  // "-NAME" switches NAME off
        } else if (!channel.empty()) {
          settings->mChannels.insert(channel);
        }
        begin = end + 1;
      }
    }
    return settings;
  }();
  return *sSettings;
}

}  // namespace

void Trace(const UTF8String& line) {
  TraceSettings& settings = Settings();
  boost::function<void(const UTF8String&)> sink;
  {
    boost::lock_guard<boost::mutex> lock(settings.mMutex);
    // Copied so that the sink runs unlocked and may itself call back into these functions; a sink
    // being replaced may still receive this line.
    sink = settings.mSink;
  }
  if (sink) {
    sink(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

// A null channel can match only through the wildcard.
bool TraceEnabled(const char* channel, int /*level*/, bool includeWildcard) {
  TraceSettings& settings = Settings();
  boost::lock_guard<boost::mutex> lock(settings.mMutex);
  if (settings.mChannels.empty()) return false;
  if (channel != nullptr && settings.mChannels.count(channel) != 0) return true;
  return includeWildcard && settings.mChannels.count(kWildcard) != 0;
}

int TraceChangeCount() { return Settings().mChangeCount.load(std::memory_order_acquire); }

void SetTraceChannel(const std::string& channel, bool enabled) {
  TraceSettings& settings = Settings();
  {
    boost::lock_guard<boost::mutex> lock(settings.mMutex);
    if (enabled) {
      settings.mChannels.insert(channel);
    } else {
      settings.mChannels.erase(channel);
    }
  }
  // Raised after the update, so a caller that sees the new count finds the change in TraceEnabled.
  settings.mChangeCount.fetch_add(1, std::memory_order_acq_rel);
}

void SetTraceSink(const boost::function<void(const UTF8String&)>& sink) {
  TraceSettings& settings = Settings();
  // Copied before locking, which leaves only a swap under the mutex.
  boost::function<void(const UTF8String&)> previous = sink;
  {
    boost::lock_guard<boost::mutex> lock(settings.mMutex);
    settings.mSink.swap(previous);
  }
  // `previous` now holds the old sink, released here outside the lock.
  settings.mChangeCount.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace quillcore
