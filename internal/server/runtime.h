// Runtime: what a configuration reload replaces as a whole — the
// configuration and what is built from it alone: the logical model mapping,
// the adapter registry and the overload resolver. A snapshot is immutable once
// built; a request takes the current one at intake (RuntimeHolder::Current)
// and keeps it to its end, so a request running across a reload finishes with
// the models, adapters, strategies and time-outs it started with.
//
// What must outlive a reload is not in here: the scheduler, the breaker, the
// backpressure manager, the metrics, the session store, the blocking pool and
// the loops belong to the Server (components.h) and take new limits in place,
// so a request finishing on an old snapshot releases what it holds on the same
// objects as everyone else. The keys are the authenticator's own immutable
// map, swapped under its lock by the key reload.
//
// Ownership: a snapshot is shared by the holder and every request that took
// it; the last of them destroys it, on whichever thread that is (its members'
// destructors neither block nor need a loop). Adapters are shared between
// snapshots (see NewRuntime).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "internal/config/config.h"

namespace orvane::adapter {
class Registry;
}
namespace orvane::router {
class LogicalModelMapping;
class OverloadResolver;
}  // namespace orvane::router

namespace orvane::server {

struct Runtime {
  Runtime(config::Config cfg, std::unique_ptr<router::LogicalModelMapping> modelMap,
          std::unique_ptr<adapter::Registry> registry, std::unique_ptr<router::OverloadResolver> overload);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const config::Config cfg;
  const std::unique_ptr<const router::LogicalModelMapping> modelMap;
  const std::unique_ptr<const adapter::Registry> registry;
  // Reads *modelMap: declared after it, so destroyed before it.
  const std::unique_ptr<const router::OverloadResolver> overload;
};

// A snapshot of `cfg`: one adapter per distinct provider and endpoint
// (providers other than "vllm" and "ollama" get none). With `previous`, an
// adapter it holds for the same provider and endpoint is shared instead of
// made again: an adapter is fixed by those two alone, and requests on both
// snapshots then reach the backend through one object. (Connections are
// cached by each loop per origin, not by the adapter, so a new adapter for a
// known endpoint would reuse them too.)
std::shared_ptr<const Runtime> NewRuntime(config::Config cfg, const Runtime* previous = nullptr);

// The settings a reload cannot apply, because they were wired at start into
// the listener, the route table, the loops, the stores or the metrics' label
// set. Names, in the order listed, the settings of `next` that differ from
// `running`, and sets them in `next` back to the running values, so that the
// snapshot built from `next` describes what is in force.
std::vector<std::string> KeepRestartOnlySettings(const config::Config& running, config::Config& next);

// RuntimeHolder publishes the current snapshot. Owned by the server.
//
// Thread-safe: Current may be called on any thread (every loop, at every
// request's intake); Publish runs on the main thread during a reload. The
// pointer is swapped atomically, so a reader sees the old or the new snapshot
// whole, and the snapshot it took stays alive while it holds it.
class RuntimeHolder {
 public:
  explicit RuntimeHolder(std::shared_ptr<const Runtime> first) : current_(std::move(first)) {}
  RuntimeHolder(const RuntimeHolder&) = delete;
  RuntimeHolder& operator=(const RuntimeHolder&) = delete;

  std::shared_ptr<const Runtime> Current() const { return current_.load(); }
  void Publish(std::shared_ptr<const Runtime> next) { current_.store(std::move(next)); }

 private:
  std::atomic<std::shared_ptr<const Runtime>> current_;
};

}  // namespace orvane::server
