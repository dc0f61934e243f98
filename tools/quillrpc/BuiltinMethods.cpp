#include "BuiltinMethods.h"

#include "CallbackHandlers.h"
#include "JSONText.h"

#include <quillmarshal/Convert.h>
#include <quillmarshal/Pusher.h>
#include <quillmarshal/RPCError.h>
#include <quillmarshal/Reply.h>
#include <quillmarshal/Stream.h>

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
using quillmarshal::Reply;
using quillmarshal::RPCError;
using quillmarshal::Stream;
using quillmarshal::Variant;
using quillmarshal::WString;

const char kBuiltinMethodsHelp[] =
    "Methods:\n"
    "  echo VALUE   answers VALUE\n"
    "  add A B      answers the sum of the numbers A and B\n"
    "  sleep MS     answers MS after MS milliseconds (at most 3600000), without holding\n"
    "               a transport thread\n"
    "  count N      an exchange: answers 1, 2, ..., N (N at most 100000), then ends it\n"
    "  ticker N     an exchange: pushes N notifications \"tick\" [1] ... [N] to the caller,\n"
    "               then answers N once and ends it\n"
    "  repeat TEXT N  answers TEXT N times over, at most 67108864 characters: an answer\n"
    "               as large as a test needs, past --max-message-bytes too\n"
    "  fail TEXT    throws TEXT, which the library answers with -10000\n"
    "  note VALUE   a notification: prints \"note [VALUE]\"\n"
    "Wrong parameters are answered with error 1, a request to an exchange method (or the\n"
    "other way round) with error 2. An exchange that fails (an unknown method, wrong\n"
    "parameters) is answered with its error, then ended. A call that its client cancels,\n"
    "or whose deadline (\"rpc.timeout\") passes, or whose client goes, is dropped: count\n"
    "and ticker stop, sleep stops waiting and does not answer.\n";

namespace {

Variant NewNode(boost::any value) { return Variant(new boost::any(std::move(value))); }

WString Ascii(const std::string& text) { return quillcore::AsciiToUTF16(text); }

// A whole number from 0 to `max`, written with or without sign; false for anything else.
bool ReadCount(const Variant& node, std::uint64_t max, std::uint64_t& count) {
  try {
    count = quillmarshal::FromTree<std::uint64_t>(node);
  } catch (const quillmarshal::ConversionError&) {
    return false;
  }
  return count <= max;
}

std::string CountProblem(const char* method) {
  return std::string(method) + " takes a number from 0 to " + std::to_string(kMaxAnswers);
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

// The params are any JSON values: the methods check them themselves, to answer what the
// tool's users read (kErrorBadParameter and a sentence) rather than the typed layer's -10004.

Variant Echo(const Variant& value) { return value; }

// The exact sum when both are integers and it fits, else the sum of the doubles.
Variant Add(const Variant& left, const Variant& right) {
  Number a;
  Number b;
  if (!ReadNumber(left, a) || !ReadNumber(right, b)) {
    throw RPCError(kErrorBadParameter, "add takes two numbers");
  }
  std::int64_t sum = 0;
  if (a.mIsInteger && b.mIsInteger && !__builtin_add_overflow(a.mInteger, b.mInteger, &sum)) {
    return quillmarshal::ToTree(sum);
  }
  return quillmarshal::ToTree(a.mReal + b.mReal);
}

void Sleep(DelayedTasks& timer, const Reply<std::uint64_t>& reply, const Variant& duration) {
  std::uint64_t milliseconds = 0;
  if (!ReadCount(duration, kMaxSleepMilliseconds, milliseconds)) {
    reply.Fail(kErrorBadParameter,
               "sleep takes milliseconds from 0 to " + std::to_string(kMaxSleepMilliseconds));
    return;
  }
  // The copy keeps the request answerable after this returns. A cancelled request drops its
  // task, and with it the copy, at once: nothing of it waits for the timer.
  const DelayedTasks::TaskID task = timer.Schedule(
      DelayedTasks::Clock::now() + std::chrono::milliseconds(milliseconds), [reply, milliseconds] {
        if (!reply.IsCancelled()) reply.Send(milliseconds);
      });
  DelayedTasks* const waiting = &timer;  // outlives the server and its calls (BuiltinMethods.h)
  reply.OnCancelled([waiting, task] { waiting->Cancel(task); });
}

Variant Repeat(const Variant& text, const Variant& times) {
  const WString* unit = boost::any_cast<WString>(text.get());
  std::uint64_t count = 0;
  if (unit == nullptr || !ReadCount(times, kMaxRepeatCharacters, count) ||
      (!unit->empty() && count > kMaxRepeatCharacters / unit->size())) {
    throw RPCError(kErrorBadParameter, "repeat takes a string and a count, at most " +
                                           std::to_string(kMaxRepeatCharacters) +
                                           " characters together");
  }
  WString repeated;
  repeated.reserve(unit->size() * count);
  for (std::uint64_t i = 0; i < count; ++i) repeated += *unit;
  return NewNode(std::move(repeated));
}

void Fail(const Variant& text) {
  const WString* wide = boost::any_cast<WString>(text.get());
  throw std::runtime_error(wide != nullptr ? quillcore::UTF16to8(*wide) : ToJSONText(text));
}

void Count(const Stream<std::uint64_t>& answers, const Variant& number) {
  std::uint64_t count = 0;
  if (!ReadCount(number, kMaxAnswers, count)) {
    answers.Fail(kErrorBadParameter, CountProblem("count"));
    answers.End();
    return;
  }
  for (std::uint64_t i = 1; i <= count; ++i) {
    // Cancelled by the client or at its deadline, or the session is gone.
    if (answers.IsCancelled() || !answers.Send(i)) return;
  }
  answers.End();
}

// Raw, as the typed layer's Stream carries answers but no pushes.
void Ticker(Pusher& pusher, std::int64_t xid, Array& params) {
  std::uint64_t count = 0;
  if (!ReadCount(params[0], kMaxAnswers, count)) {
    pusher.SendResponseEx(xid, kErrorBadParameter, Ascii(CountProblem("ticker")));
    pusher.EndExchange(xid);
    return;
  }
  const Variant method = NewNode(Ascii("tick"));
  for (std::uint64_t i = 1; i <= count; ++i) {
    if (pusher.IsCancelled(xid)) return;  // cancelled, past its deadline, or the session is gone
    const Variant tick = NewNode(Object());
    quillcore::AddToObject(*tick, "method", method);
    quillcore::AddToObject(*tick, "params", boost::any(Array{NewNode(i)}));
    if (!pusher.SendPushNotification(tick)) return;
  }
  pusher.SendResponseExGeneral(xid, NewNode(count));
  pusher.EndExchange(xid);
}

}  // namespace

BuiltinMethods::BuiltinMethods(NoteCallback onNote) {
  DelayedTasks* timer = &mTimer;
  mRegistrations.AddMethod("echo", Echo);
  mRegistrations.AddMethod("add", Add);
  mRegistrations.AddMethod("sleep", [timer](Reply<std::uint64_t> reply, const Variant& duration) {
    Sleep(*timer, reply, duration);
  });
  mRegistrations.AddMethod("repeat", Repeat);
  mRegistrations.AddMethod("fail", Fail);
  mRegistrations.AddMethod("count", Count);
  mRegistrations.Add("ticker", boost::make_shared<ExchangeMethod>("ticker", 1, Ticker));
  mRegistrations.AddNotification("note", [onNote](const Variant& value) { onNote(Array{value}); });
}

}  // namespace quillrpc
