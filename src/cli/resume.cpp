/*
 * Reopens a saved session in a suitable directory. RunResume loads the configuration, then
 * PrepareResume selects a session, settles on a directory, enters it and records a changed choice
 * in the session file; the resulting snapshot goes to StartChat. Questions go through ResumeIO and
 * appear only on a terminal with more than one choice; otherwise a default is taken.
 */
#include "cli/resume.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "platform/files.h"
#include "platform/strings.h"
#include "session/session.h"

namespace skarnolith::cli {

using platform::Error;
using platform::Fail;

namespace {

const char* kCancelled = "selection cancelled";

// An answer to a numbered list: empty picks 1; anything but a number from 1 to n cancels.
Result<size_t> pick(const ResumeIO& io, const std::string& label, size_t n) {
  // The list shown counts from 1 while the result is an index: with three entries, "+2" returns 1,
  // whereas "0", "4" and "2x" cancel.
  std::string answer = io.Ask(label);
  if (answer.empty()) return 0;
  std::string_view digits = answer;
  if (digits.starts_with("+")) digits.remove_prefix(1);
  long long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Comparing end with the end of the text rejects trailing characters, and ec catches numbers too
  // large for the type. Testing value < 1 first makes the unsigned cast sound.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || value < 1 ||
      static_cast<unsigned long long>(value) > n) {
    return Fail(Error(kCancelled));
  }
  return static_cast<size_t>(value - 1);
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

ResumeIO ConsoleResumeIO() {
  ResumeIO io;
  io.Ask = [](const std::string& label) { return Prompt(label); };
  io.IsTerminal = [] { return IsTerminal(STDIN_FILENO); };
  return io;
}

std::string Short(const std::string& id) { return id.substr(0, std::min<size_t>(id.size(), 8)); }

Result<session::SessionSnapshot> SelectSession(const std::vector<std::string>& args, const ResumeIO& io) {
  bool all = false;
  std::string id;
  for (const auto& a : args) {
    if (a == "--all") {
      if (all) return Fail(Error("the argument '--all' cannot be used multiple times"));
      all = true;
    } else if (id.empty()) {
      // The first argument other than --all is the id, whichever side of --all it stands on.
      id = a;
    } else {
      return Fail(Error(fmt::format("unexpected argument `{}`", a)));
    }
  }
  // A given id goes straight to loading: no listing, no question, and --all has no effect.
  if (!id.empty()) return session::Load(id);

  auto current = platform::CurrentDir();
  std::string cwd = current ? *current : std::string();
  auto listed = session::List(all, cwd);
  if (!listed) return Fail(listed.error());
  const auto& sessions = *listed;
  if (sessions.empty()) {
    if (all) return Fail(Error("No saved sessions found."));
    return Fail(Error(fmt::format(
        "No saved sessions found for current workspace {}. Try `skarnolith resume --all`.", cwd)));
  }
  size_t chosen = 0;
  // With a single session, or without a terminal, index 0 is taken without asking.
  if (sessions.size() > 1 && io.IsTerminal()) {
    std::string menu;
    for (size_t i = 0; i < sessions.size(); ++i)
      menu += fmt::format("{}) {}  {}\n", i + 1, Short(sessions[i].SessionID), sessions[i].Preview);
    std::fputs(menu.c_str(), io.Out);
    std::fflush(io.Out);
    auto n = pick(io, "Resume session [1]: ", sessions.size());
    if (!n) return Fail(n.error());
    chosen = *n;
  }
  return session::Load(sessions[chosen].SessionID);
}

Result<std::string> ChooseResumeCWD(const session::SessionSnapshot& snapshot, const std::string& cwd,
                                    const ResumeIO& io) {
  std::vector<std::string> candidates = session::Dirs(snapshot);
  // The current directory is offered even if the session never used it, but without listing it
  // twice.
  if (std::find(candidates.begin(), candidates.end(), cwd) == candidates.end()) candidates.push_back(cwd);
  std::vector<std::string> usable;
  // Recorded directories may have been deleted since; those are dropped, so a menu number refers
  // to usable, not to candidates.
  for (const auto& dir : candidates)
    if (isDirectory(dir)) usable.push_back(dir);
  if (usable.empty()) {
    return Fail(Error(fmt::format("session {} has no usable workspace directories", snapshot.SessionID)));
  }
  const bool savedHere = snapshot.CWD && *snapshot.CWD == cwd;
  // No question when the session was saved in the current directory, even if other directories
  // remain.
  if (usable.size() == 1 || savedHere) return savedHere ? cwd : usable.front();

  if (io.IsTerminal()) {
    std::string menu;
    for (size_t i = 0; i < usable.size(); ++i) {
      const char* label = usable[i] == cwd ? " (current)" : (snapshot.CWD && usable[i] == *snapshot.CWD) ? " (saved)" : "";
      menu += fmt::format("{}) {}{}\n", i + 1, usable[i], label);
    }
    std::fputs(menu.c_str(), io.Out);
    std::fflush(io.Out);
    auto n = pick(io, "Resume workspace [1]: ", usable.size());
    if (!n) return Fail(n.error());
    return usable[*n];
  }
  // Without a terminal the saved directory wins if it still exists; otherwise the first usable one
  // is taken.
  if (snapshot.CWD && std::find(usable.begin(), usable.end(), *snapshot.CWD) != usable.end()) return *snapshot.CWD;
  return usable.front();
}

Result<session::SessionSnapshot> PrepareResume(const std::vector<std::string>& args, const ResumeIO& io) {
  auto snapshot = SelectSession(args, io);
  if (!snapshot) return snapshot;
  auto cwd = platform::CurrentDir();
  if (!cwd) return Fail(cwd.error());
  auto dir = ChooseResumeCWD(*snapshot, *cwd, io);
  if (!dir) return Fail(dir.error());
  // The directory is entered first, so a directory that cannot be entered leaves the session file as it was.
  if (::chdir(dir->c_str()) != 0) return Fail(Error::FromErrno("chdir " + *dir));
  // An unchanged directory skips the write, so resuming in place leaves the session file alone.
  if (!snapshot->CWD || *snapshot->CWD != *dir) {
    snapshot->CWD = *dir;
    auto& hist = snapshot->CWDHistory;
    // The history holds a directory once, so switching back to an earlier one adds no entry.
    if (std::find(hist.begin(), hist.end(), *dir) == hist.end()) hist.push_back(*dir);
    // Must come before Write for its change to reach the file.
    session::Touch(*snapshot);
    if (auto st = session::Write(*snapshot); !st) return Fail(st.error());
  }
  return snapshot;
}

Status RunResume(const Context& ctx, const Options& opts, const Dispatch& d) {
  auto credentials = std::make_shared<provider::BedrockCredentials>();
  // Loaded before PrepareResume, so a configuration error ends the command with the working
  // directory and session file unchanged.
  auto cfg = LoadConfig(ctx, opts, credentials);
  if (!cfg) return Fail(cfg.error());
  if (!d.BaseURL.empty()) cfg->BaseURL = d.BaseURL;
  auto snapshot = PrepareResume(opts.Args, ConsoleResumeIO());
  if (!snapshot) return Fail(snapshot.error());
  // The pointer refers to the local snapshot, which lives until the chat returns.
  return StartChat(ctx, *cfg, d, &*snapshot, std::move(credentials));
}

}  // namespace skarnolith::cli
