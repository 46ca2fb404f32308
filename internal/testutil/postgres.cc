#include "internal/testutil/postgres.h"

#include <fcntl.h>
#include <grp.h>
#include <postgresql/libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/pg/pg.h"

namespace orvane::testutil {
namespace {

using platform::Error;
using platform::Result;

constexpr std::chrono::seconds kReadyWithin{30};
// The superuser initdb creates; the cluster trusts every local connection.
constexpr const char* kSuperuser = "orvane";

std::string readLog(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A TCP port nothing listens on right now. The server listens on no TCP port
// at all (its socket is a file in its own directory); the number only names
// that socket, and a free one keeps a test that adds a TCP listener safe.
Result<int> freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  if (port < 0) return Error::New(std::string("bind: ") + std::strerror(errno));
  return port;
}

// Starts `argv` in `dir` as `uid`/`gid` (when they differ from ours), its
// output appended to `logPath`. Everything the child needs is prepared before
// fork: a test program has threads, so the child only makes system calls.
Result<pid_t> spawn(const std::vector<std::string>& argv, const std::string& dir, const std::string& logPath,
                    uid_t uid, gid_t gid) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) return Error::New("open " + logPath + ": " + std::strerror(errno));
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const bool switchUser = uid != ::geteuid();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    if (switchUser && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
    // A test program that dies without its destructors (an abort, a
    // sanitizer's report) takes its server along; set after the user
    // changes, which clear it.
    ::prctl(PR_SET_PDEATHSIG, SIGINT);
    if (::getppid() != parent) ::_exit(126);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  const int forkErrno = errno;
  ::close(log);
  if (null >= 0) ::close(null);
  if (pid < 0) return Error::New(std::string("fork: ") + std::strerror(forkErrno));
  return pid;
}

}  // namespace

Result<std::unique_ptr<PostgresServer>> PostgresServer::Start() {
  const std::string initdb = std::string(kBinDir) + "/initdb";
  const std::string postgres = std::string(kBinDir) + "/postgres";
  for (const std::string& bin : {initdb, postgres}) {
    if (::access(bin.c_str(), X_OK) != 0) {
      return Error::New("PostgreSQL 15 is not installed: " + bin +
                        " is missing (scripts/bootstrap.sh installs postgresql-15)");
    }
  }
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (uid == 0) {
    // PostgreSQL refuses to run as root.
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) return Error::New("running as root, and there is no user nobody to run PostgreSQL as");
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
    if (const group* nogroup = ::getgrnam("nogroup"); nogroup != nullptr) gid = nogroup->gr_gid;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "orvane-pg-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return Error::New(std::string("mkdtemp: ") + std::strerror(errno));
  const std::string dir = pattern;
  if (uid != ::geteuid() && ::chown(dir.c_str(), uid, gid) != 0) {
    std::filesystem::remove_all(dir);
    return Error::New("chown " + dir + ": " + std::strerror(errno));
  }
  Result<int> port = freePort();
  if (!port) {
    std::filesystem::remove_all(dir);
    return port.error().Wrap("find a free port");
  }
  std::unique_ptr<PostgresServer> server(new PostgresServer(dir, *port, uid, gid));

  const std::string log = dir + "/initdb.log";
  Result<pid_t> pid = spawn({initdb, "-D", dir + "/data", "-U", kSuperuser, "--auth=trust", "--no-sync", "-E",
                             "UTF8", "--locale=C"},
                            dir, log, uid, gid);
  if (!pid) return pid.error().Wrap("initdb");
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error::New("initdb failed: " + readLog(log));
  if (Error err = server->Resume(); !err.ok()) return err;
  return server;
}

PostgresServer::~PostgresServer() {
  (void)Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Error PostgresServer::Resume() {
  if (pid_ > 0) return Error();
  const std::string postgres = std::string(kBinDir) + "/postgres";
  Result<pid_t> pid = spawn({postgres, "-D", dir_ + "/data", "-k", dir_, "-p", std::to_string(port_), "-c",
                             "listen_addresses=", "-c", "fsync=off", "-c", "full_page_writes=off", "-c",
                             "synchronous_commit=off", "-c", "shared_buffers=16MB"},
                            dir_, dir_ + "/postgres.log", uid_, gid_);
  if (!pid) return pid.error().Wrap("start postgres");
  pid_ = *pid;
  return waitReady();
}

Error PostgresServer::waitReady() {
  const std::string conninfo = dsnFor("postgres");
  const auto deadline = std::chrono::steady_clock::now() + kReadyWithin;
  while (std::chrono::steady_clock::now() < deadline) {
    if (PQping(conninfo.c_str()) == PQPING_OK) return Error();
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Error::New("postgres exited: " + readLog(dir_ + "/postgres.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Error::New("postgres did not accept connections within 30 s: " + readLog(dir_ + "/postgres.log"));
}

Error PostgresServer::Stop() {
  if (pid_ <= 0) return Error();
  // SIGINT is the fast shutdown: sessions are ended, not waited for.
  ::kill(pid_, SIGINT);
  const auto deadline = std::chrono::steady_clock::now() + kReadyWithin;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      (void)::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  return Error();
}

std::string PostgresServer::dsnFor(const std::string& database) const {
  return "postgresql://" + std::string(kSuperuser) + "@/" + database + "?host=" + dir_ +
         "&port=" + std::to_string(port_);
}

Result<std::string> PostgresServer::NewDatabase() {
  Result<std::unique_ptr<pg::Conn>> admin = pg::Conn::Open(dsnFor("postgres"));
  if (!admin) return admin.error().Wrap("create database");
  // The name is the harness's own counter, never a caller's text.
  const std::string name = "orvane_" + std::to_string(++databases_);
  const std::string sql = "CREATE DATABASE " + name;
  if (Error err = (*admin)->ExecScript(sql.c_str()); !err.ok()) return err.Wrap("create database");
  return dsnFor(name);
}

}  // namespace orvane::testutil
