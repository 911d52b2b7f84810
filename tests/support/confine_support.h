// Fixtures for tests of confined commands: a directory that read-only confinement does not leave writable, and a
// loopback listening socket that tells whether anything connected to it.
#pragma once

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "support/test_support.h"

namespace skarnolith::testing {

// A directory outside the system temporary directory, which read-only confinement leaves writable.
class OutsideTemp {
 public:
  OutsideTemp() {
    std::string tmpl = BuildDir() + "/confine-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(buf.data()).string();
  }
  ~OutsideTemp() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string Join(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// A listening socket on an ephemeral loopback port, to learn whether anything connected to it.
class Listener {
 public:
  Listener() {
    fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_.get(), 8) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("listen");
    }
    port_ = ntohs(a.sin_port);
  }
  int port() const { return port_; }
  // Connections made so far (each accepted and closed).
  int Accepted() {
    int n = 0;
    while (platform::UniqueFd c{::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)}) ++n;
    return n;
  }

 private:
  platform::UniqueFd fd_;
  int port_ = 0;
};

}  // namespace skarnolith::testing
