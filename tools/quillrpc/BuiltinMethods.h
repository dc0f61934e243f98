#pragma once

#include "DelayedTasks.h"
#include "Registrations.h"

#include <quillmarshal/ValueTree.h>

#include <boost/function.hpp>

#include <cstdint>

namespace quillrpc {

// The methods that `serve` offers, registered for the life of this object (see
// Registrations for when to create and destroy it). kBuiltinMethodsHelp describes them.
//
// Owns: the timer thread that answers sleep; destroying the object drops the answers still
// waiting. Threads: one, like Registrations; the handlers run on transport threads.
class BuiltinMethods {
 public:
  // Called with the params of every "note" notification, on a transport thread.
  typedef boost::function<void(const quillmarshal::Array&)> NoteCallback;

  explicit BuiltinMethods(NoteCallback onNote);

  BuiltinMethods(const BuiltinMethods&) = delete;
  BuiltinMethods& operator=(const BuiltinMethods&) = delete;

 private:
  DelayedTasks mTimer;  // destroyed after the registrations: no handler can schedule then
  Registrations mRegistrations;
};

// The largest n of count and ticker, and the longest sleep in milliseconds.
constexpr std::uint64_t kMaxAnswers = 100000;
constexpr std::uint64_t kMaxSleepMilliseconds = 3600000;
// The longest answer of repeat, in characters (UTF-16 units).
constexpr std::uint64_t kMaxRepeatCharacters = std::uint64_t{1} << 26;

extern const char kBuiltinMethodsHelp[];

}  // namespace quillrpc
