// A local service for a test: a child process (a python3 fixture, moto, ...) started in its own process group,
// whose first line on standard output announces the port it listens on. Stopped by process-group id when the
// object goes away, so nothing it started outlives the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"

namespace skarnolith::testing {

class FixtureProcess {
 public:
  // Starts argv with extra environment entries ("NAME=value"; "NAME" alone removes NAME) and waits at most
  // `wait` for the first line of its standard output. Fails when it exits or stays silent.
  static platform::Result<std::unique_ptr<FixtureProcess>> Start(
      const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
      std::chrono::seconds wait = std::chrono::seconds(60));
  ~FixtureProcess();
  FixtureProcess(const FixtureProcess&) = delete;
  FixtureProcess& operator=(const FixtureProcess&) = delete;

  // The first line without its line feed, and the first decimal number in it.
  const std::string& first_line() const { return first_line_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // "http://127.0.0.1:<port>" or with another scheme.
  std::string URL(const std::string& scheme = "http") const;
  // What it printed after the first line, on standard output and standard error (the last 64 KiB).
  std::string Output() const;
  // Terminates the process group (TERM, then KILL after a short grace) and reaps the child.
  void Stop();

 private:
  FixtureProcess() = default;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int out_fd_ = -1;
  std::string first_line_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::string output_;
  std::thread drain_;
};

// The path of a fixture script under tests/fixtures/.
std::string FixturePath(const std::string& name);

}  // namespace skarnolith::testing
