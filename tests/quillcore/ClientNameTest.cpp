#include <quillcore/ClientName.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quillcore {
namespace {

// One test, because the name is process-wide and the program's own name is visible only
// until the first SetClientName.
TEST(ClientNameTest, ProgramNameUntilTheApplicationSetsOne) {
  EXPECT_EQ(GetClientName(), WString(u"ClientNameTest"));

  SetClientName(u"Host");
  EXPECT_EQ(GetClientName(), WString(u"Host"));

  SetClientName(WString());
  EXPECT_EQ(GetClientName(), WString());

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 1000; ++i) {
        if (t == 0) {
          SetClientName(i % 2 == 0 ? WString(u"Render") : WString(u"Host"));
        } else {
          const WString name = GetClientName();
          EXPECT_TRUE(name == u"Render" || name == u"Host" || name.empty());
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace quillcore
