// The text of a URL as it may be shown: in logs, metric labels, health
// reports and error texts sent to clients. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace orvane::platform {

// `url` without the user-info of its authority ("user:password@", also
// "user@" and ":@"), scheme, host, port, path, query and fragment kept: an
// endpoint may carry credentials for a proxy in front of its backend, and
// those must reach the connection only. The authority is what follows the
// first "://" (when nothing before it is "/", "?", "#" or "@"), or, for a
// text without a scheme, the start of the text, up to the first "/", "?" or
// "#"; its user-info ends at its last "@" (a
// password with an unescaped "@" is removed whole). A text without "@" in
// that place, an '@' in a path, query or fragment, and a text that starts
// with "/" come back unchanged.
std::string WithoutUserInfo(std::string_view url);

}  // namespace orvane::platform
