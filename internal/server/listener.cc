/*
 * Builds the two halves of a listener: nested handlers around a route table, and the options that
 * carry such a chain to the HTTP server. Neither function opens a port or serves a request itself.
 */
#include "internal/server/listener.h"

#include <utility>

#include "internal/auth/authenticator.h"
#include "internal/middleware/middleware.h"
#include "internal/observability/logger.h"

namespace orvane::server {

platform::AsyncHandler WrapRoutes(platform::AsyncHandler routes, const auth::Authenticator& authenticator,
                                  std::int64_t maxBodyMB, observability::Logger& logger) {
  platform::AsyncHandler chain = std::move(routes);
  // Each step wraps the chain built so far, so the wrapper applied last meets a request first;
  // moving a line here changes the order of the checks.
  chain = middleware::BodyLimit(maxBodyMB)(chain);
  chain = authenticator.Middleware(chain);
  chain = middleware::Logging(logger)(chain);
  chain = middleware::Recovery(logger)(chain);
  chain = middleware::RequestID(chain);
  return chain;
}

platform::HTTPServerOptions ListenerOptions(const config::Config& cfg, std::int64_t port, std::int64_t maxBodyMB,
                                            platform::AsyncHandler chain, platform::EventLoops& loops) {
  platform::HTTPServerOptions options;
  options.host = cfg.server.host;
  options.port = static_cast<int>(port);
  options.asyncHandler = std::move(chain);
  // Only the address is kept, so the loops must outlive every use of these options.
  options.loops = &loops;
  options.readTimeout = std::chrono::seconds(30);
  options.idleTimeout = std::chrono::seconds(120);
  options.stallTimeout = std::chrono::seconds(cfg.server.write_stall_timeout_seconds);
  // Clamped before the cast, because a negative value would become a huge unsigned size: 8 gives
  // 8388608 bytes, -1 gives 0.
  options.maxBodyBytes = static_cast<std::size_t>(maxBodyMB > 0 ? maxBodyMB : 0) * 1048576u;
  // On the server's options rather than in the chain, so that the answers
  // the HTTP server gives itself (a request it cannot read) name the replica
  // too.
  options.fixedHeaders.Set(kReplicaHeader, config::ReplicaID(cfg.server));
  return options;
}

}  // namespace orvane::server
