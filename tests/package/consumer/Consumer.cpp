// Serves "add" and calls it over an in-process memory: session, using only the installed
// headers and libraries. Prints the sum and exits 0 when it is 5 and the installed library's
// version is the installed headers'.
#include <quillmarshal/quillmarshal.h>

#include <quilltransport/Network.h>

#include <boost/make_shared.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <iostream>

// The package requires C++17 of its users and must leave a later standard that a user chose
// as it is: QUILLMARSHAL_CONSUMER_CPLUSPLUS, when given, is the __cplusplus that was asked for.
static_assert(__cplusplus >= 201703L, "built below C++17, which the package requires");
#ifdef QUILLMARSHAL_CONSUMER_CPLUSPLUS
static_assert(__cplusplus == QUILLMARSHAL_CONSUMER_CPLUSPLUS, "the package changed the standard");
#endif

using namespace quillmarshal;

namespace {

class AddHandler final : public MessageHandlerBase {
 public:
  void HandleRequest(Responder& responder, Array& params) override {
    const std::uint64_t sum =
        boost::any_cast<std::uint64_t>(*params[0]) + boost::any_cast<std::uint64_t>(*params[1]);
    responder.SendGeneralResult(Variant(new boost::any(sum)));
  }
  void HandleNotification(Array&) override {}
  void HandleExchange(boost::shared_ptr<Pusher>, std::int64_t, Array&) override {}
  std::uint32_t GetParameterCount() const override { return 2; }
  bool IsNotificationHandler() const override { return false; }
};

}  // namespace

int main() {
  MessageRegistrar::Instance()->Register("add", boost::make_shared<AddHandler>());
  std::string answer = "no answer";
  {
    const boost::shared_ptr<quilltransport::Network> network = quilltransport::Network::Create();
    RPCServer server(network->Listen("memory:consumer"), quillcore::AsciiToUTF16("server"));
    RPCClient client(network->Connect("memory:consumer"), quillcore::AsciiToUTF16("client"));

    Variant request(new boost::any(Object()));
    quillcore::AddToObject(*request, "method", boost::any(quillcore::AsciiToUTF16("add")));
    quillcore::AddToObject(*request, "params",
                           boost::any(Array{Variant(new boost::any(std::uint64_t(2))),
                                            Variant(new boost::any(std::uint64_t(3)))}));
    const auto done = boost::make_shared<std::promise<std::string>>();
    client.SendRequest(
        request,
        [done](const Variant& result) {
          done->set_value(quillcore::UTF16to8(quillcore::GetJSONString(result)));
        },
        [done](std::int32_t code, const WString& message) {
          done->set_value("error " + std::to_string(code) + ": " + quillcore::UTF16to8(message));
        });
    std::future<std::string> result = done->get_future();
    if (result.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
      answer = result.get();
    }
  }
  MessageRegistrar::TerminateInstance();
  std::cout << "2 + 3 = " << answer << '\n';
  const std::string version = Version();
  std::cout << "library " << version << ", headers " << QUILLMARSHAL_VERSION << '\n';
  return answer == "5" && version == QUILLMARSHAL_VERSION ? 0 : 1;
}
