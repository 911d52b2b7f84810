/*
 * Runs a Program on the slave side of a pseudo-terminal and judges it by what a terminal on the
 * master side shows. The harness writes keys to the master, reads back the program's escape
 * sequences, feeds them to a libvterm screen and keeps a raw copy. EchoModel turns messages into
 * text on that screen, so a test can wait for text while Run works on another thread. The tests
 * share an order: wait for the first size, act, keep reading until the program ends, then check
 * what it left behind.
 */
#include "ui/term/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "platform/pty.h"
#include "ui_term/vterm_screen.h"

namespace skarnolith::ui::term {
namespace {

using namespace std::chrono_literals;
using vterm_testing::VScreen;

// A message type of its own whose n is summed by the model, so a lost or repeated delivery shows
// as a wrong count.
struct Counted {
  int n;
};

// Shows what reached Update; keys ask for the framework's commands.
class EchoModel : public Model {
 public:
  Cmd Init() override { return nullptr; }
  // The pointer form of any_cast gives null on a type mismatch, so the chain tries one message
  // type after another. A null return means that no command follows.
  Cmd Update(const Msg& msg) override {
    if (auto* k = std::any_cast<KeyMsg>(&msg)) {
      last = "key " + k->Key;
      if (k->Key == "q") return term::Quit();
      if (k->Key == "z") return term::Suspend();
      if (k->Key == "t") return Tick(5ms, [](auto) { return Msg(std::string("ticked")); });
      if (k->Key == "b") {
        // The null between the two commands must be skipped: the test expects 10 + 100 = 110.
        return Batch({[] { return Msg(Counted{10}); }, nullptr, [] { return Msg(Counted{100}); }});
      }
      if (k->Key == "x") throw std::runtime_error("model broke");
      // Only typed in the forked child, because abort would end the whole test process.
      if (k->Key == "k") std::abort();
    } else if (auto* p = std::any_cast<PasteMsg>(&msg)) {
      last = "paste " + p->Text;
    } else if (auto* s = std::any_cast<std::string>(&msg)) {
      last = *s;
    } else if (auto* c = std::any_cast<Counted>(&msg)) {
      count += c->n;
    } else if (auto* w = std::any_cast<WindowSizeMsg>(&msg)) {
      ++sizes;
      size = std::to_string(w->Width) + "x" + std::to_string(w->Height);
    } else if (auto* t = std::any_cast<TerminateMsg>(&msg)) {
      terminated = t->Signal;
    }
    return nullptr;
  }
  Frame View() override {
    Frame f{.Content = "last: " + last + "\ncount: " + std::to_string(count) + "\nsize: " + size +
                       " sizes: " + std::to_string(sizes.load())};
    // Row and column count from zero; the key test compares them with the terminal's own cursor.
    f.CursorRow = 2;
    f.CursorCol = 1;
    f.Title = "echo";
    return f;
  }

  std::string last, size;
  int count = 0;
  std::atomic<int> sizes{0};  // also read by the test's thread
  int terminated = 0;
};

// A pseudo-terminal with a program on its slave side and a headless terminal reading its master side.
class PtyHarness {
 public:
  // The slave is opened with O_NOCTTY so that it cannot become the test process's controlling
  // terminal. Its modes are saved here, before a program can change them, as the reference for
  // Cooked().
  explicit PtyHarness(int rows = 6, int cols = 40) : screen(rows, cols) {
    auto pty = platform::OpenPty({static_cast<uint16_t>(rows), static_cast<uint16_t>(cols)});
    EXPECT_TRUE(pty.has_value());
    master = std::move(pty->Master);
    slave.Reset(::open(pty->SlavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ::tcgetattr(slave.get(), &original);
  }

  // Reads what the program wrote until pred holds; bounded in rounds.
  bool PumpUntil(const std::function<bool()>& pred, int rounds = 500) {
    for (int i = 0; i < rounds; ++i) {
      if (pred()) return true;
      Pump(20);
    }
    return pred();
  }
  // Does at most one read of up to 4096 bytes; a timeout or an error leaves everything as it was.
  // The raw copy in output allows checks on the order of sequences, which the screen alone cannot
  // show.
  void Pump(int timeoutMs) {
    pollfd p{master.get(), POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return;
    char buf[4096];
    ssize_t n = ::read(master.get(), buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
      screen.Feed(std::string_view(buf, static_cast<size_t>(n)));
    }
  }
  bool ScreenHas(const std::string& text) {
    for (const auto& r : screen.Rows()) {
      if (r.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void Type(std::string_view bytes) { ASSERT_EQ(::write(master.get(), bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // Compares the local, input and output flags only, not the control characters or speeds.
  bool Cooked() {
    termios now{};
    ::tcgetattr(slave.get(), &now);
    return now.c_lflag == original.c_lflag && now.c_iflag == original.c_iflag && now.c_oflag == original.c_oflag;
  }

  platform::UniqueFd master, slave;
  termios original{};
  VScreen screen;
  std::string output;
};

// Runs the program on its own thread and pumps the terminal until it ended.
struct Running {
  // Run starts at once and uses p by reference, so the Program must outlive this object. The tests
  // declare it after the Program, so it is destroyed first, and a future from std::async waits in
  // its destructor for Run to return.
  Running(Program& p) : result(std::async(std::launch::async, [&p] { return p.Run(); })) {}
  bool Finish(PtyHarness& h) {
    // Reading goes on during shutdown, since a program writing its last sequences could block on a
    // full pty that nobody reads.
    h.PumpUntil([&] { return result.wait_for(0s) == std::future_status::ready; });
    return result.wait_for(0s) == std::future_status::ready;
  }
  std::future<platform::Status> result;
};

TEST(ProgramTest, KeysPastesCommandsAndTimersReachUpdateAndTheScreen) {
  for (bool alt : {true, false}) {
    SCOPED_TRACE(alt ? "alternate screen" : "main screen");
    PtyHarness h;
    // Stands for what the shell printed earlier; the alternate screen must bring it back at the
    // end.
    h.screen.Feed("shell$ ");
    EchoModel model;
    Program program(model, {.AltScreen = alt, .InputFd = h.slave.get(), .OutputFd = h.slave.get()});
    Running run(program);
    ASSERT_TRUE(h.PumpUntil([&] { return h.ScreenHas("size: 40x6 sizes: 1"); }));
    EXPECT_EQ(h.screen.altScreen, alt);
    EXPECT_EQ(h.screen.title, "echo");
    EXPECT_FALSE(h.Cooked());

    h.Type("\x1b[1;5");  // ctrl+right, likely in two reads
    h.Type("C");
    EXPECT_TRUE(h.PumpUntil([&] { return h.ScreenHas("last: key ctrl+right"); }));
    h.Type("\x1b[200~pasted\x1b[20");
    // The predicate never holds, so this only reads for up to 3 x 20 ms and lets the first half of
    // the paste's end marker arrive alone.
    h.PumpUntil([] { return false; }, 3);
    h.Type("1~");
    EXPECT_TRUE(h.PumpUntil([&] { return h.ScreenHas("last: paste pasted"); }));
    h.Type("\x1b");  // a lone ESC is the esc key once nothing follows
    EXPECT_TRUE(h.PumpUntil([&] { return h.ScreenHas("last: key esc"); }));
    h.Type("t");
    EXPECT_TRUE(h.PumpUntil([&] { return h.ScreenHas("last: ticked"); }));
    h.Type("b");
    EXPECT_TRUE(h.PumpUntil([&] { return h.ScreenHas("count: 110"); }));
    EXPECT_EQ(h.screen.Cursor().row, 2);
    EXPECT_EQ(h.screen.Cursor().col, 1);
    EXPECT_TRUE(h.screen.cursorVisible);

    h.Type("q");
    ASSERT_TRUE(run.Finish(h));
    EXPECT_TRUE(run.result.get().has_value());
    // Finish looks at the future before it reads, so the program's last bytes may still wait in
    // the pty.
    h.Pump(0);
    EXPECT_TRUE(h.Cooked());
    EXPECT_FALSE(h.screen.altScreen);
    EXPECT_TRUE(h.screen.cursorVisible);
    EXPECT_GT(h.output.rfind("\x1b[?2004l"), h.output.rfind("\x1b[?2004h"));  // bracketed paste off again
    if (alt) {
      EXPECT_EQ(h.screen.Row(0), "shell$");  // the screen from before is back
    } else {
      EXPECT_TRUE(h.ScreenHas("count: 110"));  // the last frame stays, the shell continues below it
    }
  }
}

TEST(ProgramTest, SendFromManyThreadsWaitsUntilTakenAndNeverAfterTheEnd) {
  PtyHarness h;
  EchoModel model;
  Program program(model, {.AltScreen = true, .InputFd = h.slave.get(), .OutputFd = h.slave.get()});
  Running run(program);
  ASSERT_TRUE(h.PumpUntil([&] { return h.ScreenHas("sizes: 1"); }));
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      // Four threads send 50 messages of 1 each, so only a count of exactly 200 means that none
      // was lost or doubled.
      for (int i = 0; i < 50; ++i) program.Send(Counted{1});
    });
  }
  EXPECT_TRUE(h.PumpUntil([&] { return h.ScreenHas("count: 200"); }));
  for (auto& s : senders) s.join();
  program.Quit();
  ASSERT_TRUE(run.Finish(h));
  EXPECT_TRUE(run.result.get().has_value());
  program.Send(Counted{1});  // returns at once: nobody takes it any more
  // Reading the plain int is fine here because Run has returned; the late Send must not have
  // changed it.
  EXPECT_EQ(model.count, 200);
}

TEST(ProgramTest, EscArrivesWhileMessagesKeepWakingTheLoop) {
  PtyHarness h;
  EchoModel model;
  Program program(model, {.AltScreen = true, .InputFd = h.slave.get(), .OutputFd = h.slave.get()});
  Running run(program);
  ASSERT_TRUE(h.PumpUntil([&] { return h.ScreenHas("sizes: 1"); }));
  std::atomic<bool> stop{false};
  std::thread streamer([&] {
    // Adding 0 changes neither the count nor the "last" row, so the esc text stays visible once it
    // appears. The upper bound ends the thread even if stop is never set.
    for (int i = 0; i < 1'000'000 && !stop; ++i) program.Send(Counted{0});  // a stream of deltas, say
  });
  h.Type("\x1b");
  EXPECT_TRUE(h.PumpUntil([&] { return h.ScreenHas("last: key esc"); }));
  stop = true;
  program.Quit();
  ASSERT_TRUE(run.Finish(h));
  // Joined only after Run has ended, as a Send still waiting to be taken is released by then.
  streamer.join();
}

TEST(ProgramTest, ResizeDeliversTheNewSizeAndRedraws) {
  PtyHarness h;
  EchoModel model;
  Program program(model, {.AltScreen = true, .InputFd = h.slave.get(), .OutputFd = h.slave.get()});
  Running run(program);
  ASSERT_TRUE(h.PumpUntil([&] { return h.ScreenHas("sizes: 1"); }));
  winsize ws{};
  ws.ws_row = 4;
  ws.ws_col = 30;
  ASSERT_EQ(::ioctl(h.master.get(), TIOCSWINSZ, &ws), 0);
  // The pty and the headless screen both get the new size before the signal, so the program reads
  // the right size and its redraw lands on a screen that fits.
  h.screen.Resize(4, 30);
  ::kill(::getpid(), SIGWINCH);  // the pty is not this process's terminal: the signal comes by hand
  EXPECT_TRUE(h.PumpUntil([&] { return h.ScreenHas("size: 30x4 sizes: 2"); }));
  EXPECT_EQ(h.screen.Row(0), "last:");
  // Down to a single cell and back.
  for (auto [rows, cols] : {std::pair{1, 1}, std::pair{5, 35}}) {
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    ASSERT_EQ(::ioctl(h.master.get(), TIOCSWINSZ, &ws), 0);
    h.screen.Resize(rows, cols);
    ::kill(::getpid(), SIGWINCH);
    std::string want = "size: " + std::to_string(cols) + "x" + std::to_string(rows);
    if (rows == 1) {
      // A single cell cannot show the text, so this waits on the atomic counter: 1 at the start, 2
      // for 30x4, 3 for 1x1. The last size, 35x5, makes it 4.
      EXPECT_TRUE(h.PumpUntil([&] { return model.sizes >= 3; }));
    } else {
      EXPECT_TRUE(h.PumpUntil([&] { return h.ScreenHas(want); }));
    }
  }
  EXPECT_EQ(h.screen.Rows(), (std::vector<std::string>{"last:", "count: 0", "size: 35x5 sizes: 4", "", ""}));
  program.Quit();
  ASSERT_TRUE(run.Finish(h));
}

TEST(ProgramTest, EveryWayOutRestoresTheTerminal) {
  enum Way { kSigterm, kSighup, kHangUp, kModelThrows };
  for (Way way : {kSigterm, kSighup, kHangUp, kModelThrows}) {
    SCOPED_TRACE(static_cast<int>(way));
    PtyHarness h;
    EchoModel model;
    Program program(model, {.AltScreen = true, .InputFd = h.slave.get(), .OutputFd = h.slave.get()});
    Running run(program);
    // The first frame shows that Run is under way; a signal sent before the program handles it
    // would end the test process.
    ASSERT_TRUE(h.PumpUntil([&] { return h.ScreenHas("sizes: 1"); }));
    switch (way) {
      case kSigterm: ::kill(::getpid(), SIGTERM); break;
      case kSighup: ::kill(::getpid(), SIGHUP); break;
      case kHangUp: h.master.Reset(); break;
      case kModelThrows: h.Type("x"); break;
    }
    // With the master closed there is nothing left to pump, so this waits on the future alone.
    if (way == kHangUp) {
      ASSERT_EQ(run.result.wait_for(10s), std::future_status::ready);
    } else {
      ASSERT_TRUE(run.Finish(h));
    }
    auto st = run.result.get();
    if (way != kHangUp) {
      EXPECT_TRUE(h.Cooked());  // a terminal that hung up has no modes left to set
    }
    if (way == kModelThrows) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), "terminal program: model broke");
    } else {
      EXPECT_TRUE(st.has_value());
      // A hung-up terminal reaches the model as SIGHUP, just like the real signal.
      EXPECT_EQ(model.terminated, way == kSigterm ? SIGTERM : SIGHUP);
    }
    if (way != kHangUp) {
      h.Pump(0);
      EXPECT_FALSE(h.screen.altScreen);
      EXPECT_TRUE(h.screen.cursorVisible);
    }
  }
}

// In a child process of its own session (the pty its terminal): a crash, and a stop with Ctrl+Z.
TEST(ProgramTest, CrashAndSuspendGiveTheTerminalBack) {
  for (const char* key : {"k", "z"}) {
    SCOPED_TRACE(key);
    PtyHarness h;
    auto slavePath = std::string(::ptsname(h.master.get()));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must never return into the test framework: it ends by a signal or by _exit, which
    // skips exit handlers and buffers copied from the parent.
    if (pid == 0) {
      ::setsid();
      int fd = ::open(slavePath.c_str(), O_RDWR);  // becomes the controlling terminal
      EchoModel model;
      Program program(model, {.AltScreen = true, .InputFd = fd, .OutputFd = fd});
      auto st = program.Run();
      ::_exit(st.has_value() ? 0 : 1);
    }
    ASSERT_TRUE(h.PumpUntil([&] { return h.ScreenHas("sizes: 1"); }));
    h.Type(key);
    if (std::string(key) == "z") {
      // The process group of a session leader is orphaned, so the stop is discarded and the program goes on at
      // once: it must have given the terminal back, taken it again and told the model the size again.
      EXPECT_TRUE(h.PumpUntil([&] { return h.ScreenHas("sizes: 2"); }));
      // The search for the enter sequence starts at this leave sequence, so the one from startup
      // cannot satisfy it.
      size_t left = h.output.find("\x1b[?1049l");
      ASSERT_NE(left, std::string::npos);
      EXPECT_NE(h.output.find("\x1b[?1049h", left), std::string::npos);
      EXPECT_TRUE(h.screen.altScreen);
      h.Type("q");
    }
    int status = 0;
    // waitpid gives 0 while the child still runs; pumping in between keeps the child from blocking
    // on its output.
    for (int i = 0; i < 500 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) h.Pump(20);
    h.Pump(0);
    if (std::string(key) == "k") {
      // Restoring the terminal must not hide the crash: the child still has to die by a signal.
      EXPECT_TRUE(WIFSIGNALED(status));
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_TRUE(h.Cooked());
    EXPECT_FALSE(h.screen.altScreen);
    EXPECT_TRUE(h.screen.cursorVisible);
  }
}

}  // namespace
}  // namespace skarnolith::ui::term
