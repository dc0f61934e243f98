// Asks the calculator server a few questions and prints the answers.
//
//   calculator_client unix:/tmp/calculator.sock
#include <quillmarshal/quillmarshal.h>

#include <quilltransport/Network.h>

#include <boost/make_shared.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <iostream>
#include <stdexcept>
#include <string>

using namespace quillmarshal;

namespace {

// Sends {"method": method, "params": [a, b]} and waits for the answer: the result as JSON
// text, or "error CODE: MESSAGE".
std::string Call(RPCClient& client, const char* method, double a, double b) {
  Variant request(new boost::any(Object()));
  quillcore::AddToObject(*request, "method", boost::any(quillcore::AsciiToUTF16(method)));
  quillcore::AddToObject(*request, "params",
                         boost::any(Array{Variant(new boost::any(a)), Variant(new boost::any(b))}));

  // The callbacks run on a transport thread, and may run after a timeout here: they own the
  // promise together with this function.
  const auto answer = boost::make_shared<std::promise<std::string>>();
  client.SendRequest(
      request,
      [answer](const Variant& result) {
        answer->set_value(quillcore::UTF16to8(quillcore::GetJSONString(result)));
      },
      [answer](std::int32_t code, const WString& message) {
        answer->set_value("error " + std::to_string(code) + ": " + quillcore::UTF16to8(message));
      });

  std::future<std::string> text = answer->get_future();
  if (text.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    throw std::runtime_error(std::string("no answer to ") + method + " within 5 seconds");
  }
  return text.get();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: calculator_client unix:PATH\n";
    return 2;
  }
  try {
    const boost::shared_ptr<quilltransport::Network> network = quilltransport::Network::Create();
    RPCClient client(network->Connect(argv[1]), quillcore::AsciiToUTF16("calculator-client"));

    const struct {
      const char* mMethod;
      char mSymbol;
      double mA;
      double mB;
    } kQuestions[] = {
        {"add", '+', 2, 3},    {"subtract", '-', 7, 10}, {"multiply", '*', 6, 7},
        {"divide", '/', 1, 4}, {"divide", '/', 1, 0},
    };
    for (const auto& question : kQuestions) {
      std::cout << question.mA << ' ' << question.mSymbol << ' ' << question.mB << " -> "
                << Call(client, question.mMethod, question.mA, question.mB) << '\n';
    }
  } catch (const std::exception& error) {
    std::cerr << "calculator_client: " << error.what() << '\n';
    return 2;
  }
  return 0;
}
