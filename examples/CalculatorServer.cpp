// A calculator served over a Unix socket: the methods add, subtract, multiply and divide each
// take two numbers and answer with a number. Runs until SIGINT or SIGTERM.
//
//   calculator_server unix:/tmp/calculator.sock
#include <quillmarshal/quillmarshal.h>

#include <quilltransport/Network.h>

#include <boost/make_shared.hpp>

#include <signal.h>

#include <cstdint>
#include <exception>
#include <iostream>

using namespace quillmarshal;

namespace {

// Our error code for a division by zero; the library keeps -10000 to -10003 for its own.
constexpr std::int32_t kDivisionByZero = 1;

// Numbers arrive as unsigned or signed integers or as doubles, depending on how they were
// written. Anything else raises boost::bad_any_cast, which the library answers with -10000.
double ToDouble(const Variant& value) {
  if (const auto* number = boost::any_cast<std::uint64_t>(value.get())) return *number;
  if (const auto* number = boost::any_cast<std::int64_t>(value.get())) return *number;
  return boost::any_cast<double>(*value);
}

// One arithmetic method. The library checks the parameter count before HandleRequest runs.
class Operation final : public MessageHandlerBase {
 public:
  explicit Operation(char symbol) : mSymbol(symbol) {}

  void HandleRequest(Responder& responder, Array& params) override {
    const double a = ToDouble(params[0]);
    const double b = ToDouble(params[1]);
    if (mSymbol == '/' && b == 0) {
      responder.SendError(kDivisionByZero, quillcore::AsciiToUTF16("division by zero"));
      return;
    }
    responder.SendGeneralResult(Variant(new boost::any(Apply(a, b))));
  }

  void HandleNotification(Array&) override {}
  void HandleExchange(boost::shared_ptr<Pusher>, std::int64_t, Array&) override {}
  std::uint32_t GetParameterCount() const override { return 2; }
  bool IsNotificationHandler() const override { return false; }

 private:
  double Apply(double a, double b) const {
    switch (mSymbol) {
      case '+':
        return a + b;
      case '-':
        return a - b;
      case '*':
        return a * b;
      default:
        return a / b;
    }
  }

  const char mSymbol;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: calculator_server unix:PATH\n";
    return 2;
  }

  // Block the stop signals before any thread starts, so that every thread inherits the mask
  // and sigwait below is the only place they are taken.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Handlers first: the registrar must not change while messages are delivered.
  MessageRegistrar* registrar = MessageRegistrar::Instance();
  registrar->Register("add", boost::make_shared<Operation>('+'));
  registrar->Register("subtract", boost::make_shared<Operation>('-'));
  registrar->Register("multiply", boost::make_shared<Operation>('*'));
  registrar->Register("divide", boost::make_shared<Operation>('/'));

  int status = 0;
  try {
    const boost::shared_ptr<quilltransport::Network> network = quilltransport::Network::Create();
    RPCServer server(network->Listen(argv[1]), quillcore::AsciiToUTF16("calculator"));
    std::cout << "calculator listening on " << argv[1] << std::endl;

    int signal = 0;
    sigwait(&stopSignals, &signal);
    std::cout << "calculator stopping" << std::endl;
  } catch (const std::exception& error) {
    std::cerr << "calculator_server: " << error.what() << '\n';
    status = 2;
  }
  // The server and the network are gone: no handler can run any more.
  MessageRegistrar::TerminateInstance();
  return status;
}
