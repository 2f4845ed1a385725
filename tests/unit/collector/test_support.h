// Helpers of the collector tests: a loopback HTTP server, stand-in programs, captured output.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "exposition/sample.h"
#include "unit/exposition/fake_collector.h"
#include "unit/temp_files.h"

namespace tarnwick::collector::testing {

using test_files::ReadFile;

// A temporary folder that can also hold stand-in programs.
class TempDir : public test_files::TempDir {
 public:
  // Writes an executable shell script and returns its path.
  std::string Script(const std::string& name, const std::string& body) const {
    const std::string file = File(name);
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return file;
  }
};

// Puts a folder first in PATH for the life of the object.
class PathPrefix {
 public:
  explicit PathPrefix(const std::string& folder) {
    const char* old = std::getenv("PATH");
    old_ = old ? old : "";
    ::setenv("PATH", (folder + ":" + old_).c_str(), 1);
  }
  ~PathPrefix() { ::setenv("PATH", old_.c_str(), 1); }
  PathPrefix(const PathPrefix&) = delete;
  PathPrefix& operator=(const PathPrefix&) = delete;

 private:
  std::string old_;
};

inline bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A loopback HTTP/1.1 server for the fetch tests. Every connection runs on a thread of its own:
// the request head is read, counted and handed with the socket to the handler, which writes
// whatever answer the test needs; the socket is closed when the handler returns.
class TestHttpServer {
 public:
  struct Connection {
    int fd;
    std::string head;
    const std::atomic<bool>& stopping;
    // Waits until the client closes the connection or the server stops; true if the client did.
    bool WaitForClientClose(std::chrono::milliseconds limit) const {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (!stopping && std::chrono::steady_clock::now() < deadline) {
        pollfd watch{fd, POLLIN, 0};
        if (::poll(&watch, 1, 20) > 0) {
          char byte;
          if (::recv(fd, &byte, 1, 0) <= 0) return true;
        }
      }
      return false;
    }
  };
  using Handler = std::function<void(Connection&)>;

  // On 127.0.0.1, or on ::1 when ipv6.
  explicit TestHttpServer(Handler handler, bool ipv6 = false)
      : handler_(std::move(handler)), ipv6_(ipv6) {
    listener_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 address6{};
    address6.sin6_family = AF_INET6;
    address6.sin6_addr = in6addr_loopback;
    sockaddr* bound =
        ipv6 ? reinterpret_cast<sockaddr*>(&address6) : reinterpret_cast<sockaddr*>(&address);
    socklen_t length = ipv6 ? sizeof address6 : sizeof address;
    if (::bind(listener_, bound, length) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, bound, &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(ipv6 ? address6.sin6_port : address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~TestHttpServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (std::thread& worker : workers) worker.join();
  }

  int port() const { return port_; }
  std::string Url(std::string_view path = "/server-status?auto") const {
    return (ipv6_ ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(port_) +
           std::string(path);
  }
  int requests() const { return requests_; }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    // Several requests may come on one connection (the handler decides whether to wait).
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      head.append(buffer, static_cast<size_t>(n));
    }
    ++requests_;
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
    Connection connection{fd, head, stopping_};
    handler_(connection);
    ::close(fd);
  }

  Handler handler_;
  bool ipv6_ = false;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A loopback port that refuses connections: bound but not listening, so that no other test
// can take it while the object lives.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot bind on loopback";
    }
    port_ = ntohs(address.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// "HTTP/1.1 <status>" with a Content-Length and the body.
inline std::string Answer(std::string_view status, std::string_view body,
                          std::string_view extra_headers = "") {
  std::string text = "HTTP/1.1 " + std::string(status) + "\r\n";
  text += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  text += extra_headers;
  text += "\r\n";
  text += body;
  return text;
}

}  // namespace tarnwick::collector::testing
