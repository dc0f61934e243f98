#pragma once

// A message handler whose kind and parameter count are set by the test, and whose operations
// run the test's functions; an operation without one does nothing. Counts every call.
//
// Set the functions before the handler is registered; the counters may be read from any
// thread while the library calls the handler.

#include <quillmarshal/MessageHandlerBase.h>
#include <quillmarshal/Pusher.h>
#include <quillmarshal/Responder.h>
#include <quillmarshal/ValueTree.h>

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <functional>

namespace quilltest {

class ScriptedHandler final : public quillmarshal::MessageHandlerBase {
 public:
  ScriptedHandler(bool notificationHandler, std::uint32_t parameterCount)
      : mNotificationHandler(notificationHandler), mParameterCount(parameterCount) {}

  void HandleNotification(quillmarshal::Array& params) override {
    ++mNotifications;
    if (mOnNotification) mOnNotification(params);
  }
  void HandleRequest(quillmarshal::Responder& responder, quillmarshal::Array& params) override {
    ++mRequests;
    if (mOnRequest) mOnRequest(responder, params);
  }
  void HandleExchange(boost::shared_ptr<quillmarshal::Pusher> pusher, std::int64_t xid,
                      quillmarshal::Array& params) override {
    ++mExchanges;
    if (mOnExchange) mOnExchange(pusher, xid, params);
  }
  std::uint32_t GetParameterCount() const override {
    ++mParameterCountCalls;
    if (mOnParameterCount) mOnParameterCount();
    return mParameterCount;
  }
  bool IsNotificationHandler() const override {
    ++mKindCalls;
    if (mOnKind) mOnKind();
    return mNotificationHandler;
  }

  std::function<void(quillmarshal::Array&)> mOnNotification;
  std::function<void(quillmarshal::Responder&, quillmarshal::Array&)> mOnRequest;
  std::function<void(boost::shared_ptr<quillmarshal::Pusher>, std::int64_t, quillmarshal::Array&)>
      mOnExchange;
  std::function<void()> mOnParameterCount;  // may throw, to test the paths' catching
  std::function<void()> mOnKind;            // may throw, likewise

  std::atomic<int> mNotifications{0};
  std::atomic<int> mRequests{0};
  std::atomic<int> mExchanges{0};
  mutable std::atomic<int> mParameterCountCalls{0};
  mutable std::atomic<int> mKindCalls{0};

 private:
  const bool mNotificationHandler;
  const std::uint32_t mParameterCount;
};

}  // namespace quilltest
