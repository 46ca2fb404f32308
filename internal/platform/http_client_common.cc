/*
 * Turns a checked request into options on a curl easy handle, and turns curl's header lines and
 * result codes back into fields and errors. CheckRequest comes first and yields the Target whose
 * origin picks a connection; ApplyRequest then loads the handle, HeaderParser collects the answer,
 * and RequestError or BodyError words a failure, depending on whether the header was complete.
 * RequestBuffers owns memory that curl reads in place, so it must stay put until the handle has
 * left its multi handle and Free has run. Beyond a single request, the code keeps curl's one-time
 * initialisation and a per-thread cache of parsed URLs.
 */
#include "internal/platform/http_client_common.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <unordered_map>

#include "internal/platform/url_text.h"

namespace orvane::platform::detail {
namespace {

// Letters and digits are compared as ranges, so the result does not depend on the locale; bytes
// from 0x80 up match nothing and are refused.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "POST" -> "Post", the operation name in error texts.
std::string opName(std::string_view method) {
  std::string op(method);
  // Starts at 1, so the first letter keeps the caller's case. RequestWhere runs before
  // CheckRequest, so an empty or invalid method can get here; an empty one stays empty.
  for (std::size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) return std::string();
  std::string out(value);
  curl_free(value);
  return out;
}

std::string timeoutText(std::chrono::milliseconds timeout) {
  return "timeout after " + std::to_string(timeout.count()) + "ms";
}

}  // namespace

void InitCurlOnce() {
  // Concurrent first callers wait for the one run of a function-local static's initialiser, so
  // curl_global_init runs once per process from here.
  static const bool initialised = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)initialised;
}

// all_of holds for an empty range, hence the separate test for an empty string.
bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

// A second capital marks an acronym and blocks the change: "Couldn't connect" becomes "couldn't
// connect", while "SSL connect error" stays as it is.
std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string LowerAll(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The result points into the caller's characters and must not outlive them. CR and LF are cut at
// the end alone, where header lines carry them.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

namespace {

Result<Target> parseURL(const std::string& url) {
  // NewRequest can parse a URL before any HTTPClient exists, so initialisation cannot be left to
  // the client's constructor.
  InitCurlOnce();
  CURLU* u = curl_url();
  if (u == nullptr) return Error::New("out of memory");
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return Error::New("parse \"" + WithoutUserInfo(url) + "\": " + LowerFirst(curl_url_strerror(rc)));
  }
  Target t;
  t.scheme = LowerAll(urlPart(u, CURLUPART_SCHEME, 0));
  t.host = urlPart(u, CURLUPART_HOST, 0);
  t.port = urlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  curl_url_cleanup(u);
  t.origin = t.scheme + "://" + t.host + ":" + t.port;
  return t;
}

}  // namespace

Result<Target> ParseURL(const std::string& url) {
  // Every exchange names its URL, and a gateway names the same few again and
  // again; parsing one with curl's URL API costs more than the rest of the
  // request's checks. Each thread keeps the parses it made (failures are not
  // kept, so their texts stay those of a fresh parse).
  thread_local std::unordered_map<std::string, Target> parsed;
  if (auto it = parsed.find(url); it != parsed.end()) return it->second;
  auto t = parseURL(url);
  if (!t) return t;
  // With 256 URLs held, the next new one drops them all and becomes the sole entry.
  if (parsed.size() >= 256) parsed.clear();  // bounded: URLs may carry anything
  parsed.emplace(url, *t);
  return t;
}

// Error texts reach logs and clients: the URL is named without its
// user-info, which only the connection gets.
std::string RequestWhere(const HTTPClientRequest& req) {
  return opName(req.Method) + " \"" + WithoutUserInfo(req.URL) + "\"";
}

Result<Target> CheckRequest(const Context& ctx, const HTTPClientRequest& req, const std::string& where) {
  if (!IsToken(req.Method)) return Error::New("net/http: invalid method \"" + req.Method + "\"");
  for (const auto& [name, value] : req.Headers) {
    if (!IsToken(name)) return Error::New("net/http: invalid header field name \"" + name + "\"");
    // A line break inside a value would end the field early and let the rest pass as further
    // header lines.
    if (value.find_first_of("\r\n") != std::string::npos) {
      return Error::New("net/http: invalid header field value for \"" + name + "\"");
    }
  }
  auto target = ParseURL(req.URL);
  if (!target) return target.error().Wrap(where);
  if (target->scheme != "http" && target->scheme != "https") {
    return Error::New("unsupported protocol scheme \"" + target->scheme + "\"").Wrap(where);
  }
  // Checked before Do takes a channel, so a context that has already ended costs no connection.
  if (ctx.Done()) return ctx.Err().Wrap(where);
  return target;
}

void RequestBuffers::Free(CURL* easy) {
  if (easy != nullptr) {
    // The easy handle may return to the pool and outlive these buffers, so it lets go of them
    // before the list is freed. The text in errbuf is left intact because Exchange words its error
    // from it after release.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  }
  if (headerList != nullptr) {
    curl_slist_free_all(headerList);
    headerList = nullptr;
  }
  body.clear();
}

// Expects a freshly reset handle, since options of an earlier request are not undone here. curl
// copies the URL and method strings, but not the header list, error buffer or body, which is why
// those live in `buffers`.
Error ApplyRequest(CURL* e, HTTPClientRequest&& req, RequestBuffers& buffers, long timeoutMs, long connectTimeoutMs) {
  curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for time-outs, which would be unsafe in a process with many
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // CurlDetail takes a non-empty buffer as this transfer's message, so an old text must not
  // remain.
  buffers.errbuf[0] = '\0';
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, buffers.errbuf);

  bool hasAccept = false, hasContentType = false;
  for (const auto& [name, value] : req.Headers) {
    hasAccept = hasAccept || EqualFoldASCII(name, "Accept");
    hasContentType = hasContentType || EqualFoldASCII(name, "Content-Type");
    // "Name;" is curl's way of sending a field with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    buffers.headerList = curl_slist_append(buffers.headerList, line.c_str());
  }
  // A name with a bare colon tells curl to leave out its own default field.
  if (!hasAccept) buffers.headerList = curl_slist_append(buffers.headerList, "Accept:");
  buffers.headerList = curl_slist_append(buffers.headerList, "Expect:");

  // Moved before its address is taken below; curl reads the body from here, so it must not change
  // during the transfer.
  buffers.body = std::move(req.Body);
  if (req.Method == "GET" && buffers.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.Method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (req.Method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    }
    // POST, PUT and PATCH announce a length of 0 even without a body, whereas a bare DELETE sends
    // none. A GET with a body also comes this way, its method name kept by CURLOPT_CUSTOMREQUEST.
    if (!buffers.body.empty() || req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH") {
      if (!hasContentType) buffers.headerList = curl_slist_append(buffers.headerList, "Content-Type:");
      // The explicit size lets a body with NUL bytes go out whole.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(buffers.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, buffers.body.data());
    }
  }
  if (buffers.headerList == nullptr) return Error::New("out of memory");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, buffers.headerList);
  return Error();
}

// Returning `len` accepts the line; 0 makes curl end the transfer with CURLE_WRITE_ERROR. The byte
// count is not reset by a new status line, so interim answers count towards the limit too.
std::size_t HeaderParser::OnLine(const char* data, std::size_t len) {
  if (done) return len;  // trailer fields are not kept
  bytes += len;
  if (bytes > kMaxHeaderBytes) {
    tooLarge = true;
    return 0;  // curl aborts the transfer
  }
  const std::string_view line = TrimSpace(std::string_view(data, len));
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer is replaced by the next one.
    header = Headers();
    status = 0;
    const std::size_t sp = line.find(' ');
    // Requires three characters after the space: in "HTTP/1.1 200 OK" the space is at 8, 12 <= 15
    // holds, and positions 9 to 11 build 2, 20, 200. A shorter line leaves the status 0.
    if (sp != std::string_view::npos && sp + 4 <= line.size()) {
      int code = 0;
      for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        code = code * 10 + (line[i] - '0');
      }
      status = code;
    }
    return len;
  }
  if (line.empty()) {
    // The blank line after a 100 leaves `done` false, so the next status line starts over; after a
    // 200 it completes the header.
    if (status >= 200) done = true;
    return len;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  header.Add(TrimSpace(line.substr(0, colon)), std::string(TrimSpace(line.substr(colon + 1))));
  return len;
}

std::string CurlDetail(CURLcode code, const char* errbuf) {
  return errbuf != nullptr && errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
}

// Failures from before a connection existed carry MarkUnsent. An EOF or a later time-out does not,
// since the server may already have received the request.
Error RequestError(const RequestFailure& f) {
  const std::string dialTo = "dial tcp " + f.target->host + ":" + f.target->port;
  switch (f.code) {
    case CURLE_OPERATION_TIMEDOUT:
      // A limit that passed before there was a connection is the connect
      // limit's (or the overall one's, when that is the shorter): a dial
      // time-out either way. Asked of the transfer, not of the clock, whose
      // reading near the limit can fall on either side of it.
      if (!f.connected) return Error::WithKind(ErrorKind::kDeadlineExceeded, dialTo + ": i/o timeout").MarkUnsent();
      return Error::WithKind(ErrorKind::kDeadlineExceeded,
                             timeoutText(f.timeout) + " (Client.Timeout exceeded while awaiting headers)");
    case CURLE_COULDNT_CONNECT: {
      // The system's reason, such as "connection refused", is preferred; curl's own text serves
      // when no errno was recorded.
      const std::string cause =
          f.osErrno != 0 ? LowerAll(std::strerror(static_cast<int>(f.osErrno))) : LowerFirst(f.detail);
      return Error::New(dialTo + ": connect: " + cause).MarkUnsent();
    }
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error::New("dial tcp: lookup " + f.target->host + ": no such host").MarkUnsent();
    case CURLE_GOT_NOTHING:
      return Error::New("EOF");
    // A malformed status code also ends in this result; without headerTooLarge it falls through to
    // curl's text.
    case CURLE_WRITE_ERROR:
      if (f.headerTooLarge) {
        return Error::New("net/http: server response headers exceeded " + std::to_string(kMaxHeaderBytes) +
                          " bytes; aborted");
      }
      break;
    default:
      break;
  }
  return Error::New(LowerFirst(f.detail));
}

// Also used when the transfer fails while AwaitHeaders is still running but the header is
// complete: Do then returns the response, and Read reports this error after the buffered bytes.
Error BodyError(CURLcode code, const std::string& detail, std::chrono::milliseconds timeout) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Error::WithKind(ErrorKind::kDeadlineExceeded,
                             timeoutText(timeout) + " (Client.Timeout or context cancellation while reading body)");
    case CURLE_PARTIAL_FILE:
      return Error::New("unexpected EOF");
    default:
      break;
  }
  return Error::New(LowerFirst(detail));
}

}  // namespace orvane::platform::detail
