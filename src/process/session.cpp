#include "process/session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "platform/json.h"
#include "platform/random.h"
#include "platform/read_available.h"
#include "platform/utf8.h"

namespace skarnolith::process {

using platform::Error;
using platform::Fail;
using platform::UniqueFd;

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// While the child runs, one pass reads at most this much from a stream before looking at the others again.
constexpr size_t kPassLimit = 1 << 20;

// Each run of bytes that are not UTF-8 becomes one U+FFFD.
std::string repairUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_bad = false;
  for (size_t i = 0; i < s.size();) {
    platform::Rune r = platform::DecodeRune(s, i);
    if (r.Value == platform::kRuneError && r.Size == 1) {
      if (!in_bad) platform::AppendRune(out, platform::kRuneError);
      in_bad = true;
      ++i;
      continue;
    }
    in_bad = false;
    out.append(s.substr(i, static_cast<size_t>(r.Size)));
    i += static_cast<size_t>(r.Size);
  }
  return out;
}

}  // namespace

Process::Process(Identity identity, platform::Child child, UniqueFd wake)
    : id_(identity.ID),
      command_(std::move(identity.Command)),
      workdir_(std::move(identity.Workdir)),
      tty_(identity.TTY),
      read_only_(identity.ReadOnly),
      started_(Clock::now()),
      last_(started_),
      cmd_(std::move(child)),
      wake_(std::move(wake)) {}

platform::Result<std::shared_ptr<Process>> Process::Start(Identity identity, platform::Child child) {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(Error::FromErrno("eventfd"));
  std::shared_ptr<Process> p(new Process(std::move(identity), std::move(child), std::move(wake)));
  try {
    if (p->tty_) {
      p->writer_ = p->cmd_.TakePty();
      if (!platform::SetNonBlocking(p->writer_.get())) return Fail(Error::FromErrno("fcntl O_NONBLOCK"));
      p->task_ = std::jthread([raw = p.get()] { raw->CopyTerminal(); });
    } else {
      UniqueFd out = p->cmd_.TakeStdout();
      UniqueFd err = p->cmd_.TakeStderr();
      if (!platform::SetNonBlocking(out.get()) || !platform::SetNonBlocking(err.get())) {
        return Fail(Error::FromErrno("fcntl O_NONBLOCK"));
      }
      p->task_ = std::jthread([raw = p.get(), out = std::move(out), err = std::move(err)]() mutable {
        raw->CopyPipes(std::move(out), std::move(err));
      });
    }
  } catch (const std::system_error& e) {
    return Fail(Error(fmt::format("start session task: {}", e.what())));
  }
  return p;
}

Process::~Process() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  if (task_.joinable()) task_.join();
}

void Process::Append(std::string_view bytes) {
  std::lock_guard lock(mu_);
  output_.Write(bytes);
}

void Process::Pump(UniqueFd& fd, size_t limit) {
  if (fd && platform::ReadAvailable(fd.get(), limit, [this](std::string_view b) { Append(b); }) ==
                platform::ReadEnd::Ended) {
    fd.Reset();
  }
}

namespace {

size_t pipeCapacity(const UniqueFd& fd) {
  if (!fd) return 0;
  int n = ::fcntl(fd.get(), F_GETPIPE_SZ);
  return n > 0 ? static_cast<size_t>(n) : kReadChunk;
}

}  // namespace

void Process::CopyPipes(UniqueFd out, UniqueFd err) {
  for (;;) {
    pollfd fds[4] = {{wake_.get(), POLLIN, 0}, {cmd_.ExitFd(), POLLIN, 0}, {out.get(), POLLIN, 0},
                     {err.get(), POLLIN, 0}};  // a closed stream is -1, which poll skips
    if (::poll(fds, 4, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) return;
    if (fds[2].revents != 0) Pump(out, kPassLimit);
    if (fds[3].revents != 0) Pump(err, kPassLimit);
    if (fds[1].revents != 0) break;
  }
  // The child has ended and everything it wrote is in the pipes: at most a pipe's capacity each, so a grandchild
  // that keeps writing cannot hold the session open. Then the pipes are let go.
  Pump(out, pipeCapacity(out));
  Pump(err, pipeCapacity(err));
  out.Reset();
  err.Reset();
  RecordExit();
}

void Process::CopyTerminal() {
  bool open = true;
  while (open) {
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {writer_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) return;
    if (fds[1].revents == 0) continue;
    // Ended (EIO): every slave side is closed, so the terminal has nothing more to give.
    open = platform::ReadAvailable(writer_.get(), kPassLimit, [this](std::string_view b) { Append(b); }) ==
           platform::ReadEnd::Later;
  }
  for (;;) {
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {cmd_.ExitFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
    if (fds[0].revents != 0) return;
    break;
  }
  RecordExit();
}

void Process::RecordExit() {
  auto st = cmd_.Wait();
  // What the command left behind and has ended since comes back to this process when it is a subreaper: taken
  // here, before the session's end is reported, no zombie of it stays.
  platform::ReapAdopted();
  int code = st && st->Signal == 0 ? st->Code : -1;
  {
    std::lock_guard lock(mu_);
    exited_ = true;
    exit_code_ = code;
  }
  changed_.notify_all();
}

void Process::Kill() {
  std::lock_guard lock(mu_);
  cmd_.Kill();
}

void Process::KillIfRunning() {
  std::lock_guard lock(mu_);
  if (!exited_) cmd_.Kill();
}

bool Process::Exited() {
  std::lock_guard lock(mu_);
  return exited_;
}

std::optional<Summary> Process::Summarize(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (exited_) return std::nullopt;
  return Summary{.ID = id_, .Command = command_, .Workdir = workdir_, .TTY = tty_, .RunningFor = now - started_,
                 .IdleFor = now - last_};
}

std::optional<std::string> Process::Address(int64_t maxTokens) {
  std::lock_guard lock(mu_);
  last_ = Clock::now();
  if (exited_) return ReportLocked(maxTokens, false);
  return std::nullopt;
}

platform::Result<std::string> Process::Await(const platform::Context& ctx, Clock::time_point deadline,
                                             int64_t maxTokens) {
  // The context's end wakes the wait at once; the lock makes sure the wake cannot fall between a check and the
  // sleep that follows it. The registration ends before this returns, so the callback may use this session.
  auto registration = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    if (auto e = ctx.Err()) return Fail(*e);
    if (exited_) return ReportLocked(maxTokens, false);
    auto now = Clock::now();
    if (now >= deadline) return ReportLocked(maxTokens, true);
    changed_.wait_until(lock, std::min(deadline, now + kWaitPeriod));
  }
}

platform::Status Process::WriteInput(const platform::Context& ctx, std::string_view chars) {
  while (!chars.empty()) {
    ssize_t n = platform::WriteNoSigpipe(writer_.get(), chars.data(), chars.size());
    if (n > 0) {
      chars.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The terminal's input queue is full until the program reads from it.
      if (auto e = ctx.Err()) return Fail(*e);
      pollfd p{writer_.get(), POLLOUT, 0};
      ::poll(&p, 1, 10);
      continue;
    }
    return Fail(Error::FromErrno("write /dev/ptmx"));
  }
  return platform::kOk;
}

std::string Process::ReportLocked(int64_t maxTokens, bool running) {
  Rolling::Drained d = output_.Drain();
  const size_t original = d.Bytes.size();
  std::string text = std::move(d.Bytes);
  if (maxTokens > 0) {
    uint64_t limit = maxTokens > std::numeric_limits<int64_t>::max() / 4 ? std::numeric_limits<uint64_t>::max()
                                                                          : static_cast<uint64_t>(maxTokens) * 4;
    if (text.size() > limit) text = repairUTF8(std::string_view(text).substr(text.size() - limit));
  }
  platform::Json j = {
      {"ok", true},
      {"output", std::move(text)},
      {"session_id", id_},
      {"running", running},
      {"tty", tty_},
      {"command", command_},
      {"resolved_workdir", workdir_},
      {"original_byte_count", original},
      {"omitted_byte_count", d.Omitted},
      {"chunk_id", platform::NewUUID()},
  };
  if (exit_code_) {
    j["exit_code"] = *exit_code_;
    j["ok"] = *exit_code_ == 0;
    j["session_id"] = nullptr;
    j["running"] = false;
  }
  return platform::WriteJSON(j);
}

}  // namespace skarnolith::process
