// The Git controller client: signed JSON calls, logical repository names, and the `git` and `board` commands.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "gitremote/identity.h"
#include "platform/context.h"
#include "platform/json.h"

namespace skarnolith::gitremote {

using platform::Context;
using platform::Json;

// The bytes the signature covers: ["skarnolith-git-v1", payload, publicKey, timestamp, nonce] as compact JSON.
std::string SigningMessage(std::string_view payload, std::string_view publicKey, int64_t timestamp,
                           std::string_view nonce);

struct Client {
  std::string Endpoint;
  Ed25519Key Key;

  // POSTs the signed action and decodes a 200 answer into result; any other status is
  // "Git controller: <error text> (HTTP <status>)". Redirects are refused; at most 6 MiB of answer is read.
  Status Call(const Context& ctx, const Json& action, Json* result) const;
  // The remote helper over standard input and output, with the controller's capabilities per connection.
  Status Remote(const Context& ctx, const std::vector<std::string>& args) const;
  // Repacks the repository (`git gc`): one pack of everything its refs reach; prune also removes what they do not.
  Status Repack(const Context& ctx, const std::string& logical, bool prune) const;
};

// "skarnolith://valdra/valdra-user-007/my_repo" (optionally behind "skarnolith::") -> "valdra/valdra-user-007/my_repo".
Result<std::string> Logical(std::string_view url);

// The `git` command family (arguments after `git`) and the `board` family (arguments after `board`).
Status Run(const Context& ctx, const std::vector<std::string>& args);
Status RunBoard(const Context& ctx, const std::vector<std::string>& args);

}  // namespace skarnolith::gitremote
