// The origin URL of the checkout in the current directory.
#pragma once
#include <string>

#include "platform/context.h"
#include "platform/error.h"

namespace skarnolith::gitremote {

// The trimmed output of `git remote get-url origin`; an error when git fails.
platform::Result<std::string> OriginURL(const platform::Context& ctx);

}  // namespace skarnolith::gitremote
