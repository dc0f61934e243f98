#pragma once

// Helpers shared by the fuzz targets: failing loudly, cutting one input into the messages a
// peer would send, and checking what the library sent back.

#include "JSONReader.h"

#include <quillmarshal/MessageHandlerBase.h>
#include <quillmarshal/Pusher.h>
#include <quillmarshal/Responder.h>
#include <quillmarshal/ValueTree.h>

#include <quilltransport/Listeners.h>

#include "support/TestTransport.h"

#include <boost/make_shared.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <vector>

namespace quillfuzz {

// Ends the run with `what` when `condition` is false; libFuzzer keeps the input as a crash.
inline void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// The messages one input stands for: the whole input, then what follows each of its first
// zero units (taken at even offsets), up to `limit` messages. A reader stops at the first zero
// unit, so an input "A\0B\0" is delivered as the message A (with B behind its end) and then
// as the message B: one input drives a sequence of messages through one session.
inline std::vector<quilltransport::ByteVectorPtr> MessagesOf(const std::uint8_t* data,
                                                             std::size_t size, std::size_t limit) {
  std::vector<quilltransport::ByteVectorPtr> messages;
  std::size_t start = 0;
  while (messages.size() < limit) {
    messages.push_back(boost::make_shared<quilltransport::ByteVector>(data + start, data + size));
    std::size_t at = start;
    while (at + 1 < size && (data[at] != 0 || data[at + 1] != 0)) at += 2;
    if (at + 1 >= size) break;
    start = at + 2;
  }
  return messages;
}

// What the library sends is one JSON object as UTF-16LE units with one zero unit at the end.
inline void RequireWellFormedMessage(const quilltransport::ByteVector& bytes) {
  quillmarshal::WString text;
  try {
    text = quilltest::DecodeMessage(bytes);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "sent message is malformed: %s\n", failure.what());
    std::abort();
  }
  const quillmarshal::Variant parsed = quillmarshal::ParseJSON(text.cbegin(), text.cend());
  Require(parsed && parsed->type() == typeid(quillmarshal::Object),
          "a sent message does not read back as a JSON object");
}

// A handler made of functions; an operation without one does nothing.
class FunctionHandler final : public quillmarshal::MessageHandlerBase {
 public:
  FunctionHandler(bool notificationHandler, std::uint32_t parameterCount)
      : mNotificationHandler(notificationHandler), mParameterCount(parameterCount) {}

  std::function<void(quillmarshal::Responder&, quillmarshal::Array&)> mOnRequest;
  std::function<void(boost::shared_ptr<quillmarshal::Pusher>, std::int64_t, quillmarshal::Array&)>
      mOnExchange;
  std::function<void(quillmarshal::Array&)> mOnNotification;

  void HandleNotification(quillmarshal::Array& params) override {
    if (mOnNotification) mOnNotification(params);
  }
  void HandleRequest(quillmarshal::Responder& responder, quillmarshal::Array& params) override {
    if (mOnRequest) mOnRequest(responder, params);
  }
  void HandleExchange(boost::shared_ptr<quillmarshal::Pusher> pusher, std::int64_t xid,
                      quillmarshal::Array& params) override {
    if (mOnExchange) mOnExchange(pusher, xid, params);
  }
  std::uint32_t GetParameterCount() const override { return mParameterCount; }
  bool IsNotificationHandler() const override { return mNotificationHandler; }

 private:
  const bool mNotificationHandler;
  const std::uint32_t mParameterCount;
};

}  // namespace quillfuzz
