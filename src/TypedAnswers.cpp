/*
 * Builds the texts that typed handlers' outcomes are reported with: UTF-16 text from UTF-8 bytes,
 * descriptions of exceptions, and the trace line for a dropped notification. The functions share
 * no state and do not call one another. TypedText accepts malformed input, so a badly encoded
 * message still yields a text to send.
 */
#include <quillmarshal/detail/TypedAnswers.h>

#include <quillmarshal/convert/ConversionError.h>

#include <quillcore/Threads.h>
#include <quillcore/Trace.h>

#include <boost/any.hpp>
#include <boost/locale/utf.hpp>

#include <iterator>

namespace quillmarshal {
namespace detail {

namespace {

constexpr const char* kTraceChannel = "quillmarshal";
constexpr int kTraceLevel = 0;

}  // namespace

WString TypedText(const std::string& utf8) {
  WString text;
  if (quillcore::UTF8to16(utf8, text)) return text;
  using Narrow = boost::locale::utf::utf_traits<char>;
  using Wide = boost::locale::utf::utf_traits<char16_t>;
  // The failed conversion may have left units behind, so the tolerant pass starts from empty.
  text.clear();
  for (auto at = utf8.begin(); at != utf8.end();) {
    boost::locale::utf::code_point point = Narrow::decode(at, utf8.end());  // moves `at` on
    if (point == boost::locale::utf::illegal || point == boost::locale::utf::incomplete) {
      // Both markers lie outside Unicode and cannot be encoded. `at` is already past the bad
      // bytes, so the loop goes on: the bytes 61 FF 62 give a, U+FFFD, b.
      point = 0xFFFD;
    }
    Wide::encode(point, std::back_inserter(text));
  }
  return text;
}

std::string InvalidParamsText(const ConversionError& failure) {
  return std::string("Invalid params: ") + failure.what();
}

// `failure` must not be null, since rethrowing a null pointer is undefined. boost::bad_any_cast
// derives from std::exception, so its handler has to stay first or its text would never be used.
std::string HandlerExceptionText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::bad_any_cast& caught) {
    return std::string("Got boost::bad_any_cast exception '") + caught.what() + "'";
  } catch (const std::exception& caught) {
    return std::string("Got std::exception '") + caught.what() + "'";
  } catch (...) {
    return "Got unknown exception";
  }
}

void TraceDroppedNotification(const std::string& method, const std::string& reason) {
  // Tested before the line is built, so a disabled channel costs no string work.
  if (!quillcore::TraceEnabled(kTraceChannel, kTraceLevel, true)) return;
  std::string line;
  line += "<" + std::to_string(quillcore::GetCurrentThreadID()) + "> ";
  line += std::string("<") + kTraceChannel + "> ";
  line += "<" + std::to_string(kTraceLevel) + "> ";
  line += "Notification '" + method + "' dropped: " + reason + "\r\n";
  quillcore::Trace(line);
}

}  // namespace detail
}  // namespace quillmarshal
