#include "ui/term/program.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "platform/self_pipe.h"
#include "ui/term/commands.h"
#include "ui/term/keys.h"
#include "ui/term/renderer.h"
#include "ui/term/terminal.h"

namespace skarnolith::ui::term {

namespace {

// A lone ESC is the esc key when nothing follows within this time; a cut-off sequence waits longer for its rest
// (a slow connection may cut one), then is dropped. A paste waits for its end marker.
constexpr int kEscapeWaitMs = 40;
constexpr int kSequenceWaitMs = 500;
// Messages taken from other threads before the screen is drawn again.
constexpr int kMessagesPerFrame = 256;

}  // namespace

// Shared between the loop, the threads that send into it and the threads that run commands.
struct Program::State {
  struct Pending {
    Msg msg;
    bool taken = false;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Pending>> queue;
  bool ended = false;
  std::atomic<bool> quit{false};
  std::thread::id loop;
  platform::SelfPipe wake;  // messages and timers from other threads wake the loop's poll

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers;  // touched by the loop's thread (and the destructor) only

  State() {
    if (auto p = platform::SelfPipe::Open()) wake = std::move(*p);
  }
  void Wake() { wake.Notify(); }
  void Send(Msg msg) {
    auto p = std::make_shared<Pending>();
    p->msg = std::move(msg);
    std::unique_lock lock(mu);
    if (ended) return;
    queue.push_back(p);
    Wake();
    if (std::this_thread::get_id() == loop) return;  // Update sending to itself must not wait for itself
    cv.wait(lock, [&] { return p->taken || ended; });
  }
  // The next message from other threads, marked as taken (its sender goes on).
  std::optional<Msg> Take() {
    std::lock_guard lock(mu);
    if (queue.empty()) return std::nullopt;
    auto p = std::move(queue.front());
    queue.pop_front();
    p->taken = true;
    cv.notify_all();
    return std::move(p->msg);
  }
  void End() {
    std::lock_guard lock(mu);
    ended = true;
    queue.clear();
    cv.notify_all();
  }
  void Reap(bool all) {
    for (auto it = workers.begin(); it != workers.end();) {
      if (all || it->done->load()) {
        if (it->thread.joinable()) it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  }
};

namespace {

struct Timer {
  std::chrono::steady_clock::time_point due;
  std::function<Msg(std::chrono::system_clock::time_point)> fn;
};

// One run of the loop: everything that lives only while Run runs.
class Loop {
 public:
  Loop(Model& model, const ProgramOptions& options, Program::State& state)
      : model_(model), options_(options), state_(state), term_(options.InputFd, options.OutputFd, options.AltScreen) {}

  platform::Status Run() {
    if (auto st = term_.Enter(); !st) return st;
    platform::Status result = platform::kOk;
    try {
      result = loop();
    } catch (const std::exception& e) {
      result = platform::Fail("terminal program: {}", e.what());
    } catch (...) {
      result = platform::Fail("terminal program: unknown exception");
    }
    term_.Leave(renderer_.ResetLooks(), renderer_.RowsDrawn() > 0 ? height_ - 1 : -1);
    return result;
  }

 private:
  platform::Status loop() {
    term_.Size(width_, height_);
    launch(model_.Init());
    process(WindowSizeMsg{width_, height_});
    draw();
    std::string readBuf(64 * 1024, '\0');
    while (!state_.quit) {
      auto now = std::chrono::steady_clock::now();
      int timeout = -1;
      for (const auto& t : timers_) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(t.due - now).count();
        int left = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
        timeout = timeout < 0 ? left : std::min(timeout, left);
      }
      // Bytes that wait for the rest of a sequence are taken as typed once the input has been quiet long enough
      // (measured from the last read, so that messages and timers waking the loop do not postpone it).
      bool escWait = decoder_.Pending() && !decoder_.InPaste() && !input_closed_;
      auto escDue = last_input_ + std::chrono::milliseconds(decoder_.PendingEscape() ? kEscapeWaitMs : kSequenceWaitMs);
      if (escWait) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(escDue - now).count();
        int left = static_cast<int>(std::clamp<long long>(ms, 0, kSequenceWaitMs));
        timeout = timeout < 0 ? left : std::min(timeout, left);
      }

      pollfd fds[3] = {{term_.SignalFd(), POLLIN, 0}, {state_.wake.ReadFd(), POLLIN, 0},
                       {input_closed_ ? -1 : options_.InputFd, POLLIN, 0}};
      int n = ::poll(fds, 3, timeout);
      if (n < 0 && errno != EINTR) return platform::Fail(platform::Error::FromErrno("terminal: poll"));
      if (n < 0) continue;

      if (fds[0].revents & POLLIN) {
        while (int sig = term_.ReadSignal()) onSignal(sig);
        if (state_.quit) break;
      }
      if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t got = ::read(options_.InputFd, readBuf.data(), readBuf.size());
        if (got > 0) {
          last_input_ = std::chrono::steady_clock::now();
          for (auto& m : decoder_.Feed(std::string_view(readBuf.data(), static_cast<size_t>(got)))) process(m);
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          // The terminal went away: the same as a hang-up.
          input_closed_ = true;
          onSignal(SIGHUP);
          break;
        }
      } else if (escWait && std::chrono::steady_clock::now() >= escDue) {
        for (auto& m : decoder_.Flush()) process(m);
      }
      if (fds[1].revents & POLLIN) state_.wake.Drain();
      for (int i = 0; i < kMessagesPerFrame && !state_.quit; ++i) {
        auto m = state_.Take();
        if (!m) break;
        process(*m);
      }
      fireTimers();
      if (pending_suspend_ && !state_.quit) {
        pending_suspend_ = false;
        suspend();
      }
      state_.Reap(false);
      if (!state_.quit) draw();
    }
    return platform::kOk;
  }

  void onSignal(int sig) {
    switch (sig) {
      case SIGWINCH: {
        int w = 0, h = 0;
        term_.Size(w, h);
        if (w != width_ || h != height_) {
          width_ = w;
          height_ = h;
          renderer_.Invalidate();
          process(WindowSizeMsg{w, h});
        }
        break;
      }
      case SIGTSTP:
        suspend();
        break;
      case SIGCONT:
        term_.Reenter();
        renderer_.Invalidate();
        break;
      default:  // SIGTERM, SIGHUP, SIGINT, SIGQUIT from outside: the model's last word, then the end
        try {
          (void)model_.Update(Msg(TerminateMsg{sig}));
        } catch (...) {
        }
        state_.quit = true;
        break;
    }
  }

  void suspend() {
    term_.Stop(renderer_.ResetLooks(), renderer_.RowsDrawn() > 0 ? height_ - 1 : -1);
    renderer_.Invalidate();
    int w = 0, h = 0;
    term_.Size(w, h);
    width_ = w;
    height_ = h;
    process(WindowSizeMsg{w, h});
  }

  void fireTimers() {
    auto now = std::chrono::steady_clock::now();
    std::vector<Timer> due;
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->due <= now) {
        due.push_back(std::move(*it));
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& t : due) {
      if (!t.fn) continue;
      Msg m = t.fn(std::chrono::system_clock::now());
      if (m.has_value()) process(m);
    }
  }

  void process(const Msg& msg) {
    if (state_.quit) return;
    if (msg.type() == typeid(QuitMsg)) {
      state_.quit = true;
      return;
    }
    if (msg.type() == typeid(SuspendMsg)) {
      suspend();
      return;
    }
    launch(model_.Update(msg));
    dirty_ = true;
  }

  void launch(Cmd cmd) {
    if (!cmd) return;
    if (auto* b = cmd.target<detail::BatchCmd>()) {
      for (auto& c : b->Cmds) launch(c);
      return;
    }
    if (auto* t = cmd.target<detail::TickCmd>()) {
      timers_.push_back({std::chrono::steady_clock::now() + t->Delay, t->Fn});
      return;
    }
    if (cmd.target<detail::QuitCmd>()) {
      state_.quit = true;
      return;
    }
    if (cmd.target<detail::SuspendCmd>()) {
      pending_suspend_ = true;  // after the message that asked for it
      return;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    Program::State* st = &state_;
    state_.workers.push_back({std::thread([st, done, cmd = std::move(cmd)] {
                                try {
                                  Msg m = cmd();
                                  if (m.has_value()) st->Send(std::move(m));
                                } catch (...) {
                                  // A command that throws delivers nothing.
                                }
                                done->store(true);
                              }),
                              done});
  }

  void draw() {
    if (!dirty_) return;
    dirty_ = false;
    std::string out = renderer_.Render(model_.View(), width_, height_);
    if (!out.empty()) term_.Write(out);
  }

  Model& model_;
  const ProgramOptions& options_;
  Program::State& state_;
  detail::TerminalModes term_;
  KeyDecoder decoder_;
  Renderer renderer_;
  std::vector<Timer> timers_;
  int width_ = 0, height_ = 0;
  std::chrono::steady_clock::time_point last_input_{};
  bool dirty_ = true;
  bool input_closed_ = false;
  bool pending_suspend_ = false;
};

}  // namespace

Program::Program(Model& model, ProgramOptions options)
    : model_(model), options_(options), state_(std::make_shared<State>()) {}

Program::~Program() {
  state_->End();
  state_->Reap(true);
}

platform::Status Program::Run() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->ended) return platform::Fail("terminal program: already ran");
    state_->loop = std::this_thread::get_id();
  }
  platform::Status result;
  {
    Loop loop(model_, options_, *state_);
    result = loop.Run();
  }
  state_->End();
  return result;
}

void Program::Send(Msg msg) { state_->Send(std::move(msg)); }

void Program::Quit() {
  std::lock_guard lock(state_->mu);
  state_->quit = true;
  state_->Wake();
}

}  // namespace skarnolith::ui::term
