// The terminal's modes while a Program runs, and their restoration on every way out (package-internal).
#pragma once

#include <termios.h>

#include <string>

#include "platform/error.h"

namespace skarnolith::ui::term::detail {

class TerminalModes {
 public:
  TerminalModes(int inputFd, int outputFd, bool altScreen);
  ~TerminalModes();  // Leave() when still entered
  TerminalModes(const TerminalModes&) = delete;
  TerminalModes& operator=(const TerminalModes&) = delete;

  // Raw input, bracketed paste, the alternate screen when asked; also installs the signal handlers that restore
  // the terminal on a crash and report the others (see ReadSignal).
  platform::Status Enter();
  // Back to the saved modes; looks is what resets the frame's looks; below is the row under the frame (for the
  // cursor when the main screen keeps the last frame).
  void Leave(const std::string& looks, int below);
  // Gives the terminal back and stops the process (as Ctrl+Z in a cooked terminal would); returns once continued,
  // with the modes entered again.
  void Stop(const std::string& looks, int below);
  // The modes set again (after the process was stopped from outside and continued).
  void Reenter();
  bool entered() const { return entered_; }
  // Descriptor that becomes readable when a signal arrived; ReadSignal gives the next one (0 when none).
  int SignalFd() const;
  int ReadSignal();
  // Writes all of s; false when the terminal is gone.
  bool Write(std::string_view s);
  // The window size (80x24 when the terminal does not say).
  void Size(int& width, int& height) const;

 private:
  void Restore(const std::string& looks, int below);

  int in_, out_;
  bool alt_;
  bool entered_ = false;
  bool raw_ = false;
  bool gone_ = false;
  termios saved_{};
};

}  // namespace skarnolith::ui::term::detail
