// The typed layer: a server and its client in one process, over a Unix socket, with the
// request "add" and the exchange "count" (answers 1 to N, then ends).
//   typed_example unix:/tmp/typed.sock
#include <quillmarshal/quillmarshal.h>

#include <quilltransport/Network.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <iostream>

using namespace quillmarshal;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  RegisterMethod("add", [](std::int64_t a, std::int64_t b) { return a + b; });
  RegisterMethod("count", [](Stream<int> answers, int n) {
    for (int i = 1; i <= n; ++i) answers.Send(i);
    answers.End();
  });
  auto network = quilltransport::Network::Create();
  RPCServer server(network->Listen(argv[1]), quillcore::AsciiToUTF16("typed-server"));
  RPCClient client(network->Connect(argv[1]), quillcore::AsciiToUTF16("typed-client"));

  const auto timeout = std::chrono::seconds(5);
  std::cout << "add 2 3 -> " << CallSync<std::int64_t>(client, "add", timeout, 2, 3) << '\n';
  std::promise<void> counted;  // the callbacks run on a transport thread
  Subscription counting = Subscribe<int>(
      client, CallOptions{timeout}, "count", 3,
      [](int n) { std::cout << "count 3 -> " << n << '\n'; },
      [](const RPCError& error) { std::cerr << "count failed: " << error.what() << '\n'; },
      [&counted] { counted.set_value(); });
  return counted.get_future().wait_for(timeout) == std::future_status::ready ? 0 : 1;
}
