#include "gitremote/origin.h"

#include "platform/child_process.h"
#include "platform/strings.h"

namespace skarnolith::gitremote {

platform::Result<std::string> OriginURL(const platform::Context& ctx) {
  platform::ChildOptions o;
  o.Program = "git";
  o.Args = {"remote", "get-url", "origin"};
  auto out = platform::RunChild(ctx, o);
  if (!out) return std::unexpected(out.error());
  if (!out->Status.Success()) return std::unexpected(platform::Error("git remote get-url origin: " + out->Status.String()));
  return platform::TrimSpaceCopy(out->Out);
}

}  // namespace skarnolith::gitremote
