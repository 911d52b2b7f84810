/*
 * Turns the process arguments into one command and its outcome into an exit status, and supplies
 * the console input and output around it. Main calls Run, which hands `board` and `git` their
 * arguments unparsed; otherwise it has Parse fill Options, derives the effective Dispatch values
 * and calls the command. Errors travel back up to Main, which prints them and picks the status.
 * ReadLine and Prompt share one buffered reader, so code that reads standard input directly would
 * miss bytes already buffered.
 */
#include "cli/cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "config/config.h"
#include "platform/strings.h"
#include "process/network_proxy.h"

namespace skarnolith::cli {

using platform::Error;
using platform::Fail;

namespace {

Error unexpectedArgument(const std::string& arg) { return Error(fmt::format("unexpected argument `{}`", arg)); }
Error unrecognizedSubcommand(const std::string& word) {
  return Error(fmt::format("unrecognized subcommand `{}`", word));
}

// Flushes at once, so that prompts without a line feed and streamed pieces of an answer appear
// immediately.
void writeAll(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

Status Logout(const Options& opts) {
  if (!opts.Args.empty()) return Fail(unexpectedArgument(opts.Args.front()));
  auto path = config::File();
  auto removed = config::Remove();
  if (!removed) return Fail(removed.error());
  std::string p = path ? *path : std::string();
  // Having nothing to remove is a success with *removed false, so a second logout is no error.
  writeAll(stdout, (*removed ? "Logged out. Removed " : "No stored config found at ") + p + "\n");
  return {};
}

}  // namespace

// Parse refuses a first word that is not listed here, so a command added to Run must be added here
// as well. The list also decides which topics `help` accepts.
bool IsCommand(const std::string& word) {
  return word == "login" || word == "logout" || word == "run" || word == "resume" || word == "help" ||
         word == "internal-aws-request" || word == "internal-connect";
}

// Goes through the arguments once; general flags may stand before or after the sub-command. -h and
// -V set Command without ending the loop, so an unexpected flag after them still fails.
Result<Options> Parse(const std::vector<std::string>& args) {
  Options o;
  std::vector<std::string> positional;
  std::string subcommand;  // the sub-command word once seen as the first positional argument
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--debug") {
      o.Debug = true;
    } else if (a == "--local") {
      o.Local = true;
    } else if (a == "--alt-screen") {
      o.AltScreen = true;
    } else if (a == "--no-alt-screen") {
      o.NoAltScreen = true;
    } else if (a == "--trust-workspace-tools" && subcommand == "run") {
      // Known only after the word `run`: `--trust-workspace-tools run` is refused as an unexpected
      // argument.
      o.TrustWorkspaceTools = true;
    } else if (a == "--profile") {
      // A following flag is not taken as the value: `--profile --debug` is an error, not a profile
      // named `--debug`.
      if (i + 1 >= args.size() || platform::TrimSpace(args[i + 1]).empty() || args[i + 1].starts_with("-")) {
        return Fail(Error("--profile requires a value"));
      }
      o.Profile = platform::TrimSpaceCopy(args[++i]);
    } else if (a == "--base-url") {
      if (i + 1 >= args.size()) return Fail(Error("--base-url requires a value"));
      std::string v = args[++i];
      while (!v.empty() && v.back() == '/') v.pop_back();
      o.BaseURL = v;
    } else if (a == "-V" || a == "--version") {
      if (!subcommand.empty()) return Fail(unexpectedArgument(a));
      o.Command = "version";
    } else if (a == "-h" || a == "--help") {
      o.Command = "help";
      if (!subcommand.empty()) o.HelpTopic = subcommand;
    } else if (subcommand == "login" || (subcommand == "resume" && a == "--all") || a.empty() || a[0] != '-') {
      // Only the first positional word can set subcommand, so in `run login` the second word is
      // the prompt. Flags of login that no branch above knows, and `resume --all`, pass into Args
      // for the command to interpret.
      if (positional.empty() && IsCommand(a)) subcommand = a;
      positional.push_back(a);
    } else {
      return Fail(unexpectedArgument(a));
    }
  }
  if (!o.Command.empty()) return o;
  if (positional.empty()) return o;
  if (!IsCommand(positional.front())) return Fail(unrecognizedSubcommand(positional.front()));
  o.Command = positional.front();
  o.Args.assign(positional.begin() + 1, positional.end());
  if (o.Command == "help" && !o.Args.empty()) o.HelpTopic = o.Args.front();
  return o;
}

bool EnvDebug() {
  // One name with an accepted value is enough; another set to `0` does not veto it.
  for (const char* name : {"skarnolith_debug", "SKARNOLITH_DEBUG", "QUILLFEN_DEBUG"}) {
    const char* v = std::getenv(name);
    if (v == nullptr) continue;
    std::string lower = platform::AsciiLower(v);
    if (lower == "1" || lower == "on" || lower == "yes" || lower == "true") return true;
  }
  return false;
}

Status Run(const Context& ctx, const std::vector<std::string>& args) {
  // These two words count only as the very first argument: `--debug git` goes to Parse, which
  // refuses `git` as unrecognized.
  if (!args.empty() && args.front() == "board") return RunBoard(ctx, {args.begin() + 1, args.end()});
  if (!args.empty() && args.front() == "git") return RunGit(ctx, {args.begin() + 1, args.end()});

  auto parsed = Parse(args);
  if (!parsed) return Fail(parsed.error());
  const Options& o = *parsed;
  Dispatch d;
  d.Debug = o.Debug || EnvDebug();
  // --local wins over --base-url, and --no-alt-screen wins over --alt-screen, whatever their
  // order.
  d.BaseURL = o.Local ? kLocalBaseURL : o.BaseURL;
  d.AltScreen = o.AltScreen && !o.NoAltScreen;

  const std::string& cmd = o.Command;
  if (cmd.empty()) return RunInteractive(ctx, o, d);
  if (cmd == "run") {
    if (o.Args.size() != 1) return Fail(Error("usage: skarnolith run <prompt>"));
    return RunOneShot(ctx, o, d, o.Args.front());
  }
  if (cmd == "help") {
    if (!o.HelpTopic.empty() && !IsCommand(o.HelpTopic)) return Fail(unrecognizedSubcommand(o.HelpTopic));
    CommandUsage(stdout, o.HelpTopic);
    return {};
  }
  if (cmd == "login") return RunLogin(ctx, o, d);
  if (cmd == "logout") return Logout(o);
  if (cmd == "resume") return RunResume(ctx, o, d);
  if (cmd == "version") {
    writeAll(stdout, std::string(kVersionText) + "\n");
    return {};
  }
  if (cmd == "internal-aws-request") return InternalAWSRequest(ctx);
  if (cmd == "internal-connect") {
    // ssh's ProxyCommand inside a confined command: its only way out is the network proxy.
    if (o.Args.size() != 2) return Fail(Error("usage: skarnolith internal-connect <host> <port>"));
    return process::ConnectThroughProxy(ctx, o.Args[0], o.Args[1], STDIN_FILENO, STDOUT_FILENO);
  }
  return Fail(unrecognizedSubcommand(cmd));
}

int Main(const std::vector<std::string>& args) {
  Status st;
  try {
    st = Run(Context::Background(), args);
  } catch (const std::runtime_error& e) {
    // A library the command needs could not be loaded (platform/crypto_api.h).
    st = Fail(Error(e.what()));
  }
  std::fflush(stdout);
  if (!st && (st.error().Is(kEndedBySigint) || st.error().Is(kEndedBySigterm))) {
    // The message is written as it stands, without `Error: ` or an added line feed. The status
    // follows the shell's custom of 128 plus the signal number: 128 + 2 = 130 for SIGINT, 128 + 15
    // = 143 for SIGTERM.
    writeAll(stderr, st.error().message());
    return 128 + (st.error().Is(kEndedBySigint) ? SIGINT : SIGTERM);
  }
  if (!st) {
    writeAll(stderr, "Error: " + st.error().message() + "\n");
    return 1;
  }
  return 0;
}

// --- console ---

namespace {

// One buffered reader over standard input for the whole process, so that bytes read ahead for one answer are
// still there for the next question.
struct StdinReader {
  char buf[4096];
  size_t start = 0;
  size_t end = 0;
  bool eof = false;

  // Call it only when start equals end, since each read overwrites buf from its beginning. A read
  // error other than an interrupted call counts as end of input, and eof, once set, stays set.
  bool Fill() {
    if (eof) return false;
    while (true) {
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof = true;
        return false;
      }
      start = 0;
      end = static_cast<size_t>(n);
      return true;
    }
  }
};

StdinReader& Stdin() {
  static StdinReader reader;
  return reader;
}

}  // namespace

std::string ReadLine() {
  StdinReader& r = Stdin();
  std::string line;
  while (true) {
    if (r.start == r.end && !r.Fill()) return line;
    // With the lines `yes` and `no` buffered (end is 7), the first call returns 4 bytes and leaves
    // start at 4; the next call returns `no` without reading again.
    for (size_t i = r.start; i < r.end; ++i) {
      if (r.buf[i] == '\n') {
        line.append(r.buf + r.start, i + 1 - r.start);
        r.start = i + 1;
        return line;
      }
    }
    // No line feed yet: the part is kept and the buffer refilled, so a line may be longer than
    // buf.
    line.append(r.buf + r.start, r.end - r.start);
    r.start = r.end;
  }
}

std::string Prompt(const std::string& label) {
  writeAll(stdout, label);
  return platform::TrimSpaceCopy(ReadLine());
}

bool IsTerminal(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

// limit counts bytes and leaves out the dots, so 240 gives at most 243.
std::string ShortText(const std::string& text, size_t limit) {
  std::string s = text;
  for (char& c : s) {
    if (c == '\n') c = ' ';
  }
  if (s.size() > limit) {
    s.resize(limit);
    s += "...";
  }
  return s;
}

// --- the one-shot sink ---

void StdoutSink::AssistantDelta(const std::string& text) { writeAll(out_, text); }
// Adds no line feed; AssistantDone ends the line, whether the text came whole or in pieces.
void StdoutSink::AssistantMessage(const std::string& text) { writeAll(out_, text); }
void StdoutSink::AssistantDone() { writeAll(out_, "\n"); }
void StdoutSink::ReasoningDelta(const std::string& text) {
  if (debug_) writeAll(err_, text);
}
void StdoutSink::ToolCallStarted(const model::ToolCall& call) { writeAll(err_, "→ " + call.Name + "\n"); }
void StdoutSink::ToolResult(const model::ToolCall& call, const std::string& result) {
  writeAll(err_, "← " + call.Name + " " + ShortText(result, 240) + "\n");
}
void StdoutSink::Info(const std::string& text) { writeAll(err_, text + "\n"); }
void StdoutSink::Debug(const std::string& text) {
  if (debug_) writeAll(err_, "debug: " + text + "\n");
}
// Usage is ignored, so this sink prints no figures.
void StdoutSink::UsageReported(const model::Usage&) {}

}  // namespace skarnolith::cli
