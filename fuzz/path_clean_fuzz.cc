// Fuzzes how request paths are cleaned and routed: CleanPath on the input
// taken as a path, and on the input taken as a request target, split and
// percent-decoded as the server does it (SplitRequestTarget) and handed to a
// PathRouter holding the gateway's routes.
//
// Properties, besides running clean under the sanitizers:
//   - CleanPath's result is in clean form: it starts with "/" and has no
//     empty, "." or ".." segment (so no "//"); it ends in "/" exactly when
//     the path did, unless it is "/" itself;
//   - a path already in clean form comes back unchanged, so cleaning twice
//     gives what cleaning once gave;
//   - the router hands only clean paths to handlers; it redirects every other
//     path to a Location of printable ASCII whose path, split and decoded as
//     a request target again, is the cleaned path and is served without a
//     second redirect.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/property.h"
#include "internal/platform/event_loop.h"
#include "internal/platform/http_request_head.h"
#include "internal/platform/path_router.h"
#include "internal/testutil/fake_response_writer.h"

namespace orvane::fuzz {
namespace {

// Clean form, checked segment by segment without CleanPath's own code.
bool isCleanForm(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p == "/") return true;
  std::string_view rest = p.substr(1);
  if (rest.back() == '/') rest.remove_suffix(1);  // the one kept trailing "/"
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

void requireCleaned(const std::string& path) {
  const std::string clean = platform::CleanPath(path);
  const std::string detail = "path:  " + Printable(path) + "\nclean: " + Printable(clean);
  Require(isCleanForm(clean), "CleanPath gave a path not in clean form", detail);
  const bool endsInSlash = !path.empty() && path.back() == '/';
  if (clean != "/") Require((clean.back() == '/') == endsInSlash, "CleanPath changed the trailing slash", detail);
  if (isCleanForm(path)) RequireEqual(path, clean, "CleanPath changed a path in clean form");
  RequireEqual(clean, platform::CleanPath(clean), "cleaning twice differs from cleaning once");
}

// A router with the gateway's patterns; its handlers note that they ran.
class Routes {
 public:
  Routes() {
    for (const char* pattern : {"/health", "/ready", "/metrics", "/v1/chat/completions", "/v1/models", "/v1/models/",
                                "/v1/embeddings", "/v1/", "/v1/sessions", "/v1/sessions/", "/v1/tasks",
                                "/v1/tasks/"}) {
      const platform::Error err =
          router_.Handle(pattern, platform::NonBlocking([this](platform::ResponseWriter&, platform::Request& r) {
                           served_ = r.Path;
                         }));
      Require(err.ok(), "route not registered", err.message());
    }
  }

  struct Outcome {
    int status = 0;
    std::string location;
    bool served = false;
  };

  Outcome Route(const std::string& path, const std::string& rawQuery) {
    platform::Request r;
    r.Method = "GET";
    r.Path = path;
    r.RawQuery = rawQuery;
    testutil::FakeResponseWriter w;
    served_.reset();
    platform::RunToEnd(router_.ServeHTTP(w, r));
    if (served_) RequireEqual(path, *served_, "a handler saw another path than the router was given");
    return Outcome{w.Status(), w.SentHeader().Get("Location"), served_.has_value()};
  }

 private:
  platform::PathRouter router_;
  std::optional<std::string> served_;
};

void requireRoutedOnce(Routes& routes, const std::string& path, const std::string& rawQuery) {
  const Routes::Outcome first = routes.Route(path, rawQuery);
  const std::string clean = platform::CleanPath(path);
  if (clean == path) {
    Require(first.status != 301, "a path in clean form was redirected", Printable(path));
    return;
  }
  Require(!first.served, "a handler was given a path not in clean form", Printable(path));
  Require(first.status == 301, "a path not in clean form was not redirected",
          Printable(path) + " status " + std::to_string(first.status));
  const std::string_view locationPath = std::string_view(first.location).substr(0, first.location.find('?'));
  for (unsigned char c : locationPath) {
    Require(c > 0x20 && c < 0x7f, "the redirect's Location holds a byte a header must not carry",
            Printable(first.location));
  }
  std::string nextPath, nextQuery;
  Require(platform::SplitRequestTarget("GET", first.location, nextPath, nextQuery),
          "the redirect's Location is no request target", Printable(first.location));
  RequireEqual(clean, nextPath, "the redirect leads elsewhere than the cleaned path");
  Require(routes.Route(nextPath, nextQuery).status != 301, "the redirect leads to another redirect",
          Printable(first.location));
}

}  // namespace
}  // namespace orvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  static fuzz::Routes routes;
  const std::string input(reinterpret_cast<const char*>(data), size);
  fuzz::requireCleaned(input);
  std::string path, rawQuery;
  if (platform::SplitRequestTarget("GET", input, path, rawQuery)) {
    fuzz::requireCleaned(path);
    fuzz::requireRoutedOnce(routes, path, rawQuery);
  }
  return 0;
}
