/*
 * Delivers the failure of a typed call to the application's handler as an RPCError. Answer routing
 * first tries DeliverTypedError, which finds a TypedErrorCallback inside the stored callback and
 * passes it the separate members of the error; the ends that the client reports itself come
 * through the call operators instead. Both paths read one shared, constant Target and trace
 * whatever the handler throws.
 */
#include "TypedErrorCallback.h"

#include "Unescaping.h"
#include "ValueReading.h"

#include <quillmarshal/ErrorCodes.h>
#include <quillmarshal/RPCError.h>

#include <quillcore/Serialization.h>

#include <utility>

namespace quillmarshal {

namespace {

// Both ends of the range belong to it.
bool CarriesOriginalRequest(std::int32_t code) {
  return code >= kErrorOriginalRequestFirst && code <= kErrorOriginalRequestLast;
}

// Calls the callback's typed delivery with the error members of `answer`.
template <typename Callback>
bool DeliverTypedErrorTo(const Variant& answer, const AnswerContent& content,
                         const Callback& onError) {
  if (content.mIsResult) return false;
  // `target` matches the exact stored type only. A TypedErrorCallback wrapped in a lambda or
  // another functor would not be found, and would get the plain delivery.
  const auto* typed = onError.template target<TypedErrorCallback>();
  if (typed == nullptr) return false;
  const Variant error = quillcore::GetVariantInObject(answer, "error");
  // The member is read only for codes in the range. For other codes it stays untouched, so a
  // member of an unexpected kind cannot raise there.
  const WString originalRequest =
      CarriesOriginalRequest(content.mCode) ? GetTextMember(error, "originalRequest") : WString();
  typed->DeliverAnswer(content.mCode, GetTextMember(error, "message"), originalRequest);
  return true;
}

}  // namespace

// The Target is constant once built, so copies of the callback on different threads share it
// without a lock.
TypedErrorCallback::TypedErrorCallback(detail::ErrorHandler onError, std::string method,
                                       detail::ErrorHandler onLocalEnd)
    : mTarget(std::make_shared<const Target>(
          Target{std::move(onError), std::move(onLocalEnd), std::move(method)})) {}

void TypedErrorCallback::operator()(std::int32_t code, const WString& message) const {
  const detail::ErrorHandler& handler =
      mTarget->mOnLocalEnd ? mTarget->mOnLocalEnd : mTarget->mOnError;
  // The conversion to UTF-8 is inside the try as well, so its failure is traced like one of the
  // handler.
  try {
    handler(RPCError(code, quillcore::UTF16to8(message)));
  } catch (...) {
    detail::TraceCallbackFailure(mTarget->mMethod, "error");
  }
}

void TypedErrorCallback::operator()(std::int64_t xid, std::int32_t code,
                                    const WString& message) const {
  (void)xid;
  (*this)(code, message);
}

void TypedErrorCallback::DeliverAnswer(std::int32_t code, const WString& message,
                                       const WString& originalRequest) const {
  try {
    // The order of the two steps matters. With {\\\"a\\\"} the JSON step gives {\"a\"} and the
    // quote step then gives {"a"}; the other way round a backslash would remain before each quote.
    mTarget->mOnError(
        RPCError(code, quillcore::UTF16to8(UnescapeJSONText(message)),
                 quillcore::UTF16to8(UnescapeQuotes(UnescapeJSONText(originalRequest)))));
  } catch (...) {
    detail::TraceCallbackFailure(mTarget->mMethod, "error");
  }
}

bool DeliverTypedError(const Variant& answer, const AnswerContent& content,
                       const RPCClient::ErrorCallback& onError) {
  return DeliverTypedErrorTo(answer, content, onError);
}

bool DeliverTypedError(const Variant& answer, const AnswerContent& content,
                       const RPCClient::ExchangeErrorCallback& onError) {
  return DeliverTypedErrorTo(answer, content, onError);
}

}  // namespace quillmarshal
