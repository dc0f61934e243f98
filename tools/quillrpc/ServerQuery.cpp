/*
 * Runs one request to a server from start to finish for the commands that query it. QueryServer
 * opens a ToolClient, sends the method with no parameters and blocks on an AnswerCollector, which
 * callbacks on transport threads complete. PrintQueryAnswer adds the printing of a successful
 * answer.
 */
#include "ServerQuery.h"

#include "Command.h"
#include "JSONText.h"
#include "ToolClient.h"
#include "ToolOutput.h"

#include <quillmarshal/ErrorCodes.h>

#include <quillcore/WString.h>

#include <chrono>
#include <cstdint>
#include <mutex>

namespace quillrpc {

void AddQueryOptions(CLI::App& command, ClientOptions& options) {
  AddConnectionOptions(command, options);
  // AddConnectionOptions has to come first: excludes looks --connect up by name and throws when it
  // is not defined yet.
  command.add_option("SPEC", options.mPositionalSpec, "the server's endpoint, as --connect")
      ->excludes("--connect");
  AddJSONFlag(command, options,
              "print the answer as the server sent it, one JSON object; a failure as "
              "{\"error\":{\"code\":N,\"message\":\"...\"}}");
}

int QueryServer(const ClientOptions& options, const std::string& method,
                quillmarshal::Variant& result) {
  ClientOptions query = options;
  query.mMethod = method;
  // This and the locals below are captured by reference, so they are declared before the client,
  // whose destruction stops the network threads first.
  AnswerCollector answers(1, false);
  std::mutex resultMutex;  // the answer is written on a transport thread
  std::int32_t errorCode = 0;
  std::string errorMessage;
  ToolClient client(query, [&answers] { answers.OnClosed(); });
  client.Client().SendRequest(
      BuildMessage(quillcore::AsciiToUTF16(method),
                   quillmarshal::Variant(new boost::any(quillmarshal::Array()))),
      [&](const quillmarshal::Variant& answer) {
        {
          // The answer is stored before the collector is told, so that a woken Wait finds it
          // complete. The lock is released before that call.
          const std::lock_guard<std::mutex> lock(resultMutex);
          result = answer;
        }
        answers.OnResult(answer);
      },
      [&](std::int32_t code, const quillmarshal::WString& message) {
        {
          const std::lock_guard<std::mutex> lock(resultMutex);
          errorCode = code;
          errorMessage = quillcore::UTF16to8(message);
        }
        answers.OnError(code, message);
      });
  const AnswerCollector::Outcome outcome =
      answers.Wait(std::chrono::milliseconds(options.mTimeoutMilliseconds));
  // Other outcomes, success included, go to ReportOutcome; an error answer stays here because its
  // code may earn a hint.
  if (outcome != AnswerCollector::Outcome::kErrorAnswer) {
    return ReportOutcome(outcome, answers, query, 1, client, [] { return false; });
  }
  const std::lock_guard<std::mutex> lock(resultMutex);
  if (errorCode == quillmarshal::kErrorUnknownRequest) {
    errorMessage += " (the server does not answer " + method +
                    ": it is older than this tool, or has its built-in methods switched off)";
  }
  PrintErrorAnswer(errorCode, errorMessage);
  return kExitRefused;
}

int PrintQueryAnswer(
    const ClientOptions& options, const std::string& method,
    const std::function<std::vector<std::string>(const quillmarshal::Variant&)>& toLines) {
  quillmarshal::Variant answer;
  const int status = QueryServer(options, method, answer);
  // QueryServer has reported the failure already, so nothing more is printed.
  if (status != kExitSuccess) return status;
  if (options.mJSON) {
    PrintLine(ToJSONText(answer));
  } else {
    for (const std::string& line : toLines(answer)) PrintLine(line);
  }
  return kExitSuccess;
}

}  // namespace quillrpc
