// The ref commands of a push (internal to receive-pack): each is checked against the refs as they stand and the
// objects behind its new value, then applied with compare-and-swap.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "morrowfen/repository/repository.h"
#include "morrowfen/store/store.h"
#include "morrowfen/transport/closure.h"
#include "morrowfen/transport/services.h"

namespace morrowfen::transport {

// What the loser of a race on a ref is told.
inline constexpr const char* kAnotherPushFirst =
    "failed to update ref: another push changed it first; fetch and try again";

struct RefUpdateResults {
  std::vector<std::string> Failures;  // per command; empty: applied
  std::optional<Error> Overall;       // the first failure
};

// Validates every command, then (all or nothing when atomic) moves each valid ref. beforeWrite runs once, after
// validation and before the first ref moves, when a command is to be applied; its failure fails every such
// command. A creation that meets a name another push created beside it at the same moment ("a" and "a/b") is
// undone again. refs: the refs as read on this connection (listed when null; "HEAD" is ignored).
RefUpdateResults ApplyRefCommands(const Context& ctx, repository::Repository& repo, store::ReceiveStore& store,
                                  const ReceivedObjects& received, const std::vector<ReceiveCommand>& commands,
                                  bool atomic, const store::RefMap* refs, const std::function<Status()>& beforeWrite);

}  // namespace morrowfen::transport
