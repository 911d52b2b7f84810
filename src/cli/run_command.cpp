// The one-shot `run`: one prompt through the application's Run with the console sink, goal turns included.
//
// Ctrl-C, SIGTERM or SIGHUP cancels the run: running tool processes are killed with their process groups, an active
// goal is paused, the session file is written, and the program ends with status 130 (143 for SIGTERM and SIGHUP)
// after one line on standard error. A second signal ends the program at once.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "app/app.h"
#include "cli/cli.h"
#include "cli/run_transcript.h"
#include "platform/self_pipe.h"

namespace skarnolith::cli {

using platform::Error;
using platform::Fail;

namespace {

std::atomic<int> g_signal{0};
int g_signal_pipe = -1;

extern "C" void onInterrupt(int signo) {
  // A hang-up (the terminal window or the SSH connection closed) ends the run as SIGTERM does.
  if (signo == SIGHUP) signo = SIGTERM;
  int expected = 0;
  if (!g_signal.compare_exchange_strong(expected, signo)) _exit(128 + signo);
  platform::SelfPipe::NotifyFd(g_signal_pipe, static_cast<unsigned char>(signo));
}

// While it lives, SIGINT, SIGTERM and SIGHUP cancel the given context instead of ending the process.
class InterruptWatch {
 public:
  explicit InterruptWatch(Context ctx) : ctx_(std::move(ctx)) {
    auto signals = platform::SelfPipe::Open();
    auto stop = platform::SelfPipe::Open();
    if (!signals || !stop) return;
    signals_ = std::move(*signals);
    stop_ = std::move(*stop);
    g_signal.store(0);
    g_signal_pipe = signals_.WriteFd();
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &old_int_);
    sigaction(SIGTERM, &sa, &old_term_);
    sigaction(SIGHUP, &sa, &old_hup_);
    installed_ = true;
    watcher_ = std::thread([this] { watch(); });
  }

  ~InterruptWatch() {
    if (!installed_) return;
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
    sigaction(SIGHUP, &old_hup_, nullptr);
    stop_.Notify();
    watcher_.join();
    g_signal_pipe = -1;
  }

  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // The first signal received, 0 for none.
  int signal() const { return g_signal.load(); }

 private:
  void watch() {
    pollfd fds[2] = {{signals_.ReadFd(), POLLIN, 0}, {stop_.ReadFd(), POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents & POLLIN) {
        signals_.Drain();
        ctx_.Cancel();
      }
      if (fds[1].revents & (POLLIN | POLLHUP)) return;
    }
  }

  Context ctx_;
  platform::SelfPipe signals_;
  platform::SelfPipe stop_;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  struct sigaction old_hup_ {};
  bool installed_ = false;
  std::thread watcher_;
};

struct OneShot {
  Status status;
  int signal = 0;
  std::string sessionID;
};

OneShot runPrompt(const Context& parent, const Options& opts, const Dispatch& d, const std::string& prompt) {
  auto credentials = std::make_shared<provider::BedrockCredentials>();
  auto cfg = LoadConfig(parent, opts, credentials);
  OneShot out;
  if (!cfg) {
    out.status = Fail(cfg.error());
    return out;
  }
  if (!d.BaseURL.empty()) cfg->BaseURL = d.BaseURL;
  cfg->TrustWorkspaceTools = opts.TrustWorkspaceTools;
  auto application = app::App::New(*cfg, {.Debug = d.Debug, .Credentials = std::move(credentials)});
  StdoutSink console(d.Debug);
  TranscriptRecorder sink(console, prompt);
  Context ctx = Context::WithCancel(parent);
  out.sessionID = application->SessionID;
  {
    InterruptWatch watch(ctx);
    // The final text is not printed again: the sink has shown it.
    out.status = application->Run(ctx, prompt, sink,
                                  {[&sink] { return sink.Entries(); }, [&sink] { return sink.LastUsage(); }})
                     .Err;
    out.signal = watch.signal();
  }
  ctx.Cancel();
  return out;  // the application goes here, killing what its processes still run
}

}  // namespace

Status RunOneShot(const Context& ctx, const Options& opts, const Dispatch& d, const std::string& prompt) {
  OneShot r = runPrompt(ctx, opts, d, prompt);
  if (r.signal == 0) return r.status;
  std::fflush(stdout);
  std::string line = (r.status || r.status.error().Is(platform::kCanceled))
                         ? "Interrupted. Resume with: skarnolith resume " + r.sessionID + "\n"
                         : "Interrupted: " + r.status.error().message() + "\n";
  return Fail(Error(std::move(line), r.signal == SIGTERM ? &kEndedBySigterm : &kEndedBySigint));
}

}  // namespace skarnolith::cli
