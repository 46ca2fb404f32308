// Test harness for whole-process tests: starts the real executables (the
// gateway, the mock backend, the key tool) on free loopback ports with
// throwaway configurations, and talks HTTP to them, both through a plain
// client and through raw sockets for tests that must control the connection.
//
// For tests only. Each object belongs to one test thread unless noted.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/testutil/temp_dir.h"

namespace orvane::testing {

// Directory of the built executables (set by CMake).
std::string BinDir();
// A port that was free a moment ago on 127.0.0.1.
int FreePort();
// A fresh empty directory under the system's temporary directory, removed when
// the object goes away.
class TempDir {
 public:
  const std::string& path() const { return path_; }
  // Writes `content` to path()/name and returns the full path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  testutil::TempDir dir_;
  const std::string path_ = dir_.Path().string();
};

// A child process with its standard output and error captured to files.
class Process {
 public:
  // Starts `argv[0]` with the given arguments and extra environment entries
  // ("NAME=value"; "NAME=" unsets nothing, it sets an empty value). With
  // `cpus` not empty, the process may run only on those processors (and sees
  // only them as usable).
  Process(std::vector<std::string> argv, std::vector<std::string> env = {}, std::vector<int> cpus = {});
  ~Process();  // kills the process if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  void Signal(int sig);
  // Waits for the exit status; nullopt when the process did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until Stdout() contains `text`; false on time-out.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;
  // The standard output lines parsed as JSON (lines that do not parse are skipped).
  std::vector<nlohmann::json> JsonLines() const;

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::string outPath_;
  std::string errPath_;
};

struct HttpResponse {
  int status = 0;  // 0 when the exchange failed
  std::map<std::string, std::string> headers;  // names lower-cased; last value wins
  std::string body;
  std::string error;  // transport failure text
  nlohmann::json Json() const;  // body parsed; discarded value when not JSON
  std::string Header(const std::string& name) const;
};

// One HTTP exchange with a fresh connection. `headers` are "Name: value" lines.
HttpResponse Http(const std::string& method, const std::string& url, const std::string& body = "",
                  const std::vector<std::string>& headers = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A raw TCP connection to 127.0.0.1:port, for tests that send exact bytes,
// read answers piece by piece, or hang up midway.
class RawConnection {
 public:
  // With `receiveBufferBytes` above 0 the socket's receive buffer is set to
  // that before connecting, which also fixes the window it offers: a reader
  // that lags then holds the sender back within a few kilobytes.
  explicit RawConnection(int port, int receiveBufferBytes = 0);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool ok() const { return fd_ >= 0; }
  void Send(const std::string& bytes);
  // Reads until `text` appears in what was received so far (or time-out or
  // end); returns everything received so far.
  std::string ReadUntil(const std::string& text, std::chrono::milliseconds timeout);
  // Reads until the peer closes or the time-out passes.
  std::string ReadAll(std::chrono::milliseconds timeout);
  // One read of at most `maxBytes`, waiting up to `timeout` (0: only what has
  // arrived); false on time-out or end. The bytes join Received().
  bool ReadSome(std::size_t maxBytes, std::chrono::milliseconds timeout);
  // Everything received so far.
  const std::string& Received() const { return received_; }
  // The socket, for callers that wait on many connections at once with poll().
  int fd() const { return fd_; }
  void Close();
  void ShutdownWrite();
  // Reads the next whole response, framed by its Content-Length or, without
  // one, by the close, and returns it parsed (status 0 when none completed in
  // time). Successive calls return pipelined responses in order; ReadUntil
  // still returns every byte received.
  HttpResponse ReadResponse(std::chrono::milliseconds timeout);
  // True once a read has seen the peer close the connection.
  bool PeerClosed() const { return peerClosed_; }

 private:
  // Reads what is available within the time left; false on time-out or end.
  bool readSome(std::chrono::steady_clock::time_point until);
  // One recv of at most `maxBytes` once poll() said the socket is readable;
  // false at the end.
  bool recvSome(std::size_t maxBytes);

  int fd_ = -1;
  std::string received_;
  std::size_t consumed_ = 0;  // bytes of received_ already returned by ReadResponse
  bool peerClosed_ = false;
};

// Waits until `pred` holds, checking every 10 ms; false on time-out.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// A running mock backend on a free port.
class MockBackend {
 public:
  explicit MockBackend(std::vector<std::string> extraArgs = {});
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  nlohmann::json Stats() const;  // GET /mock/stats
  Process& process() { return *proc_; }

 private:
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

// One API key the harness creates for a gateway.
struct GatewayKey {
  std::string app = "app1";
  std::string tenant = "tenant1";
  std::string name = "test key";
  std::string models;      // "m1,m2"; empty = all
  std::string priorities;  // "0,1"; empty = all
  std::string expires;     // "YYYY-MM-DD HH:MM:SS" UTC; empty = never
  bool admin = false;      // an admin key (orvane-keys --admin)
  // Rate limits (orvane-keys --rpm, --tpm, --max-concurrent); empty = none.
  std::string rpm;
  std::string tpm;
  std::string maxConcurrent;
};

// A running gateway with its own directory, configuration and key database.
// The configuration text is YAML without the server and storage sections,
// which the harness adds (a free port on 127.0.0.1, databases in the
// directory).
class Gateway {
 public:
  using Key = GatewayKey;
  // Writes the configuration, creates the keys with orvane-keys, starts the
  // gateway and waits until /health answers. `extraServerYaml` is added under
  // `server:` (for example "  max_request_body_mb: 1\n"). `cpus` as for
  // Process: the gateway runs one event loop per processor it may use.
  // `sessionDB` replaces the session database in the directory (a
  // "postgres://" DSN puts the sessions and keys of several gateways in one
  // database).
  explicit Gateway(const std::string& configYaml, const std::vector<Key>& keys = {Key{}},
                   const std::string& extraServerYaml = "", std::vector<std::string> env = {},
                   std::vector<int> cpus = {}, std::string sessionDB = "");
  ~Gateway();

  int port() const { return port_; }
  std::string url(const std::string& path = "") const;
  // The created keys, in the order given.
  const std::vector<std::string>& keys() const { return keys_; }
  std::string AuthHeader(std::size_t i = 0) const { return "Authorization: Bearer " + keys_.at(i); }
  const TempDir& dir() const { return dir_; }
  Process& process() { return *proc_; }
  std::string ConfigPath() const { return configPath_; }
  // Writes the configuration file again as the constructor does, with the
  // same port and databases (a key in `extraServerYaml` written there again
  // replaces the harness's own), for a reload; the running gateway is not
  // told.
  void RewriteConfig(const std::string& configYaml, const std::string& extraServerYaml = "") const;

  // POST /v1/chat/completions with the first key (or key i).
  HttpResponse Chat(const nlohmann::json& body, std::size_t key = 0, const std::vector<std::string>& extra = {});
  HttpResponse Get(const std::string& path, std::size_t key = 0);
  // The metrics text.
  std::string Metrics();
  // The value of one scalar or labelled metric line, e.g. "orvane_running_tasks"
  // or "orvane_requests_total{status=\"ok\"}"; 0 when absent.
  long Metric(const std::string& name);

 private:
  TempDir dir_;
  std::string sessionDB_;  // storage.session_db
  int port_ = 0;
  std::string configPath_;
  std::vector<std::string> keys_;
  std::unique_ptr<Process> proc_;

  std::string configText(const std::string& configYaml, const std::string& extraServerYaml) const;
};

}  // namespace orvane::testing
