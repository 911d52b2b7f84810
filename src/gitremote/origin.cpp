#include "gitremote/origin.h"

#include "platform/child_process.h"
#include "platform/strings.h"

namespace skarnolith::gitremote {

platform::Result<std::string> OriginURL(const platform::Context& ctx) {
  platform::ChildOptions o;
  o.program = "git";
  o.args = {"remote", "get-url", "origin"};
  auto out = platform::RunChild(ctx, o);
  if (!out) return std::unexpected(out.error());
  if (!out->status.Success()) return std::unexpected(platform::Error("git remote get-url origin: " + out->status.String()));
  return platform::TrimSpaceCopy(out->out);
}

}  // namespace skarnolith::gitremote
