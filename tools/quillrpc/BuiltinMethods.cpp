#include "BuiltinMethods.h"

#include "CallbackHandlers.h"
#include "JSONText.h"

#include <quillmarshal/Pusher.h>
#include <quillmarshal/Responder.h>

#include <quillcore/Serialization.h>

#include <boost/make_shared.hpp>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace quillrpc {

using quillmarshal::Array;
using quillmarshal::Object;
using quillmarshal::Pusher;
using quillmarshal::Responder;
using quillmarshal::Variant;
using quillmarshal::WString;

const char kBuiltinMethodsHelp[] =
    "Methods:\n"
    "  echo VALUE   answers VALUE\n"
    "  add A B      answers the sum of the numbers A and B\n"
    "  sleep MS     answers MS after MS milliseconds (at most 3600000), without holding\n"
    "               a transport thread\n"
    "  count N      an exchange: answers 1, 2, ..., N (N at most 100000)\n"
    "  ticker N     an exchange: pushes N notifications \"tick\" [1] ... [N] to the caller,\n"
    "               then answers N once\n"
    "  fail TEXT    throws TEXT, which the library answers with -10000\n"
    "  note VALUE   a notification: prints \"note [VALUE]\"\n"
    "Wrong parameters are answered with error 1, a request to an exchange method (or the\n"
    "other way round) with error 2.\n";

namespace {

Variant NewNode(boost::any value) { return Variant(new boost::any(std::move(value))); }

WString Ascii(const std::string& text) { return quillcore::AsciiToUTF16(text); }

// A whole number from 0 to `max`, written with or without sign; false for anything else.
bool ReadCount(const Variant& node, std::uint64_t max, std::uint64_t& count) {
  if (const auto* value = boost::any_cast<std::uint64_t>(node.get())) {
    count = *value;
  } else if (const auto* value = boost::any_cast<std::int64_t>(node.get())) {
    if (*value < 0) return false;
    count = static_cast<std::uint64_t>(*value);
  } else {
    return false;
  }
  return count <= max;
}

// A number of the value tree as a signed integer, if it is one that fits, else as a double.
struct Number {
  bool mIsInteger = false;
  std::int64_t mInteger = 0;
  double mReal = 0;
};

bool ReadNumber(const Variant& node, Number& number) {
  if (const auto* value = boost::any_cast<std::uint64_t>(node.get())) {
    number.mReal = static_cast<double>(*value);
    number.mIsInteger =
        *value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    number.mInteger = static_cast<std::int64_t>(*value);
  } else if (const auto* value = boost::any_cast<std::int64_t>(node.get())) {
    number.mReal = static_cast<double>(*value);
    number.mIsInteger = true;
    number.mInteger = *value;
  } else if (const auto* value = boost::any_cast<double>(node.get())) {
    number.mReal = *value;
  } else {
    return false;
  }
  return true;
}

void Echo(Responder& responder, Array& params) { responder.SendGeneralResult(params[0]); }

void Add(Responder& responder, Array& params) {
  Number a;
  Number b;
  if (!ReadNumber(params[0], a) || !ReadNumber(params[1], b)) {
    responder.SendError(kErrorBadParameter, Ascii("add takes two numbers"));
    return;
  }
  std::int64_t sum = 0;
  if (a.mIsInteger && b.mIsInteger && !__builtin_add_overflow(a.mInteger, b.mInteger, &sum)) {
    responder.SendGeneralResult(NewNode(sum));
  } else {
    responder.SendGeneralResult(NewNode(a.mReal + b.mReal));
  }
}

void Sleep(DelayedTasks& timer, Responder& responder, Array& params) {
  std::uint64_t milliseconds = 0;
  if (!ReadCount(params[0], kMaxSleepMilliseconds, milliseconds)) {
    responder.SendError(kErrorBadParameter, Ascii("sleep takes milliseconds from 0 to " +
                                                  std::to_string(kMaxSleepMilliseconds)));
    return;
  }
  // The copy shares the response state, so the request stays answerable after this returns.
  Responder later = responder;
  timer.Schedule(
      DelayedTasks::Clock::now() + std::chrono::milliseconds(milliseconds),
      [later, milliseconds]() mutable { later.SendGeneralResult(NewNode(milliseconds)); });
}

void Fail(Responder&, Array& params) {
  const WString* text = boost::any_cast<WString>(params[0].get());
  throw std::runtime_error(text != nullptr ? quillcore::UTF16to8(*text) : ToJSONText(params[0]));
}

void Count(Pusher& pusher, std::int64_t xid, Array& params) {
  std::uint64_t count = 0;
  if (!ReadCount(params[0], kMaxAnswers, count)) {
    pusher.SendResponseEx(xid, kErrorBadParameter,
                          Ascii("count takes a number from 0 to " + std::to_string(kMaxAnswers)));
    return;
  }
  for (std::uint64_t i = 1; i <= count; ++i) {
    if (!pusher.SendResponseExGeneral(xid, NewNode(i))) return;  // the session is gone
  }
}

void Ticker(Pusher& pusher, std::int64_t xid, Array& params) {
  std::uint64_t count = 0;
  if (!ReadCount(params[0], kMaxAnswers, count)) {
    pusher.SendResponseEx(xid, kErrorBadParameter,
                          Ascii("ticker takes a number from 0 to " + std::to_string(kMaxAnswers)));
    return;
  }
  const Variant method = NewNode(Ascii("tick"));
  for (std::uint64_t i = 1; i <= count; ++i) {
    const Variant tick = NewNode(Object());
    quillcore::AddToObject(*tick, "method", method);
    quillcore::AddToObject(*tick, "params", boost::any(Array{NewNode(i)}));
    if (!pusher.SendPushNotification(tick)) return;
  }
  pusher.SendResponseExGeneral(xid, NewNode(count));
}

}  // namespace

BuiltinMethods::BuiltinMethods(NoteCallback onNote) {
  DelayedTasks* timer = &mTimer;
  mRegistrations.Add("echo", boost::make_shared<RequestMethod>("echo", 1, Echo));
  mRegistrations.Add("add", boost::make_shared<RequestMethod>("add", 2, Add));
  mRegistrations.Add("sleep", boost::make_shared<RequestMethod>(
                                  "sleep", 1, [timer](Responder& responder, Array& params) {
                                    Sleep(*timer, responder, params);
                                  }));
  mRegistrations.Add("fail", boost::make_shared<RequestMethod>("fail", 1, Fail));
  mRegistrations.Add("count", boost::make_shared<ExchangeMethod>("count", 1, Count));
  mRegistrations.Add("ticker", boost::make_shared<ExchangeMethod>("ticker", 1, Ticker));
  mRegistrations.Add("note", boost::make_shared<NotificationMethod>(
                                 "note", 1, [onNote](const std::string&, const Array& params) {
                                   onNote(params);
                                 }));
}

}  // namespace quillrpc
