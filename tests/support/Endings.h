#pragma once

// Records the result and error callbacks of a client, from any thread.
//
// Threads: any. Locks: one mutex around the records; a callback records and returns.

#include "support/Deadline.h"
#include "support/JSON.h"

#include <quillmarshal/RPCClient.h>
#include <quillmarshal/ValueTree.h>

#include <quillcore/WString.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quilltest {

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

class Endings {
 public:
  quillmarshal::RPCClient::ResultCallback OnResult(int key) {
    return [this, key](const quillmarshal::Variant& result) {
      Ending ending;
      ending.mKey = key;
      ending.mIsResult = true;
      ending.mResult = JSONText(result);
      Add(ending);
    };
  }
  quillmarshal::RPCClient::ErrorCallback OnError(int key) {
    return [this, key](std::int32_t code, const quillmarshal::WString& text) {
      Ending ending;
      ending.mKey = key;
      ending.mCode = code;
      ending.mText = quillcore::UTF16to8(text);
      Add(ending);
    };
  }
  quillmarshal::RPCClient::ExchangeResultCallback OnExchangeResult(int key) {
    return [this, key](std::int64_t xid, const quillmarshal::Variant& result) {
      Ending ending;
      ending.mKey = key;
      ending.mIsResult = true;
      ending.mXid = xid;
      ending.mResult = JSONText(result);
      Add(ending);
    };
  }
  quillmarshal::RPCClient::ExchangeErrorCallback OnExchangeError(int key) {
    return [this, key](std::int64_t xid, std::int32_t code, const quillmarshal::WString& text) {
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
  // True once at least `count` callbacks ran; false at the deadline.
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

}  // namespace quilltest
