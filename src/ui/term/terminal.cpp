/*
 * Switches the terminal into raw, full-screen use and puts it back when the program leaves, is
 * stopped or crashes. Enter saves the old modes, fills the process-wide g_signals and then
 * installs the handlers; Leave and Stop both go through Restore, but Stop keeps the handlers and
 * enters the modes again. Reported signals become bytes in g_signalPipe, which ReadSignal takes
 * out in ordinary code, while fatal ones write a prepared string straight from the handler. Leave,
 * Stop and Reenter do nothing unless Enter has succeeded.
 */
#include "ui/term/terminal.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/self_pipe.h"

namespace skarnolith::ui::term::detail {

namespace {

// What a signal handler needs to put the terminal back; a signal handler can reach nothing else. One Program owns
// the terminal at a time.
struct SignalState {
  // Claims the terminal. Both onFatal and releaseSignals take it with exchange(false), so
  // whichever comes second skips its work.
  std::atomic<bool> active{false};
  int inFd = -1;
  int outFd = -1;
  bool raw = false;
  termios saved{};
  // Points at one of the constant strings below, with its length worked out beforehand, so the
  // handler neither allocates nor formats.
  const char* restore = "";
  size_t restoreLen = 0;
  int pipeWrite = -1;  // the write end of g_signalPipe, for the handler
};
SignalState g_signals;
platform::SelfPipe g_signalPipe;  // reported signals, one byte each, for the update loop

constexpr int kReported[] = {SIGWINCH, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGCONT};
constexpr int kFatal[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_oldReported[std::size(kReported)];
struct sigaction g_oldFatal[std::size(kFatal)];

// The handler cannot ask the renderer which looks were set, so these strings reset all of them.
constexpr char kRestoreAlt[] = "\x1b[0m\x1b]110\x07\x1b]111\x07\x1b]112\x07\x1b[0 q\x1b[?2004l\x1b[?1049l\x1b[?25h";
constexpr char kRestoreMain[] = "\x1b[0m\x1b]110\x07\x1b]111\x07\x1b]112\x07\x1b[0 q\x1b[?2004l\x1b[?25h\r\n";

// The signal number itself is the byte sent; the real work waits until ReadSignal is called
// outside the handler.
void onReported(int sig) { platform::SelfPipe::NotifyFd(g_signals.pipeWrite, static_cast<unsigned char>(sig)); }

void onFatal(int sig) {
  if (g_signals.active.exchange(false)) {
    (void)!::write(g_signals.outFd, g_signals.restore, g_signals.restoreLen);
    if (g_signals.raw) ::tcsetattr(g_signals.inFd, TCSAFLUSH, &g_signals.saved);
  }
  // With the earlier action back in place, the raise below ends the process, or runs an older
  // handler, as if this one had not been there. The signal is blocked while its handler runs, so
  // it takes effect on return.
  for (size_t i = 0; i < std::size(kFatal); ++i) {
    if (kFatal[i] == sig) ::sigaction(sig, &g_oldFatal[i], nullptr);
  }
  ::raise(sig);
}

// Keys arrive byte by byte and unprocessed (Ctrl+C, Ctrl+Z and Ctrl+S are keys too); output goes out unchanged.
void makeRaw(int fd, const termios& base) {
  termios raw = base;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  // Without OPOST a "\n" moves down but not to the first column, which is why the strings that
  // leave the main screen spell out "\r\n".
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  // A read waits for at least one byte and has no timeout.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(fd, TCSAFLUSH, &raw);
}

void releaseSignals() {
  if (!g_signals.active.exchange(false)) return;
  // The old handlers come back before the pipe is closed, so that no late signal is written to a
  // closed descriptor.
  for (size_t i = 0; i < std::size(kReported); ++i) ::sigaction(kReported[i], &g_oldReported[i], nullptr);
  for (size_t i = 0; i < std::size(kFatal); ++i) ::sigaction(kFatal[i], &g_oldFatal[i], nullptr);
  g_signals.pipeWrite = -1;
  g_signalPipe = {};
}

}  // namespace

TerminalModes::TerminalModes(int inputFd, int outputFd, bool altScreen) : in_(inputFd), out_(outputFd), alt_(altScreen) {}

TerminalModes::~TerminalModes() {
  if (entered_) Leave("", -1);
}

// Each Enter opens a new pipe, so fetch this after Enter and do not keep it past Leave.
int TerminalModes::SignalFd() const { return g_signalPipe.ReadFd(); }

int TerminalModes::ReadSignal() {
  return g_signalPipe.Next().value_or(0);
}

bool TerminalModes::Write(std::string_view s) {
  // A write may take only part of s, so the rest is tried again. Once gone_ is set, later calls
  // return false without writing, until Enter or Reenter clears it.
  while (!s.empty() && !gone_) {
    ssize_t n = ::write(out_, s.data(), s.size());
    if (n > 0) {
      s.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{out_, POLLOUT, 0};
      ::poll(&p, 1, 100);
    } else {
      gone_ = true;
    }
  }
  return !gone_;
}

void TerminalModes::Size(int& width, int& height) const {
  winsize ws{};
  // The output is asked first, then the input: with output sent to a file and input on a 120x40
  // terminal, the result is 120x40.
  if ((::ioctl(out_, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) && (::ioctl(in_, TIOCGWINSZ, &ws) != 0)) ws = {};
  width = ws.ws_col > 0 ? ws.ws_col : 80;
  height = ws.ws_row > 0 ? ws.ws_row : 24;
}

platform::Status TerminalModes::Enter() {
  if (g_signals.active.exchange(true)) return platform::Fail("terminal: another program already runs on it");
  auto pipe = platform::SelfPipe::Open();
  if (!pipe) {
    g_signals.active = false;
    return platform::Fail(pipe.error().Wrap("terminal: signal pipe"));
  }
  // The pipe and the fields of g_signals must be ready before the first sigaction below, since a
  // signal may arrive right after it.
  g_signalPipe = std::move(*pipe);
  g_signals.pipeWrite = g_signalPipe.WriteFd();

  raw_ = ::tcgetattr(in_, &saved_) == 0;  // not a terminal (a pipe in tests): no modes to change
  if (raw_) {
    makeRaw(in_, saved_);
  }
  g_signals.inFd = in_;
  g_signals.outFd = out_;
  g_signals.raw = raw_;
  g_signals.saved = saved_;
  g_signals.restore = alt_ ? kRestoreAlt : kRestoreMain;
  g_signals.restoreLen = alt_ ? sizeof(kRestoreAlt) - 1 : sizeof(kRestoreMain) - 1;

  struct sigaction sa{};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = onReported;
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kReported); ++i) ::sigaction(kReported[i], &sa, &g_oldReported[i]);
  sa.sa_handler = onFatal;
  // The action falls back to the default as the handler starts, before onFatal puts the saved one
  // back.
  sa.sa_flags = SA_RESETHAND;
  for (size_t i = 0; i < std::size(kFatal); ++i) ::sigaction(kFatal[i], &sa, &g_oldFatal[i]);
  entered_ = true;
  gone_ = false;
  // Title pushed so that leaving gives the old one back; bracketed paste; alternate screen.
  Write(std::string("\x1b[22;0t") + (alt_ ? "\x1b[?1049h" : "") + "\x1b[?2004h\x1b[?25l");
  return platform::kOk;
}

void TerminalModes::Reenter() {
  if (!entered_) return;
  if (raw_) {
    makeRaw(in_, saved_);
  }
  gone_ = false;
  Write(std::string(alt_ ? "\x1b[?1049h" : "") + "\x1b[?2004h\x1b[?25l");
}

void TerminalModes::Restore(const std::string& looks, int below) {
  std::string out = looks.empty() ? std::string("\x1b[0m\x1b[?25h") : looks;
  out += "\x1b[?2004l";
  if (alt_) {
    out += "\x1b[?1049l";
  } else if (below >= 0) {
    // below counts from 0 and the terminal from 1. After a frame of 24 rows on a 24-row screen
    // this asks for row 25, stays on the last row, and the line end scrolls the frame up by one.
    out += "\x1b[" + std::to_string(below + 1) + ";1H\r\n";
  }
  out += "\x1b[23;0t";
  Write(out);
  // TCSAFLUSH waits until the output above is sent and drops unread input, so keys typed ahead do
  // not reach the shell.
  if (raw_) ::tcsetattr(in_, TCSAFLUSH, &saved_);
}

void TerminalModes::Leave(const std::string& looks, int below) {
  if (!entered_) return;
  Restore(looks, below);
  releaseSignals();
  entered_ = false;
}

void TerminalModes::Stop(const std::string& looks, int below) {
  if (!entered_) return;
  Restore(looks, below);
  // Stop the way Ctrl+Z stops a program in a cooked terminal: the whole process group, with the default action.
  struct sigaction dfl{}, ours{};
  sigemptyset(&dfl.sa_mask);
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGTSTP, &dfl, &ours);
  ::kill(0, SIGTSTP);
  ::sigaction(SIGTSTP, &ours, nullptr);
  Reenter();
}

}  // namespace skarnolith::ui::term::detail
