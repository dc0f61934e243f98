#pragma once

// Helpers for the tests of the wire messages and the dispatch paths: value trees built by
// hand, a scriptable handler, and a fixture that leaves the registrar as it found it.

#include <quillmarshal/MessageHandlerBase.h>
#include <quillmarshal/MessageRegistrar.h>
#include <quillmarshal/Pusher.h>
#include <quillmarshal/Responder.h>
#include <quillmarshal/ValueTree.h>

#include <quillcore/Serialization.h>

#include <boost/any.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

#include "support/TestTransport.h"

namespace quillmarshal {
namespace test {

inline Variant Node(const boost::any& value) { return boost::make_shared<boost::any>(value); }
inline Variant Int(std::int64_t value) { return Node(value); }
inline Variant Unsigned(std::uint64_t value) { return Node(value); }
inline Variant Text(const char16_t* value) { return Node(WString(value)); }
inline Variant Null() { return Node(boost::any()); }

inline Variant Obj(std::initializer_list<std::pair<const char*, Variant>> members) {
  Variant object = Node(Object());
  for (const auto& member : members) quillcore::AddToObject(*object, member.first, member.second);
  return object;
}

inline Variant Arr(std::initializer_list<Variant> elements) { return Node(Array(elements)); }

// `count` integer params 1, 2, ...
inline Variant Params(int count) {
  Array params;
  for (int i = 1; i <= count; ++i) params.push_back(Int(i));
  return Node(params);
}

// The written form of a tree, as UTF-8.
inline std::string Written(const Variant& node) {
  return quillcore::UTF16to8(quillcore::GetJSONString(node));
}

// A handler whose kind and parameter count are set by the test, and whose Handle* calls run
// the test's actions. Counts every call; the counters may be read from any thread.
class RecordingHandler final : public MessageHandlerBase {
 public:
  RecordingHandler(bool notificationHandler, std::uint32_t parameterCount)
      : mNotificationHandler(notificationHandler), mParameterCount(parameterCount) {}

  void HandleNotification(Array& params) override {
    ++mNotifications;
    if (mOnNotification) mOnNotification(params);
  }
  void HandleRequest(Responder& responder, Array& params) override {
    ++mRequests;
    if (mOnRequest) mOnRequest(responder, params);
  }
  void HandleExchange(boost::shared_ptr<Pusher> pusher, std::int64_t xid, Array& params) override {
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

  std::function<void(Array&)> mOnNotification;
  std::function<void(Responder&, Array&)> mOnRequest;
  std::function<void(boost::shared_ptr<Pusher>, std::int64_t, Array&)> mOnExchange;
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

// A test session and an empty registrar; TearDown terminates the registrar again.
class DispatchFixture : public ::testing::Test {
 protected:
  void SetUp() override { MessageRegistrar::TerminateInstance(); }
  void TearDown() override { MessageRegistrar::TerminateInstance(); }

  boost::shared_ptr<RecordingHandler> Register(const char* name, bool notificationHandler,
                                               std::uint32_t parameterCount) {
    auto handler = boost::make_shared<RecordingHandler>(notificationHandler, parameterCount);
    MessageRegistrar::Instance()->Register(name, handler);
    return handler;
  }

  const boost::shared_ptr<quilltest::TestSession> mSession =
      boost::make_shared<quilltest::TestSession>(7);
  const WString mOwnerName = u"TestServer";
  const std::int64_t mOwnerID = 0x1234;
};

}  // namespace test
}  // namespace quillmarshal
