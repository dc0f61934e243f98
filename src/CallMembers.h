#pragma once

#include <quillmarshal/ValueTree.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace quillmarshal {

// The library's own members and methods of the wire form, beside the ones every peer speaks
// (docs/wire-format.md has them all). A peer that does not know them ignores them: a member it
// does not read, a notification to a method it does not have.

// "rpc.timeout": the milliseconds a request or exchange request had left before its deadline
// when it was sent.
extern const char* const kTimeoutMember;
// The notification that cancels a call: {"method":"rpc.cancel","params":[{"id":N}]}, or with
// "xid" for an exchange.
extern const char* const kCancelMethod;

// Adds "rpc.timeout" to `message` (an Object): `timeout` in whole milliseconds, negative
// values as 0.
void AddTimeout(const Variant& message, std::chrono::milliseconds timeout);

// The "rpc.timeout" of a received message: empty when absent or not an integer; a negative
// value reads as 0, values beyond 2^31 - 1 as that. Raises nothing.
std::optional<std::chrono::milliseconds> ReadTimeout(const Variant& message);

// The text of the cancellation notification of request `id` (exchange `xid` when `exchange`).
WString CancellationText(bool exchange, std::int64_t id);

// The call a cancellation notification names: exchange or not, then its id or xid.
typedef std::pair<bool, std::int64_t> CancelledCall;

// True when `message` is a cancellation notification; `call` then names the call, or stays
// empty when its params name none. Raises nothing, whatever the message holds.
bool ReadCancellation(const Variant& message, std::optional<CancelledCall>& call);

}  // namespace quillmarshal
