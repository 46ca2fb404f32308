// The gateway's entry sequence: read the -config option, load the
// configuration, build the server, bind its address, serve on a thread of its
// own, reload the keys and the configuration on SIGHUP, and stop in order on
// the first SIGINT or SIGTERM.
#include <malloc.h>
#include <sys/resource.h>
#ifdef ORVANE_WITH_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cmd/gateway/flags.h"
#include "internal/config/config.h"
#include "internal/observability/logger.h"
#include "internal/platform/thread_name.h"
#include "internal/server/server.h"

#ifdef ORVANE_WITH_JEMALLOC
// Pages freed by the loops go back to the system a second after they fell
// free, through MADV_DONTNEED at once rather than MADV_FREE first, so that
// the resident size follows the load down; the periodic purge below does the
// rest once the load ended.
const char* malloc_conf = "dirty_decay_ms:1000,muzzy_decay_ms:0";
#endif

namespace {

using orvane::observability::F;

// Hands the memory the allocator keeps free back to the system.
void returnFreeMemory() {
#ifdef ORVANE_WITH_JEMALLOC
  static const std::string purgeAll = "arena." + std::to_string(MALLCTL_ARENAS_ALL) + ".purge";
  (void)mallctl(purgeAll.c_str(), nullptr, nullptr, nullptr, 0);
#else
  (void)malloc_trim(0);
#endif
}

// Raises the soft limit of open files to the hard one: every client
// connection and every backend exchange holds a descriptor, so a thousand
// streams need over two thousand, far above the usual soft limit of 1024.
// Best effort: a failure leaves the limit as it was.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &lim);
}

// Waits for a stop signal and returns it. Meanwhile this thread, which has
// nothing else to do, does the housekeeping that must not run on a loop:
// - every second, it reads the key database again if another process
//   (orvane-keys) changed it;
// - on SIGHUP, it reads the key database and the configuration file at
//   `configPath` again at once;
// - every five seconds, it hands the memory that load left free back to the
//   system: with many loop threads allocating and freeing, the allocator keeps
//   freed pages in each thread's arena, and the process would keep its peak
//   size long after the load ended.
int waitForStopSignal(const sigset_t& signals, orvane::server::Server& server, const std::string& configPath) {
  constexpr timespec kTick{1, 0};
  constexpr int kTrimEvery = 5;
  for (int ticks = 1;; ++ticks) {
    const int sig = sigtimedwait(&signals, nullptr, &kTick);
    if (sig == SIGHUP) {
      server.ReloadKeys(/*force=*/true);
      server.ReloadConfig(configPath);
      continue;
    }
    if (sig > 0) return sig;
    server.ReloadKeys(/*force=*/false);
    if (ticks % kTrimEvery == 0) returnFreeMemory();
  }
}

int run(int argc, char** argv) {
  // Block the two stop signals and SIGHUP (reload) before any thread
  // exists, so every thread inherits the mask and only the waits below
  // receive them. Later stop signals stay pending and are absorbed; other
  // signals keep their default effect.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigset_t waitedSignals = stopSignals;
  sigaddset(&waitedSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &waitedSignals, nullptr);

  const std::string program = "orvane-gateway";
  const std::string defaultPath = orvane::config::ConfigPath();
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto flags = orvane::gateway::ParseFlags(args, defaultPath);
  switch (flags.action) {
    case orvane::gateway::FlagResult::Action::kHelp:
      std::fputs(orvane::gateway::Usage(program, defaultPath).c_str(), stderr);
      return 0;
    case orvane::gateway::FlagResult::Action::kError:
      std::fprintf(stderr, "%s\n%s", flags.message.c_str(), orvane::gateway::Usage(program, defaultPath).c_str());
      return 2;
    case orvane::gateway::FlagResult::Action::kRun:
      break;
  }

  auto cfg = orvane::config::Load(flags.configPath);
  if (!cfg) {
    std::fprintf(stderr, "failed to load config from %s: %s\n", flags.configPath.c_str(),
                 cfg.error().message().c_str());
    return 1;
  }
  orvane::observability::SetLogLevel(cfg->observability.log_level);
  auto& logger = orvane::observability::DefaultLogger();
  // Lines leave the event loops through the logger's buffer.
  logger.StartWriter();
  raiseOpenFileLimit();
  logger.Info("orvane gateway starting", F().Event("startup")
                                             .Set("config_path", flags.configPath)
                                             .Set("server_port", cfg->server.port));

  auto srv = orvane::server::New(*cfg, logger);
  if (!srv) {
    logger.Error("failed to create server", F().Event("startup_error").Reason(srv.error().message()));
    logger.StopWriter();
    return 1;
  }
  orvane::server::Server* server = srv->get();
  // Bind before anything claims to listen: an address that cannot be served
  // ends the process here instead of leaving it running with no listener.
  if (orvane::platform::Error err = server->Listen(); !err.ok()) {
    logger.Error("server error", F().Event("server_error").Reason(err.message()));
    logger.StopWriter();
    return 1;
  }
  std::thread serving([server, &logger] {
    orvane::platform::NameThisThread("orvane-serve");  // waits in Serve until the stop
    orvane::platform::Error err = server->Start();
    if (!err.ok()) logger.Error("server error", F().Event("server_error").Reason(err.message()));
  });
  logger.Info("server listening",
              F().Event("listening").Set("host", cfg->server.host).Set("port", cfg->server.port));

  const int sig = waitForStopSignal(waitedSignals, *server, flags.configPath);
  logger.Info("received shutdown signal",
              F().Event("shutdown").Set("signal", sig == SIGINT ? "interrupt" : "terminated"));
  if (cfg->server.drain_delay_seconds > 0) {
    // Load balancers see /ready fail and move clients away while the
    // listener still answers; a second signal cuts the delay short.
    server->BeginDrain();
    logger.Info("draining", F().Event("draining").Set("delay_seconds", cfg->server.drain_delay_seconds));
    const timespec delay{static_cast<time_t>(cfg->server.drain_delay_seconds), 0};
    (void)sigtimedwait(&stopSignals, nullptr, &delay);
  }
  orvane::platform::Error err = server->Shutdown();
  if (!err.ok()) logger.Error("shutdown error", F().Event("shutdown_error").Reason(err.message()));
  logger.Info("server stopped", F().Event("stopped"));
  logger.StopWriter();

  // Requests may still be running on their own threads and use the server; the
  // process ends here without waiting for them or destroying what they use.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
