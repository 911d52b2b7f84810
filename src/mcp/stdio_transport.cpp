// A server as a child process: one JSON-RPC message per line on its standard input and output. A reader thread takes
// every line the server writes until its output ends, which is how a crash shows.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include "mcp/transport.h"
#include "platform/self_pipe.h"
#include "platform/unique_fd.h"

namespace skarnolith::mcp {

using platform::Error;
using platform::Fail;

namespace {

// A line longer than this is no message this client can use; it is dropped so a runaway server cannot exhaust memory.
constexpr size_t kMaxLine = 64u << 20;

class StdioTransport : public Transport {
 public:
  explicit StdioTransport(TransportHandlers handlers) : handlers_(std::move(handlers)) {}

  ~StdioTransport() override {
    stop_.Notify();
    in_.Reset();
    if (reader_.joinable()) reader_.join();
    // Destroying the child kills its whole process group and reaps it.
  }

  Status Start(platform::ChildOptions options, const Launcher& launch) {
    auto stop = platform::SelfPipe::Open();
    if (!stop) return Fail(stop.error());
    stop_ = std::move(*stop);
    options.StdinMode = platform::Stdio::kPipe;
    options.StdoutMode = platform::Stdio::kPipe;
    auto child = launch ? launch(std::move(options)) : platform::Child::Start(std::move(options));
    if (!child) return Fail(child.error());
    child_.emplace(std::move(*child));
    in_ = child_->TakeStdin();
    reader_ = std::jthread([this, fd = child_->TakeStdout()]() { readLoop(fd.get()); });
    return {};
  }

  Status Send(const Json& message) override {
    std::string line = platform::WriteJSON(message);
    line.push_back('\n');
    std::lock_guard lock(write_mu_);
    if (!in_) return Fail(Error("the server's input is closed"));
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(in_.get(), line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fail(Error::Sys(errno, "write to the server"));
      done += static_cast<size_t>(n);
    }
    return {};
  }

  void Forget(int64_t) override {}

 private:
  void readLoop(int fd) {
    std::string buffer;
    char chunk[65536];
    bool dropping = false;
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_.ReadFd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      size_t start = buffer.size();
      buffer.append(chunk, static_cast<size_t>(n));
      size_t from = 0;
      for (size_t nl; (nl = buffer.find('\n', std::max(from, start))) != std::string::npos; from = nl + 1, start = from) {
        if (!dropping) deliver(std::string_view(buffer).substr(from, nl - from));
        dropping = false;
      }
      buffer.erase(0, from);
      if (buffer.size() > kMaxLine) {
        buffer.clear();
        dropping = true;
      }
    }
    handlers_.Ended("the server exited");
  }

  void deliver(std::string_view line) {
    auto message = platform::ParseJSON(line);
    // Servers may log to their output by mistake; what is not a message is passed over.
    if (message && message->is_object()) handlers_.Deliver(std::move(*message));
  }

  TransportHandlers handlers_;
  std::optional<platform::Child> child_;
  platform::UniqueFd in_;
  platform::SelfPipe stop_;
  std::mutex write_mu_;
  std::jthread reader_;
};

}  // namespace

Result<std::unique_ptr<Transport>> StartStdio(platform::ChildOptions options, const Launcher& launch,
                                              TransportHandlers handlers) {
  auto t = std::make_unique<StdioTransport>(std::move(handlers));
  if (auto st = t->Start(std::move(options), launch); !st) return Fail(st.error());
  return std::unique_ptr<Transport>(std::move(t));
}

Json LocalErrorAnswer(int64_t id, const std::string& message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"message", message}}}};
}

}  // namespace skarnolith::mcp
