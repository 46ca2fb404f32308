#include "internal/server/runtime.h"

#include <gtest/gtest.h>

#include "internal/adapter/adapter.h"
#include "internal/router/overload.h"
#include "internal/router/router.h"

namespace orvane::server {
namespace {

config::ModelConfig model(std::string provider, std::string endpoint) {
  config::ModelConfig m;
  m.provider = std::move(provider);
  m.actual_model = "served";
  m.endpoint = std::move(endpoint);
  return m;
}

std::shared_ptr<adapter::ModelAdapter> adapterOf(const Runtime& rt, const std::string& provider,
                                                 const std::string& endpoint) {
  auto found = rt.registry->GetFor(provider, endpoint);
  return found ? *found : nullptr;
}

// A reload shares the adapter of every provider and endpoint the running
// snapshot already serves, makes one for a new pair and drops the rest; the
// running snapshot keeps its own for the requests still on it.
TEST(RuntimeTest, ReloadSharesTheAdaptersOfUnchangedEndpointsOnly) {
  config::Config first;
  first.models = {{"a", model("vllm", "http://x:1")}, {"b", model("ollama", "http://y:2")}};
  const auto running = NewRuntime(first);
  const auto kept = adapterOf(*running, "vllm", "http://x:1");
  const auto dropped = adapterOf(*running, "ollama", "http://y:2");
  ASSERT_NE(nullptr, kept);
  ASSERT_NE(nullptr, dropped);

  config::Config second;
  second.models = {{"a2", model("vllm", "http://x:1/")},  // the same endpoint, spelled with a "/"
                   {"c", model("ollama", "http://z:3")},
                   {"d", model("ollama", "http://x:1")},  // the same endpoint, another provider
                   {"e", model("triton", "http://w:4")}};
  const auto next = NewRuntime(second, running.get());

  EXPECT_EQ(kept, adapterOf(*next, "vllm", "http://x:1"));
  const auto added = adapterOf(*next, "ollama", "http://z:3");
  ASSERT_NE(nullptr, added);
  EXPECT_EQ("ollama", added->Name());
  EXPECT_NE(nullptr, adapterOf(*next, "ollama", "http://x:1"));
  EXPECT_EQ(nullptr, adapterOf(*next, "ollama", "http://y:2"));
  EXPECT_EQ(nullptr, adapterOf(*next, "triton", "http://w:4")) << "no adapter for an unknown provider";
  EXPECT_EQ(3u, next->registry->Entries().size());
  EXPECT_EQ(4u, next->modelMap->List().size());

  EXPECT_EQ(dropped, adapterOf(*running, "ollama", "http://y:2"));
  EXPECT_EQ(2u, running->modelMap->List().size());
}

// The settings wired in at start are named in their order and set back to
// their running values; everything else the new file says is kept.
TEST(RuntimeTest, RestartOnlySettingsAreNamedAndSetBackOthersKept) {
  config::Config running;
  running.server.host = "127.0.0.1";
  running.server.port = 8080;
  running.server.replica_id = "gw-1";
  running.storage.session_db = "sqlite:///a/sessions.db";
  running.observability.metrics_path = "/metrics";
  running.observability.tenant_metrics = false;
  running.scheduler.max_running_tasks = 8;
  running.observability.log_level = "info";

  config::Config next = running;
  EXPECT_TRUE(KeepRestartOnlySettings(running, next).empty());

  next.server.port = 9090;
  next.server.replica_id = "other";
  next.storage.session_db = "sqlite:///b/sessions.db";
  next.observability.tenant_metrics = true;
  next.scheduler.max_running_tasks = 2;
  next.observability.log_level = "warn";
  next.routing.stream_fallback = true;
  next.models["m"] = model("vllm", "http://x:1");
  EXPECT_EQ((std::vector<std::string>{"server.port", "server.replica_id", "storage.session_db", "observability.tenant_metrics"}),
            KeepRestartOnlySettings(running, next));
  EXPECT_EQ(8080, next.server.port);
  EXPECT_EQ("gw-1", next.server.replica_id);
  EXPECT_EQ("sqlite:///a/sessions.db", next.storage.session_db);
  EXPECT_FALSE(next.observability.tenant_metrics);
  EXPECT_EQ(2, next.scheduler.max_running_tasks);
  EXPECT_EQ("warn", next.observability.log_level);
  EXPECT_TRUE(next.routing.stream_fallback);
  EXPECT_EQ(1u, next.models.size());
}

}  // namespace
}  // namespace orvane::server
