// A tiny HTTP (or raw TCP) server on 127.0.0.1 for the source reader tests:
// each accepted connection gets the next scripted answer (raw bytes sent as
// they stand, then the connection is closed), or what a streaming function
// writes to it until the server ends; the request heads are kept.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"

namespace source_server {

class Server {
 public:
  // answers[i] goes to connection i; connections past the list get the last one.
  explicit Server(std::vector<std::string> answers) : answers_(std::move(answers)) { start(); }
  // stream(fd, done) answers each connection; done is set when the server ends.
  using Stream = std::function<void(int fd, const std::atomic<bool>& done)>;
  explicit Server(Stream stream) : stream_(std::move(stream)) { start(); }
  ~Server() {
    done_ = true;
    thread_.join();
    close(fd_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }
  int connections() const { return connections_.load(); }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

 private:
  void start() {
    fd_ = test_support::listen_loopback(16, &port_);
    thread_ = std::thread([this] { serve(); });
  }
  void serve() {
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      const size_t i = size_t(connections_.fetch_add(1));
      // The request head (up to its blank line, at most 1 s).
      std::string req;
      for (int waited = 0; waited < 1000 && req.find("\r\n\r\n") == std::string::npos; waited += 20) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 20) <= 0) continue;
        char buf[4096];
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, size_t(n));
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        requests_.push_back(req);
      }
      if (stream_) {
        stream_(c, done_);
        close(c);
        continue;
      }
      const std::string& answer = answers_[i < answers_.size() ? i : answers_.size() - 1];
      size_t sent = 0;
      while (sent < answer.size() && !done_) {
        const ssize_t n = send(c, answer.data() + sent, std::min<size_t>(answer.size() - sent, 65536), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
      }
      close(c);
    }
  }

  std::vector<std::string> answers_;
  Stream stream_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// The body in chunked coding, in chunks of `size` bytes.
inline std::string chunked(const std::string& body, size_t size) {
  std::string out;
  char line[32];
  for (size_t at = 0; at < body.size(); at += size) {
    const size_t n = std::min(size, body.size() - at);
    snprintf(line, sizeof line, "%zx\r\n", n);
    out += line;
    out.append(body, at, n);
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

}  // namespace source_server
