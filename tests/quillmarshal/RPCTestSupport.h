#pragma once

// Helpers shared by the server and client tests: JSON literals as value trees, a recorder of
// answer callbacks, and a handler whose behaviour each test scripts.

#include "JSONReader.h"
#include "ValueReading.h"

#include <quillmarshal/MessageHandlerBase.h>
#include <quillmarshal/MessageRegistrar.h>
#include <quillmarshal/Pusher.h>
#include <quillmarshal/RPCClient.h>
#include <quillmarshal/Responder.h>
#include <quillmarshal/ValueTree.h>

#include <quillcore/Serialization.h>

#include "support/TestTransport.h"

#include <boost/shared_ptr.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rpctest {

using quillmarshal::Array;
using quillmarshal::Variant;
using quillmarshal::WString;

constexpr std::chrono::seconds kDeadline{20};

inline WString Wide(const std::string& utf8) {
  WString wide;
  quillcore::UTF8to16(utf8, wide);
  return wide;
}

// The tree of a JSON text; an empty handle when the text is not one JSON object.
inline Variant Json(const std::string& utf8) {
  const WString text = Wide(utf8);
  return quillmarshal::ParseJSON(text.cbegin(), text.cend());
}

inline std::string JsonText(const Variant& node) {
  return quillcore::UTF16to8(quillcore::GetJSONString(node));
}

// Sent message `index` of `session` as a tree.
inline Variant Sent(quilltest::TestSession& session, std::size_t index) {
  return Json(session.SentText(index));
}

// Replaces every "$name" in `text` by `value`.
inline std::string Fill(std::string text, const std::string& name, std::int64_t value) {
  const std::string key = "$" + name;
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), std::to_string(value));
  }
  return text;
}

// One call of a result or error callback.
struct Ending {
  int mKey = 0;            // chosen by the test when it made the callback
  bool mIsResult = false;  // result callback, else error callback
  std::int64_t mXid = 0;   // exchange callbacks only
  std::int32_t mCode = 0;
  std::string mText;    // error text
  std::string mResult;  // the result as JSON text
  std::thread::id mThread;
};

// Records the callbacks it hands out, from any thread.
class Endings {
 public:
  quillmarshal::RPCClient::ResultCallback OnResult(int key) {
    return [this, key](const Variant& result) {
      Ending ending;
      ending.mKey = key;
      ending.mIsResult = true;
      ending.mResult = JsonText(result);
      Add(ending);
    };
  }
  quillmarshal::RPCClient::ErrorCallback OnError(int key) {
    return [this, key](std::int32_t code, const WString& text) {
      Ending ending;
      ending.mKey = key;
      ending.mCode = code;
      ending.mText = quillcore::UTF16to8(text);
      Add(ending);
    };
  }
  quillmarshal::RPCClient::ExchangeResultCallback OnExchangeResult(int key) {
    return [this, key](std::int64_t xid, const Variant& result) {
      Ending ending;
      ending.mKey = key;
      ending.mIsResult = true;
      ending.mXid = xid;
      ending.mResult = JsonText(result);
      Add(ending);
    };
  }
  quillmarshal::RPCClient::ExchangeErrorCallback OnExchangeError(int key) {
    return [this, key](std::int64_t xid, std::int32_t code, const WString& text) {
      Ending ending;
      ending.mKey = key;
      ending.mXid = xid;
      ending.mCode = code;
      ending.mText = quillcore::UTF16to8(text);
      Add(ending);
    };
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mEndings.clear();
  }
  std::vector<Ending> All() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEndings;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEndings.size();
  }
  // Keys in the order their callbacks ran.
  std::vector<int> Keys() {
    std::vector<int> keys;
    for (const Ending& ending : All()) keys.push_back(ending.mKey);
    return keys;
  }
  bool WaitForCount(std::size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, kDeadline, [&] { return mEndings.size() >= count; });
  }

 private:
  void Add(const Ending& ending) {
    Ending stamped = ending;
    stamped.mThread = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(mMutex);
    mEndings.push_back(stamped);
    mChanged.notify_all();
  }

  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<Ending> mEndings;  // guarded by mMutex
};

// A handler whose operations the test sets before registering it. Counts its calls.
class ScriptedHandler : public quillmarshal::MessageHandlerBase {
 public:
  ScriptedHandler(bool notificationHandler, std::uint32_t parameterCount)
      : mNotificationHandler(notificationHandler), mParameterCount(parameterCount) {}

  std::function<void(quillmarshal::Responder&, Array&)> mOnRequest;
  std::function<void(boost::shared_ptr<quillmarshal::Pusher>, std::int64_t, Array&)> mOnExchange;
  std::function<void(Array&)> mOnNotification;

  std::atomic<int> mRequests{0};
  std::atomic<int> mExchanges{0};
  std::atomic<int> mNotifications{0};

  void HandleNotification(Array& params) override {
    ++mNotifications;
    if (mOnNotification) mOnNotification(params);
  }
  void HandleRequest(quillmarshal::Responder& responder, Array& params) override {
    ++mRequests;
    if (mOnRequest) mOnRequest(responder, params);
  }
  void HandleExchange(boost::shared_ptr<quillmarshal::Pusher> pusher, std::int64_t xid,
                      Array& params) override {
    ++mExchanges;
    if (mOnExchange) mOnExchange(pusher, xid, params);
  }
  std::uint32_t GetParameterCount() const override { return mParameterCount; }
  bool IsNotificationHandler() const override { return mNotificationHandler; }

 private:
  const bool mNotificationHandler;
  const std::uint32_t mParameterCount;
};

// Registers a handler for the life of the object.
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

// A one-shot gate that threads wait on, with a deadline.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mMutex);
    mOpen = true;
    mChanged.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, kDeadline, [this] { return mOpen; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mOpen = false;  // guarded by mMutex
};

}  // namespace rpctest
