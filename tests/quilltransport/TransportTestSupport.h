#pragma once

// Helpers shared by the transport's test programs: waiting with deadlines, recording listener
// calls, capturing trace lines and naming fresh endpoints.

#include <quilltransport/Listeners.h>
#include <quilltransport/Network.h>
#include <quilltransport/Server.h>
#include <quilltransport/Session.h>

#include <quillcore/Trace.h>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace transporttest {

using quilltransport::ByteVector;
using quilltransport::ByteVectorPtr;
using quilltransport::Session;
using quilltransport::TransportError;

// Every wait of these tests ends by this deadline; a wait that times out fails its test.
constexpr std::chrono::seconds kDeadline(20);

inline std::string Text(const ByteVector& bytes) { return std::string(bytes.begin(), bytes.end()); }

inline TransportError SendText(Session& session, const std::string& text) {
  return session.Send(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Named lists of values, filled from any thread, with waits.
class Events {
 public:
  // Notifies under the lock, so that a waiter may destroy the object once it wakes.
  void Add(const std::string& key, const std::string& value = std::string()) {
    std::lock_guard<std::mutex> lock(mMutex);
    mValues[key].push_back(value);
    mChanged.notify_all();
  }

  std::size_t Count(const std::string& key) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mValues[key].size();
  }

  std::vector<std::string> Values(const std::string& key) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mValues[key];
  }

  // True once `key` has at least `count` values; false at the deadline.
  bool WaitForCount(const std::string& key, std::size_t count,
                    std::chrono::milliseconds timeout = kDeadline) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout, [&] { return mValues[key].size() >= count; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::map<std::string, std::vector<std::string>> mValues;  // guarded by mMutex
};

// A gate that listeners wait on until the test opens it (or the deadline passes).
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mMutex);
    mOpen = true;
    mChanged.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, kDeadline, [&] { return mOpen; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mOpen = false;  // guarded by mMutex
};

// Polls `condition` until it holds; false at the deadline.
inline bool Eventually(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Routes trace lines of the "quilltransport" channel into a list while it lives.
class TraceCapture {
 public:
  TraceCapture() : mLines(std::make_shared<Events>()) {
    const std::shared_ptr<Events> lines = mLines;  // the sink may run after this is gone
    quillcore::SetTraceChannel("quilltransport", true);
    quillcore::SetTraceSink(
        [lines](const quillcore::UTF8String& line) { lines->Add("line", line); });
  }
  ~TraceCapture() {
    quillcore::SetTraceSink(boost::function<void(const quillcore::UTF8String&)>());
    quillcore::SetTraceChannel("quilltransport", false);
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  // True once a line containing `text` was traced; false at the deadline.
  bool WaitForLine(const std::string& text) {
    return Eventually([&] {
      for (const std::string& line : mLines->Values("line")) {
        if (line.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  const std::shared_ptr<Events> mLines;
};

// A socket path in the temporary directory that no other test (or test run) uses.
inline std::string FreshSocketPath(const std::string& label) {
  static std::atomic<int> sCount(0);
  return "/tmp/qt-" + std::to_string(::getpid()) + "-" + label + "-" +
         std::to_string(sCount.fetch_add(1)) + ".sock";
}

// A memory: name no other test in this program uses.
inline std::string FreshMemoryName(const std::string& label) {
  static std::atomic<int> sCount(0);
  return label + "-" + std::to_string(sCount.fetch_add(1));
}

// The kinds of endpoint, for tests run over each.
enum class Kind { kMemory, kUnix, kTcp };

inline std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
  switch (info.param) {
    case Kind::kMemory:
      return "Memory";
    case Kind::kUnix:
      return "Unix";
    case Kind::kTcp:
      return "Tcp";
  }
  return "Unknown";
}

// A spec to listen on that no other test uses.
inline std::string ListenSpecFor(Kind kind) {
  switch (kind) {
    case Kind::kMemory:
      return "memory:" + FreshMemoryName("listen");
    case Kind::kUnix:
      return "unix:" + FreshSocketPath("listen");
    case Kind::kTcp:
      return "tcp:127.0.0.1:0";
  }
  return std::string();
}

}  // namespace transporttest
