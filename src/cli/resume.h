// `resume`: which saved session to reopen (by id, or picked among the newest of this workspace or of all), which
// directory to continue in, that choice recorded in the session file, then the chat.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "session/snapshot.h"

namespace skarnolith::cli {

// The console as resume sees it; the defaults are the process's.
struct ResumeIO {
  std::function<std::string(const std::string& label)> Ask;
  std::function<bool()> IsTerminal;
  std::FILE* Out = stdout;
};
ResumeIO ConsoleResumeIO();

// The first 8 characters of a session id.
std::string Short(const std::string& id);

// The session the arguments name or the user picks, loaded.
Result<session::SessionSnapshot> SelectSession(const std::vector<std::string>& args, const ResumeIO& io);
// The directory to continue in: the saved one, the current one or another the session used.
Result<std::string> ChooseResumeCWD(const session::SessionSnapshot& snapshot, const std::string& cwd,
                                    const ResumeIO& io);
// SelectSession and ChooseResumeCWD, then the working directory changed to the choice and, when it differs from
// the saved one, recorded in the session file.
Result<session::SessionSnapshot> PrepareResume(const std::vector<std::string>& args, const ResumeIO& io);

}  // namespace skarnolith::cli
