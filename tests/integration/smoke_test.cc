// A first whole-process check: the gateway starts, answers with a key, relays
// a backend answer, and stops on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/integration/harness.h"

namespace orvane::testing {
namespace {

TEST(SmokeTest, ChatThroughMockBackendAndOrderlyStop) {
  MockBackend mock;
  Gateway gw("models:\n  m1:\n    provider: vllm\n    actual_model: mock\n    endpoint: \"" + mock.url() +
             "\"\n    context_window: 4096\n    max_output_tokens: 128\n");
  auto resp = gw.Chat({{"model", "m1"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}});
  ASSERT_EQ(200, resp.status) << resp.body;
  EXPECT_EQ("Hello from the mock backend.", resp.Json()["choices"][0]["message"]["content"]);

  gw.process().Signal(SIGTERM);
  EXPECT_EQ(0, gw.process().Wait(std::chrono::seconds(15)));
  EXPECT_NE(std::string::npos, gw.process().Stdout().find("\"server stopped\""));
}

}  // namespace
}  // namespace orvane::testing
