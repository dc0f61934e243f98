/*
 * Turns results and failures into whole lines that pass through Write, the one place that touches
 * the streams. Failures branch on an atomic flag: text goes to stderr, while JSON mode builds an
 * object and hands it to PrintLine.
 */
#include "ToolOutput.h"

#include "JSONText.h"

#include <quillcore/Serialization.h>
#include <quillcore/WString.h>

#include <atomic>
#include <iostream>
#include <mutex>

namespace quillrpc {

namespace {

// Shared by both streams, so a stderr line cannot land inside a stdout line when they go to the
// same terminal.
std::mutex sOutputMutex;
std::atomic<bool> sJSONErrors{false};

void Write(std::ostream& out, const std::string& line) {
  const std::lock_guard<std::mutex> lock(sOutputMutex);
  out << line << '\n';
  out.flush();
}

// The 64-bit parameter makes exit statuses and server codes reach the object as the same boxed
// type.
void PrintJSONError(std::int64_t code, const std::string& message) {
  quillmarshal::WString text;
  // A message that fails to convert is replaced, so the report still goes out with its code.
  if (!quillcore::UTF8to16(message, text)) text = u"(a message that is not UTF-8)";
  const quillmarshal::Variant error(new boost::any(quillmarshal::Object()));
  quillcore::AddToObject(*error, "code", boost::any(code));
  quillcore::AddToObject(*error, "message", boost::any(text));
  const quillmarshal::Variant report(new boost::any(quillmarshal::Object()));
  quillcore::AddToObject(*report, "error", error);
  PrintLine(ToJSONText(report));
}

}  // namespace

void PrintLine(const std::string& line) { Write(std::cout, line); }

void PrintErrorLine(const std::string& line) { Write(std::cerr, line); }

void SetJSONErrors(bool json) { sJSONErrors.store(json); }

void PrintFailure(int code, const std::string& message, const std::string& prefix) {
  if (sJSONErrors.load()) {
    PrintJSONError(code, message);
  } else {
    PrintErrorLine(prefix + message);
  }
}

void PrintErrorAnswer(std::int32_t code, const std::string& message) {
  if (sJSONErrors.load()) {
    PrintJSONError(code, message);
  } else {
    PrintErrorLine("error " + std::to_string(code) + ": " + message);
  }
}

}  // namespace quillrpc
