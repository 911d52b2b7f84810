// The reachability walk: which objects a client lacks, given what it wants and what it has.
#pragma once

#include <unordered_set>
#include <vector>

#include "morrowfen/repository/repository.h"

namespace morrowfen::repository {

// Every object reachable from wants and not from haves: commits newest first, then tags and trees and blobs. Wants
// and haves may be commits, tags (peeled), trees or blobs; a had id the repository lacks is ignored, a wanted one
// fails with store::ErrNotFound. The commit walk stops where only the haves' history remains; what the client
// holds is the haves' commits and the trees of the commits where the two histories meet. Gitlinks are not
// followed. Commits and trees are read a batch at a time, in parallel.
// held, when given, receives what the walk found the client to hold (usable as delta bases of a thin pack).
Result<std::vector<ObjectId>> ReachableObjects(const Context& ctx, Repository& repo,
                                               const std::vector<ObjectId>& wants,
                                               const std::vector<ObjectId>& haves,
                                               std::unordered_set<ObjectId, ObjectIdHash>* held = nullptr);

}  // namespace morrowfen::repository
