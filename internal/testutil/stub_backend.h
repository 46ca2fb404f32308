// StubBackend stands in for a model server in tests: a small HTTP/1.1 server
// on 127.0.0.1 (port chosen by the kernel) that answers every request with a
// scripted Reply (status, header fields, body pieces with delays, a delay
// before the first byte, a connection cut inside the body), records each
// request, and notes every connection the client closed while an answer was
// still pending or being written.
//
// Owned by one test. One thread accepts, one thread serves each connection
// (keep-alive: several requests in turn); the destructor stops and joins them
// all. Thread-safe: mu_ guards the handler and everything recorded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/http.h"
#include "internal/platform/mutex.h"

namespace orvane::testutil {

class StubBackend {
 public:
  using Clock = std::chrono::steady_clock;

  // A piece of the body, written after waiting DelayBefore.
  struct Piece {
    std::string Data;
    std::chrono::milliseconds DelayBefore{0};
  };

  struct Reply {
    int Status = 200;
    std::vector<std::pair<std::string, std::string>> Headers;
    std::vector<Piece> Body;
    // Waited before the status line is written.
    std::chrono::milliseconds DelayBeforeFirstByte{0};
    // "Transfer-Encoding: chunked" instead of "Content-Length".
    bool Chunked = false;
    // After the pieces, the connection is closed although the framing
    // promised more (one more byte of Content-Length, or no last chunk).
    bool Cut = false;
  };

  struct Request {
    int Conn = 0;  // 1 for the first connection accepted, 2 for the next...
    std::string Method;
    std::string Path;  // request target as sent
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;

    bool Has(std::string_view name) const { return find(name) != nullptr; }
    // First value of the field, or the empty text.
    std::string Header(std::string_view name) const {
      const auto* f = find(name);
      return f ? f->second : std::string();
    }

   private:
    const std::pair<std::string, std::string>* find(std::string_view name) const {
      for (const auto& f : Headers) {
        if (platform::EqualFoldASCII(f.first, name)) return &f;
      }
      return nullptr;
    }
  };

  using Handler = std::function<Reply(const Request&)>;

  // Answers in the body text with status 200.
  static Reply Text(std::string body, int status = 200) {
    Reply r;
    r.Status = status;
    r.Body.push_back({std::move(body), std::chrono::milliseconds(0)});
    return r;
  }

  // Answers 200 with a chunked body of `pieces`, each written after its delay.
  static Reply Chunked(std::vector<Piece> pieces) {
    Reply r;
    r.Chunked = true;
    r.Body = std::move(pieces);
    return r;
  }

  StubBackend() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) std::abort();
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
    if (::listen(listenFd_, 128) != 0) std::abort();
    socklen_t len = sizeof(addr);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~StubBackend() {
    stopping_.store(true);
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    std::vector<std::thread> threads;
    std::vector<int> fds;
    {
      platform::MutexLock lock(&mu_);
      for (int fd : connFds_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
      fds = connFds_;
    }
    for (auto& t : threads) t.join();
    for (int fd : fds) ::close(fd);
    ::close(listenFd_);
  }

  StubBackend(const StubBackend&) = delete;
  StubBackend& operator=(const StubBackend&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void SetHandler(Handler h) {
    platform::MutexLock lock(&mu_);
    handler_ = std::move(h);
  }
  // Every request gets this reply.
  void SetReply(Reply r) {
    SetHandler([r = std::move(r)](const Request&) { return r; });
  }

  std::vector<Request> Requests() const {
    platform::MutexLock lock(&mu_);
    return requests_;
  }
  // Connections accepted so far.
  int Connections() const {
    platform::MutexLock lock(&mu_);
    return static_cast<int>(connFds_.size());
  }
  // Waits until at least `n` connections were abandoned by the client, or
  // `timeout` passed. Returns the moment the n-th was noticed, if it was.
  std::optional<Clock::time_point> WaitAbandoned(int n, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    platform::MutexLock lock(&mu_);
    while (static_cast<int>(abandonedAt_.size()) < n) {
      if (!changed_.WaitUntil(deadline) && Clock::now() >= deadline) break;
    }
    if (static_cast<int>(abandonedAt_.size()) < n) return std::nullopt;
    return abandonedAt_[static_cast<std::size_t>(n - 1)];
  }
  // Waits until at least `n` requests have arrived, or `timeout` passed.
  bool WaitRequests(int n, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    platform::MutexLock lock(&mu_);
    while (static_cast<int>(requests_.size()) < n) {
      if (!changed_.WaitUntil(deadline) && Clock::now() >= deadline) break;
    }
    return static_cast<int>(requests_.size()) >= n;
  }

 private:
  static const char* reason(int status) {
    switch (status) {
      case 200: return "OK";
      case 302: return "Found";
      case 400: return "Bad Request";
      case 404: return "Not Found";
      case 500: return "Internal Server Error";
      case 503: return "Service Unavailable";
      default: return "Status";
    }
  }

  void acceptLoop() {
    int connNo = 0;
    while (!stopping_.load()) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      platform::MutexLock lock(&mu_);
      if (stopping_.load()) {
        ::close(fd);
        return;
      }
      connFds_.push_back(fd);
      ++connNo;
      threads_.emplace_back([this, fd, connNo] { serve(fd, connNo); });
    }
  }

  void noteAbandoned() {
    platform::MutexLock lock(&mu_);
    abandonedAt_.push_back(Clock::now());
    changed_.SignalAll();
  }

  // Waits `d`, watching the connection. Returns false when the client closed
  // it (or the stub is stopping).
  bool waitWatching(int fd, std::chrono::milliseconds d) {
    const auto deadline = Clock::now() + d;
    for (;;) {
      if (stopping_.load()) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (!peerOpen(fd)) return false;
      if (left.count() <= 0) return true;
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50)));
      if (rc > 0 && (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0) return false;
      if (rc > 0 && (p.revents & POLLIN) != 0 && !peerOpen(fd)) return false;
      if (rc > 0 && (p.revents & POLLIN) != 0) {
        // The client sent more (a pipelined request): keep waiting, without
        // spinning on the readable socket.
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
      }
    }
  }

  static bool peerOpen(int fd) {
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    return true;
  }

  static bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one request; false when the connection ended first.
  bool readRequest(int fd, std::string& pending, Request& req) {
    std::size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
      if (!recvMore(fd, pending)) return false;
    }
    const std::string head = pending.substr(0, headEnd);
    pending.erase(0, headEnd + 4);
    std::size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    const std::size_t sp1 = first.find(' ');
    const std::size_t sp2 = first.find(' ', sp1 + 1);
    req.Method = first.substr(0, sp1);
    req.Path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t contentLength = 0;
    while (lineEnd != std::string::npos) {
      const std::size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      req.Headers.emplace_back(line.substr(0, colon), value);
      if (platform::EqualFoldASCII(line.substr(0, colon), "Content-Length")) contentLength = std::stoul(value);
    }
    while (pending.size() < contentLength) {
      if (!recvMore(fd, pending)) return false;
    }
    req.Body = pending.substr(0, contentLength);
    pending.erase(0, contentLength);
    return true;
  }

  static bool recvMore(int fd, std::string& pending) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pending.append(buf, static_cast<std::size_t>(n));
      return true;
    }
  }

  void serve(int fd, int connNo) {
    std::string pending;
    for (;;) {
      Request req;
      req.Conn = connNo;
      if (!readRequest(fd, pending, req)) break;
      Handler handler;
      {
        platform::MutexLock lock(&mu_);
        requests_.push_back(req);
        changed_.SignalAll();
        handler = handler_;
      }
      const Reply reply = handler ? handler(req) : Text("{}");
      if (!answer(fd, reply)) {
        if (!stopping_.load()) noteAbandoned();
        break;
      }
      if (reply.Cut) break;
    }
    ::shutdown(fd, SHUT_RDWR);
  }

  // Writes one answer; false when the client went away before it was whole.
  bool answer(int fd, const Reply& reply) {
    if (!waitWatching(fd, reply.DelayBeforeFirstByte)) return false;
    std::size_t total = 0;
    for (const auto& p : reply.Body) total += p.Data.size();
    std::string head = "HTTP/1.1 " + std::to_string(reply.Status) + " " + reason(reply.Status) + "\r\n";
    for (const auto& [name, value] : reply.Headers) head += name + ": " + value + "\r\n";
    if (reply.Chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      head += "Content-Length: " + std::to_string(total + (reply.Cut ? 1 : 0)) + "\r\n";
    }
    head += "\r\n";
    if (!sendAll(fd, head)) return false;
    for (const auto& piece : reply.Body) {
      if (!waitWatching(fd, piece.DelayBefore)) return false;
      if (piece.Data.empty()) continue;
      if (reply.Chunked) {
        char size[32];
        std::snprintf(size, sizeof(size), "%zx\r\n", piece.Data.size());
        if (!sendAll(fd, std::string(size) + piece.Data + "\r\n")) return false;
      } else if (!sendAll(fd, piece.Data)) {
        return false;
      }
    }
    if (reply.Cut) return true;
    if (reply.Chunked && !sendAll(fd, "0\r\n\r\n")) return false;
    return true;
  }

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable platform::Mutex mu_;
  mutable platform::CondVar changed_{&mu_};
  Handler handler_ GUARDED_BY(mu_);
  std::vector<Request> requests_ GUARDED_BY(mu_);
  std::vector<int> connFds_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  std::vector<Clock::time_point> abandonedAt_ GUARDED_BY(mu_);
};

}  // namespace orvane::testutil
