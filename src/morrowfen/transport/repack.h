// Repacking: one pack of everything the refs reach, replacing the packs and loose objects it covers, safe while
// others push and fetch.
#pragma once
#include <cstddef>
#include <string>

#include "morrowfen/repository/repository.h"
#include "morrowfen/store/store.h"
#include "morrowfen/transport/io.h"

namespace morrowfen::transport {

// A repository holding more packs than this is repacked after a push.
inline constexpr size_t kAutoRepackPacks = 40;

struct RepackOptions {
  // Also remove what no ref reaches (what refused or abandoned pushes left). Only safe when no push is under way:
  // a push stores its pack before it moves its refs.
  bool PruneUnreachable = false;
  Writer* Progress = nullptr;  // side-band channel 2, or none
};

struct RepackResult {
  std::string Pack;          // the new pack's name, empty when nothing was reachable
  size_t Objects = 0;        // objects in it
  size_t PacksRemoved = 0;
  size_t LooseRemoved = 0;
};

// Writes one pack of every object reachable from the refs and removes the packs and loose objects it replaced:
// every old pack whose objects the new one all holds, and every loose object it holds. When a ref moved while the
// pack was written, or with PruneUnreachable, the rest of what was listed before is removed only when the refs
// did not move meanwhile and PruneUnreachable is set. A reader that finds a removed pack lists the packs again.
Result<RepackResult> Repack(const skarnolith::platform::Context& ctx, repository::Repository& repo,
                            store::ReceiveStore& store, const RepackOptions& opts = {});

}  // namespace morrowfen::transport
