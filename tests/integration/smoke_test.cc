// A first whole-process check: the gateway starts, answers with a key, relays
// a backend answer, and stops on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/integration/harness.h"

namespace orvane::testing {
namespace {

TEST(SmokeTest, ChatThroughMockBackendAndOrderlyStop) {
  // Started with the usual low soft limit of open files, which it inherits.
  rlimit own{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &own));
  rlimit low = own;
  low.rlim_cur = std::min<rlim_t>(own.rlim_max, 256);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  MockBackend mock;
  Gateway gw("models:\n  m1:\n    provider: vllm\n    actual_model: mock\n    endpoint: \"" + mock.url() +
             "\"\n    context_window: 4096\n    max_output_tokens: 128\n");
  auto resp = gw.Chat({{"model", "m1"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}});
  ASSERT_EQ(200, resp.status) << resp.body;
  EXPECT_EQ("Hello from the mock backend.", resp.Json()["choices"][0]["message"]["content"]);

  // Every connection and backend exchange holds a descriptor: the gateway
  // runs with the most open files it may have.
  std::ifstream limits("/proc/" + std::to_string(gw.process().pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
  }
  std::istringstream fields(line.substr(std::string("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_FALSE(soft.empty()) << line;
  EXPECT_EQ(hard, soft) << line;
  (void)setrlimit(RLIMIT_NOFILE, &own);

  gw.process().Signal(SIGTERM);
  EXPECT_EQ(0, gw.process().Wait(std::chrono::seconds(15)));
  EXPECT_NE(std::string::npos, gw.process().Stdout().find("\"server stopped\""));
}

}  // namespace
}  // namespace orvane::testing
