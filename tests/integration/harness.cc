/*
 * Starts programs as child processes, waits for them to come up and exchanges HTTP with them. A
 * Process sends its child's output to two files, and readiness checks, JSON log parsing and
 * failure messages all read those files back. The mock backend and gateway wrappers pick a port,
 * start their executable on it and try again when the port was lost. Requests go either through
 * libcurl, one handle per call, or through a raw socket that keeps all received bytes and a mark
 * for how far responses were parsed. Waiting is done by polling against steady-clock deadlines.
 */
#include "tests/integration/harness.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace orvane::testing {

std::string BinDir() { return ORVANE_BIN_DIR; }

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel pick an unused port when bind runs; getsockname then reads back which
  // one it was.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const std::string p = path_ + "/" + name;
  // The stream is a temporary, so it is flushed and closed at the end of this statement and a
  // program started afterwards sees the whole file. An existing file of that name is replaced,
  // which rewriting the configuration relies on.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

namespace {

// Gives an empty string when the file cannot be opened. Callers depend on that, because the parent
// may poll the output before the child has created its files.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Numbers the processes started by this test program; together with the pid it gives each one its
// own output files.
int counter = 0;

}  // namespace

Process::Process(std::vector<std::string> argv, std::vector<std::string> env, std::vector<int> cpus) {
  // The names are fixed before the fork, so that parent and child agree on them. The pid here is
  // the test program's, not the child's.
  const std::string base = std::filesystem::temp_directory_path().string() + "/orvane-proc-" +
                           std::to_string(::getpid()) + "-" + std::to_string(++counter);
  outPath_ = base + ".out";
  errPath_ = base + ".err";
  pid_ = ::fork();
  if (pid_ == 0) {
    // Child: no signals blocked, output to the files, then exec.
    sigset_t none;
    // The signal mask survives both fork and exec. If the calling thread had blocked SIGTERM, for
    // example, a program that did not unblock it would never react to it.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // putenv keeps the pointer instead of copying the text. That works because `env` lives until
    // execv, which copies the environment into the new program image.
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    if (!cpus.empty()) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int cpu : cpus) CPU_SET(cpu, &set);
      // Done before exec because the affinity mask carries over to the new program, which is thus
      // restricted from its first instruction.
      if (::sched_setaffinity(0, sizeof set, &set) != 0) {
        std::perror("sched_setaffinity");
        ::_exit(127);
      }
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    // execv finds the end of the argument list by this null pointer.
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    // Reached only when execv failed. The message lands in the child's error file, since
    // descriptor 2 already points there, and Wait() reports 127.
    std::perror("execv");
    ::_exit(127);
  }
}

Process::~Process() {
  // Running() also collects a child that has already ended, so the kill goes only to one that has
  // not been collected.
  if (Running()) {
    ::kill(pid_, SIGKILL);
    // SIGKILL alone would leave a zombie; this wait collects it.
    Wait(std::chrono::seconds(5));
  }
  ::unlink(outPath_.c_str());
  ::unlink(errPath_.c_str());
}

// Use it only while the child has not been collected by Wait() or Running(): after that the system
// may give the same pid to another process.
void Process::Signal(int sig) { ::kill(pid_, sig); }

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // An exit status can be collected only once, so it is kept in status_ and later calls return it
  // without asking the kernel again.
  while (!status_) {
    int st = 0;
    const int r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by a signal is mapped as shells do it: SIGKILL, number 9, gives 137, while a normal
      // exit code is passed on as it is.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    // Checked after waitpid, so a zero time-out still makes one attempt. Running() is built on
    // that.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

bool Process::Running() {
  if (status_) return false;
  return !Wait(std::chrono::milliseconds(0)).has_value();
}

std::string Process::Stdout() const { return readFile(outPath_); }
std::string Process::Stderr() const { return readFile(errPath_); }

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  // Reads the whole file again on each try and does not look at whether the child still runs, so a
  // child that dies early costs the full time-out.
  return Eventually([&] { return Stdout().find(text) != std::string::npos; }, timeout);
}

std::vector<nlohmann::json> Process::JsonLines() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(Stdout());
  std::string line;
  while (std::getline(in, line)) {
    // The false turns parse exceptions off, so a line that is plain text or only half written
    // comes back as a discarded value. Valid JSON that is no object is dropped too, which lets
    // callers look up members without checking the type.
    auto v = nlohmann::json::parse(line, nullptr, false);
    if (!v.is_discarded() && v.is_object()) out.push_back(std::move(v));
  }
  return out;
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The condition is tested before the clock, so it is evaluated at least once even with a zero
    // time-out. A slow condition can overrun the deadline, as it is not interrupted.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

nlohmann::json HttpResponse::Json() const { return nlohmann::json::parse(body, nullptr, false); }

std::string HttpResponse::Header(const std::string& name) const {
  // Names are stored in lower case by both response parsers, so the lookup has to fold its
  // argument the same way.
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = headers.find(lower);
  return it == headers.end() ? std::string() : it->second;
}

namespace {

// libcurl may deliver the body in many pieces, hence the append. Returning anything other than the
// size offered would abort the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  // The status line and the blank line that ends the head come through here too; having no colon,
  // they are skipped. "X-Request-ID: a" with its line ending is stored as "x-request-id" with
  // value "a".
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
  }
  return size * n;
}

}  // namespace

HttpResponse Http(const std::string& method, const std::string& url, const std::string& body,
                  const std::vector<std::string>& headers, std::chrono::milliseconds timeout) {
  // Global set-up must happen once before handles are used. A function-local static is initialised
  // under a lock, so requests sent from several threads at once are fine.
  static const bool init = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)init;
  HttpResponse resp;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  // JSON is assumed only when there is a body and the caller named no type. The 13 characters
  // compared are "content-type:" with its colon, in any letter case.
  if (!body.empty() && std::none_of(headers.begin(), headers.end(), [](const std::string& h) {
        return strncasecmp(h.c_str(), "content-type:", 13) == 0;
      })) {
    list = curl_slist_append(list, "Content-Type: application/json");
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // CUSTOMREQUEST changes only the method word. Without NOBODY libcurl would go on to wait for a
  // body that a HEAD answer does not carry.
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (!body.empty() || method == "POST") {
    // libcurl does not copy this buffer, so `body` must outlive the perform call. The explicit
    // size on the next line lets the body contain NUL bytes and gives an empty POST a length of 0.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &resp.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &resp.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps libcurl from using signals for time-outs, which would be unsafe with several threads
  // sending requests.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  const CURLcode rc = curl_easy_perform(curl);
  // An HTTP error such as 404 also counts as CURLE_OK and sets the status. Only a failed transfer
  // leaves status at 0, and the headers and body may then hold what arrived before the failure.
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    resp.status = static_cast<int>(status);
  } else {
    resp.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return resp;
}

RawConnection::RawConnection(int port, int receiveBufferBytes) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (receiveBufferBytes > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    // With -1, ok() is false and the sending and reading methods return without touching a socket.
    fd_ = -1;
  }
}

RawConnection::~RawConnection() { Close(); }

void RawConnection::Send(const std::string& bytes) {
  std::size_t off = 0;
  while (fd_ >= 0 && off < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return; otherwise SIGPIPE could end the whole test program.
    const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

std::string RawConnection::ReadUntil(const std::string& text, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // The search covers everything received since the connection opened, so text that came in
  // earlier ends the wait at once, without a read.
  while (fd_ >= 0 && received_.find(text) == std::string::npos) {
    if (!readSome(until)) break;
  }
  return received_;
}

bool RawConnection::ReadSome(std::size_t maxBytes, std::chrono::milliseconds timeout) {
  if (fd_ < 0 || peerClosed_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  return recvSome(maxBytes);
}

bool RawConnection::readSome(std::chrono::steady_clock::time_point until) {
  // The time left is worked out anew for each read, so a peer that sends byte by byte cannot
  // stretch the caller's total deadline.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  if (fd_ < 0 || peerClosed_ || left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  return recvSome(16384);
}

bool RawConnection::recvSome(std::size_t maxBytes) {
  char buf[65536];
  // One call takes at most 65536 bytes, whatever `maxBytes` says. `maxBytes` must be above 0,
  // because a zero-length recv returns 0 and would be taken for the end.
  const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, maxBytes), 0);
  // A receive error is treated like an orderly close; both stop all later reads.
  if (n <= 0) {
    peerClosed_ = true;
    return false;
  }
  received_.append(buf, static_cast<std::size_t>(n));
  return true;
}

HttpResponse RawConnection::ReadResponse(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  HttpResponse resp;
  std::size_t headEnd;
  // The search starts at consumed_, behind the responses already returned. Bytes of a following
  // response that came with an earlier read are found here without touching the socket.
  while ((headEnd = received_.find("\r\n\r\n", consumed_)) == std::string::npos) {
    if (!readSome(until)) {
      resp.error = "no complete response head";
      return resp;
    }
  }
  std::istringstream head(received_.substr(consumed_, headEnd - consumed_));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and ends before offset 12, hence the minimum
  // length; atoi stops at the space.
  if (line.size() >= 12 && line.compare(0, 5, "HTTP/") == 0) resp.status = std::atoi(line.c_str() + 9);
  std::optional<std::size_t> length;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    if (name == "content-length") length = std::strtoul(value.c_str(), nullptr, 10);
    resp.headers[name] = value;
  }
  const std::size_t bodyStart = headEnd + 4;
  if (length) {
    // With the head ending at offset 40, the body starts at 44; a length of 5 needs 49 bytes in
    // all, and the next response then begins at 49. On failure consumed_ stays put, so a later
    // call parses the same response again.
    while (received_.size() < bodyStart + *length) {
      if (!readSome(until)) {
        resp.status = 0;
        resp.error = "incomplete response body";
        return resp;
      }
    }
    resp.body = received_.substr(bodyStart, *length);
    consumed_ = bodyStart + *length;
  } else {
    // Without a length the body is whatever arrives until the close or the deadline. A chunked
    // body is not decoded and keeps its chunk size lines.
    while (readSome(until)) {
    }
    resp.body = received_.substr(bodyStart);
    consumed_ = received_.size();
  }
  return resp;
}

std::string RawConnection::ReadAll(std::chrono::milliseconds timeout) {
  // A marker the peer is not expected to send, so ReadUntil runs to the close or the deadline. The
  // NUL is built separately because a string made from a literal would end at it.
  return ReadUntil(std::string(1, '\0') + "\x01never", timeout);
}

void RawConnection::Close() {
  // Setting fd_ to -1 afterwards makes a second call harmless, as when the destructor follows an
  // explicit Close(). The received bytes stay readable.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawConnection::ShutdownWrite() {
  // Closes only the sending direction: the peer sees the end of input, while its answer can still
  // be read.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

namespace {

// FreePort's port may be taken by another test's process before ours binds
// it; such a start is tried again on a fresh port.
constexpr int kStartAttempts = 5;

bool lostThePort(const std::string& output) { return output.find("address already in use") != std::string::npos; }

}  // namespace

MockBackend::MockBackend(std::vector<std::string> extraArgs) {
  for (int attempt = 1;; ++attempt) {
    port_ = FreePort();
    std::vector<std::string> argv = {BinDir() + "/orvane-mock-backend", "--port", std::to_string(port_)};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    proc_ = std::make_unique<Process>(argv);
    if (proc_->WaitForOutput("listening", std::chrono::seconds(10))) return;
    const std::string output = proc_->Stderr();
    // Only a lost port is worth another try, and attempts 1 to 4 may lead to one; the fifth
    // failure throws, as does any other cause at once.
    if (attempt < kStartAttempts && lostThePort(output)) continue;
    throw std::runtime_error("mock backend did not start: " + output);
  }
}

nlohmann::json MockBackend::Stats() const { return Http("GET", url() + "/mock/stats").Json(); }

Gateway::Gateway(const std::string& configYaml, const std::vector<Key>& keys, const std::string& extraServerYaml,
                 std::vector<std::string> env, std::vector<int> cpus, std::string sessionDB)
    : sessionDB_(sessionDB.empty() ? "sqlite://" + dir_.path() + "/data/sessions.db" : std::move(sessionDB)) {
  port_ = FreePort();
  // Must come after port_ is set, since configText puts it in the file, and before the key tool
  // runs, since that is given this file.
  configPath_ = dir_.Write("config.yaml", configText(configYaml, extraServerYaml));
  for (const Key& k : keys) {
    std::vector<std::string> argv = {BinDir() + "/orvane-keys", "create", "--config", configPath_,
                                     "--app", k.app, "--tenant", k.tenant, "--name", k.name};
    if (!k.models.empty()) argv.insert(argv.end(), {"--models", k.models});
    if (!k.priorities.empty()) argv.insert(argv.end(), {"--priorities", k.priorities});
    if (!k.expires.empty()) argv.insert(argv.end(), {"--expires", k.expires});
    if (k.admin) argv.push_back("--admin");
    if (!k.rpm.empty()) argv.insert(argv.end(), {"--rpm", k.rpm});
    if (!k.tpm.empty()) argv.insert(argv.end(), {"--tpm", k.tpm});
    if (!k.maxConcurrent.empty()) argv.insert(argv.end(), {"--max-concurrent", k.maxConcurrent});
    Process tool(argv);
    // An empty optional also compares unequal to 0, so a tool that hangs past ten seconds throws
    // just like one that exits with an error.
    if (tool.Wait(std::chrono::seconds(10)) != 0) throw std::runtime_error("orvane-keys failed: " + tool.Stderr());
    // The tool prints the key on its standard output. The line ending has to go, because the key
    // is later placed inside an Authorization header.
    std::string key = tool.Stdout();
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    keys_.push_back(key);
  }
  for (int attempt = 1;; ++attempt) {
    proc_ = std::make_unique<Process>(std::vector<std::string>{BinDir() + "/orvane-gateway", "-config", configPath_},
                                      env, cpus);
    // Another test's gateway may answer on a port ours lost: ours must have
    // bound first (it logs "server listening" only then, or ends), then
    // answer the health check.
    (void)Eventually([&] { return proc_->Stdout().find("server listening") != std::string::npos || !proc_->Running(); },
                     std::chrono::seconds(15));
    const bool up = proc_->Running() &&
                    Eventually([&] { return Http("GET", url("/health"), "", {}, std::chrono::seconds(1)).status == 200 ||
                                            !proc_->Running(); },
                               std::chrono::seconds(15));
    // The wait above also succeeds when the process ends, and a health answer may have come from
    // another gateway, so ours must still be alive here.
    if (up && proc_->Running()) return;
    const std::string output = proc_->Stdout() + proc_->Stderr();
    if (attempt < kStartAttempts && lostThePort(output)) {
      // The new port has to be in place before the file is written again. The keys are not created
      // anew, because sessionDB_ stays the same.
      port_ = FreePort();
      configPath_ = dir_.Write("config.yaml", configText(configYaml, extraServerYaml));
      continue;
    }
    throw std::runtime_error("gateway did not start: " + output);
  }
}

// Members are destroyed in reverse order of declaration, so proc_ stops the gateway before dir_
// removes the directory it works in.
Gateway::~Gateway() = default;

std::string Gateway::configText(const std::string& configYaml, const std::string& extraServerYaml) const {
  // `extraServerYaml` follows the port directly and so continues the server section: its lines
  // need two spaces of indent and a final newline. `configYaml` starts again at the top level.
  return "server:\n  host: \"127.0.0.1\"\n  port: " + std::to_string(port_) + "\n" + extraServerYaml +
         "storage:\n  session_db: \"" + sessionDB_ + "\"\n" + configYaml;
}

void Gateway::RewriteConfig(const std::string& configYaml, const std::string& extraServerYaml) const {
  (void)dir_.Write("config.yaml", configText(configYaml, extraServerYaml));
}

std::string Gateway::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

HttpResponse Gateway::Chat(const nlohmann::json& body, std::size_t key, const std::vector<std::string>& extra) {
  // An index without a key throws std::out_of_range, as AuthHeader uses at().
  std::vector<std::string> headers = {AuthHeader(key)};
  headers.insert(headers.end(), extra.begin(), extra.end());
  return Http("POST", url("/v1/chat/completions"), body.dump(), headers);
}

HttpResponse Gateway::Get(const std::string& path, std::size_t key) {
  return Http("GET", url(path), "", {AuthHeader(key)});
}

std::string Gateway::Metrics() { return Http("GET", url("/metrics")).body; }

long Gateway::Metric(const std::string& name) {
  std::istringstream in(Metrics());
  std::string line;
  while (std::getline(in, line)) {
    // The space after the name is required so that a name does not match a longer one:
    // "orvane_requests_total" skips the lines where a label follows. strtol reads only the
    // whole-number part of the value.
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ' ') {
      return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

}  // namespace orvane::testing
