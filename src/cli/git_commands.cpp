// The `git` and `board` command families, served by the Git controller client.
#include "cli/cli.h"
#include "gitremote/client.h"

namespace skarnolith::cli {

Status RunGit(const Context& ctx, const std::vector<std::string>& args) { return gitremote::Run(ctx, args); }
Status RunBoard(const Context& ctx, const std::vector<std::string>& args) { return gitremote::RunBoard(ctx, args); }

}  // namespace skarnolith::cli
