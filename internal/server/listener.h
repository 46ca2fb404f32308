// What the gateway's two listeners share, written once: the wrappers every
// request passes on its way to a route table, and the HTTP server's options.
// The main listener and the admin API's differ only in their routes and port.
//
// Pure assembly, run while the server is built; the results are used by the
// event loops afterwards.
#pragma once

#include <cstdint>

#include "internal/config/config.h"
#include "internal/platform/http.h"
#include "internal/platform/http_server.h"

namespace orvane::auth {
class Authenticator;
}
namespace orvane::observability {
class Logger;
}
namespace orvane::platform {
class EventLoops;
}

namespace orvane::server {

// `routes` behind, from the inside out: the body limit of `maxBodyMB`, the key
// check, the access line, the recovery and, outermost, the request identifier,
// so that every answer (a refused key's, a failure's) and every line about a
// request carry its one identifier. `authenticator` and `logger` must outlive
// the chain.
platform::AsyncHandler WrapRoutes(platform::AsyncHandler routes, const auth::Authenticator& authenticator,
                                  std::int64_t maxBodyMB, observability::Logger& logger);

// Names the replica on every answer of both listeners, so a client or a load
// balancer can tell which gateway answered.
inline constexpr const char* kReplicaHeader = "X-Orvane-Replica";

// A listener at cfg.server.host:`port` serving `chain` on `loops`, with the
// gateway's read, idle and write-stall time-outs, a body limit of `maxBodyMB`
// (none when not positive) and config::ReplicaID in kReplicaHeader on
// every answer, its own refusals and those of the HTTP server included.
platform::HTTPServerOptions ListenerOptions(const config::Config& cfg, std::int64_t port, std::int64_t maxBodyMB,
                                            platform::AsyncHandler chain, platform::EventLoops& loops);

}  // namespace orvane::server
