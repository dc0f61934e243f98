/*
 * Writes and reads two additions to a call: a timeout member within a message, and a separate
 * message that cancels a call by its number. Both readers take messages of any shape and turn
 * exceptions into "not there" instead of passing them on. The timeout is kept between 0 and the
 * largest 32-bit signed number of milliseconds when read.
 */
#include "CallMembers.h"

#include "ValueReading.h"

#include <quillcore/Serialization.h>

#include <boost/any.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <limits>

namespace quillmarshal {

const char* const kTimeoutMember = "rpc.timeout";
const char* const kCancelMethod = "rpc.cancel";

namespace {

constexpr std::int64_t kLongestTimeout = std::numeric_limits<std::int32_t>::max();

}  // namespace

void AddTimeout(const Variant& message, std::chrono::milliseconds timeout) {
  if (!message) return;
  // A negative timeout is sent as 0, so a call whose time has run out still carries a limit.
  const std::int64_t milliseconds = std::max<std::int64_t>(0, timeout.count());
  quillcore::AddToObject(*message, kTimeoutMember, boost::any(milliseconds));
}

std::optional<std::chrono::milliseconds> ReadTimeout(const Variant& message) {
  try {
    if (!quillcore::ObjectHasProperty(message, kTimeoutMember)) return std::nullopt;
    const boost::any& member = *quillcore::GetVariantInObject(message, kTimeoutMember);
    std::int64_t milliseconds;
    // A whole number may be held as either integer type, AddTimeout itself storing a signed one,
    // so both are tried. An unsigned 5000000000 is cut to 2147483647 before the cast, which could
    // otherwise turn a huge value negative. A signed -5 becomes 0, and text or a fractional number
    // counts as no timeout.
    if (const auto* unsignedValue = boost::any_cast<std::uint64_t>(&member)) {
      milliseconds = *unsignedValue > static_cast<std::uint64_t>(kLongestTimeout)
                         ? kLongestTimeout
                         : static_cast<std::int64_t>(*unsignedValue);
    } else if (const auto* signedValue = boost::any_cast<std::int64_t>(&member)) {
      milliseconds = std::max<std::int64_t>(0, *signedValue);  // negative: the time is up
    } else {
      return std::nullopt;
    }
    return std::chrono::milliseconds(std::min(milliseconds, kLongestTimeout));
  } catch (...) {
    return std::nullopt;
  }
}

// Builds a message with "method" and "params" but no id of its own. For exchange 7 the params are
// an array of one object whose "xid" is 7; for a request the member is "id".
WString CancellationText(bool exchange, std::int64_t id) {
  Object call;
  call.emplace(quillcore::AsciiToUTF16(exchange ? "xid" : "id"),
               boost::make_shared<boost::any>(id));
  Array params;
  params.push_back(boost::make_shared<boost::any>(std::move(call)));
  Object members;
  members.emplace(quillcore::AsciiToUTF16("method"),
                  boost::make_shared<boost::any>(quillcore::AsciiToUTF16(kCancelMethod)));
  members.emplace(quillcore::AsciiToUTF16("params"),
                  boost::make_shared<boost::any>(std::move(params)));
  return quillcore::GetJSONString(boost::make_shared<boost::any>(std::move(members)));
}

// The result says whether the message is a cancellation, and `call` says which call it names. True
// with an empty `call` means a cancellation that names none, which the caller must expect; on
// false `call` keeps its former value.
bool ReadCancellation(const Variant& message, std::optional<CancelledCall>& call) {
  try {
    if (GetTextMember(message, "method") != quillcore::AsciiToUTF16(kCancelMethod)) return false;
  } catch (...) {
    return false;
  }
  call.reset();
  try {
    const Array& params = GetArrayMember(message, "params");
    if (params.size() != 1) return true;
    const Variant& named = params.front();
    // "id" is looked at first, so an object with both members names a request.
    if (quillcore::ObjectHasProperty(named, "id")) {
      call.emplace(false, GetIntegerMember(named, "id"));
    } else if (quillcore::ObjectHasProperty(named, "xid")) {
      call.emplace(true, GetIntegerMember(named, "xid"));
    }
  } catch (...) {
    call.reset();  // params that name no call
  }
  return true;
}

}  // namespace quillmarshal
