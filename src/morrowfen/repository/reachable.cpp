/*
 * Works out which objects have to be sent to a client that wants some ids and already has others.
 * ReachableObjects peels the starting ids down to commits, trees and blobs, hands the commits to
 * Walk, and then uses walkTrees twice: first over the trees at the boundary to learn what the
 * client holds, then over the trees of the commits to send, leaving those objects out. Walk must
 * be given all its starting commits through Add before Run, and its three result members are
 * filled only when Run succeeds.
 */
#include "morrowfen/repository/reachable.h"

#include <queue>
#include <unordered_map>
#include <unordered_set>

#include "morrowfen/store/parallel.h"

namespace morrowfen::repository {

namespace sp = skarnolith::platform;

namespace {

using IdSet = std::unordered_set<ObjectId, ObjectIdHash>;

// Commits read per round of the walk: their parents are fetched together.
constexpr size_t kWalkBatch = 64;

// Reads the objects in parallel.
Result<std::vector<Object>> readAll(const Context& ctx, Repository& repo, const std::vector<ObjectId>& ids) {
  std::vector<Object> out(ids.size());
  auto st = store::ParallelFor(ids.size(), store::kStoreParallelism, [&](size_t i) -> Status {
    auto o = repo.Object(ctx, ids[i]);
    if (!o) return sp::Fail(o.error());
    out[i] = std::move(*o);
    return sp::kOk;
  });
  if (!st) return sp::Fail(st.error());
  return out;
}

// The history walk: commits newest first from the wants and the haves together, the haves' side marked
// uninteresting, until only uninteresting commits remain to be walked.
class Walk {
 public:
  Walk(const Context& ctx, Repository& repo) : ctx_(ctx), repo_(repo) {}

  std::vector<ObjectId> commits;  // to send, in walk order
  IdSet uninteresting;            // commits the client holds
  std::vector<ObjectId> boundary; // uninteresting parents of sent commits

  Status Add(const Commit& c, bool isHave) { return push(c, isHave); }

  Status Run() {
    // Queued uninteresting commits do not keep the loop going, so the haves' older history is left
    // unread once no interesting commit waits.
    while (interesting_queued_ > 0) {
      // A round: the newest commits, then every parent not yet known read at once.
      std::vector<ObjectId> popped;
      while (!queue_.empty() && popped.size() < kWalkBatch && interesting_queued_ > 0) {
        auto [when, seq, oid] = queue_.top();
        queue_.pop();
        Node& n = nodes_.at(oid);
        n.queued = false;
        n.popped = true;
        if (!n.uninteresting) --interesting_queued_;
        popped.push_back(oid);
      }
      std::vector<ObjectId> fetch;
      IdSet asked;
      for (const auto& oid : popped) {
        for (const auto& p : nodes_.at(oid).commit.Parents) {
          // asked keeps a parent shared by two commits of the round from being read twice.
          if (!nodes_.count(p) && asked.insert(p).second) fetch.push_back(p);
        }
      }
      std::vector<std::optional<Commit>> got(fetch.size());
      auto st = store::ParallelFor(fetch.size(), store::kStoreParallelism, [&](size_t i) -> Status {
        auto c = repo_.Commit(ctx_, fetch[i]);
        if (!c) return sp::Fail(c.error());
        got[i] = std::move(*c);
        return sp::kOk;
      });
      if (!st) return st;
      std::unordered_map<ObjectId, size_t, ObjectIdHash> at;
      for (size_t i = 0; i < fetch.size(); ++i) at[fetch[i]] = i;
      for (const auto& oid : popped) {
        const Node& n = nodes_.at(oid);
        // Read here, not when popped: an earlier commit of this round may have marked this one
        // since, and its parents must then be pushed as uninteresting.
        const bool u = n.uninteresting;
        const auto parents = n.commit.Parents;
        for (const auto& p : parents) {
          if (auto it = nodes_.find(p); it != nodes_.end()) {
            // The parent may have been pushed as interesting by another commit, in this round or
            // an earlier one; mark corrects it and the ancestors already walked.
            if (u && !it->second.uninteresting) mark(p);
            continue;
          }
          if (auto st = push(*got[at.at(p)], u); !st) return st;
        }
      }
    }
    // Sorted out only now because mark can turn a commit uninteresting long after it was popped.
    for (const auto& oid : order_) {
      const Node& n = nodes_.at(oid);
      if (n.uninteresting) {
        uninteresting.insert(oid);
        continue;
      }
      if (!n.popped) continue;
      commits.push_back(oid);
      for (const auto& p : n.commit.Parents) {
        auto it = nodes_.find(p);
        if (it != nodes_.end() && it->second.uninteresting) boundary.push_back(p);
      }
    }
    return sp::kOk;
  }

  const Commit& CommitOf(const ObjectId& oid) const { return nodes_.at(oid).commit; }

 private:
  struct Node {
    Commit commit;
    bool uninteresting = false;
    bool queued = false;
    bool popped = false;
  };

  // A commit enters the queue once. Pushed again, it can only turn uninteresting, so an id both
  // wanted and had ends up as held whichever side came first.
  Status push(const Commit& c, bool u) {
    if (auto it = nodes_.find(c.OID); it != nodes_.end()) {
      if (u && !it->second.uninteresting) mark(c.OID);
      return sp::kOk;
    }
    Node& n = nodes_[c.OID];
    n.commit = c;
    n.uninteresting = u;
    n.queued = true;
    if (!u) ++interesting_queued_;
    order_.push_back(c.OID);
    // The queue pops the largest tuple, so the newest date wins and, the sequence number being
    // negated, equal dates come out in the order pushed: 0 before -1.
    queue_.emplace(n.commit.Committer.When, -static_cast<int64_t>(seq_++), c.OID);
    return sp::kOk;
  }

  // Marks a commit and every walked ancestor uninteresting.
  void mark(const ObjectId& start) {
    // start must not be flagged beforehand, or the loop would skip it along with its ancestors.
    // The explicit stack avoids recursion as deep as the history is long.
    std::vector<ObjectId> stack{start};
    while (!stack.empty()) {
      auto it = nodes_.find(stack.back());
      stack.pop_back();
      if (it == nodes_.end() || it->second.uninteresting) continue;
      it->second.uninteresting = true;
      if (it->second.queued) --interesting_queued_;
      // A commit still queued hands the mark to its parents if Run reaches it, so only popped ones
      // are followed here.
      if (it->second.popped) {
        stack.insert(stack.end(), it->second.commit.Parents.begin(), it->second.commit.Parents.end());
      }
    }
  }

  const Context& ctx_;
  Repository& repo_;
  std::unordered_map<ObjectId, Node, ObjectIdHash> nodes_;
  std::vector<ObjectId> order_;
  std::priority_queue<std::tuple<int64_t, int64_t, ObjectId>> queue_;
  int64_t seq_ = 0;
  // How many nodes are queued and not uninteresting. push, Run and mark must keep it exact: too
  // high, and Run would spin on an empty queue; too low, and it would stop with commits unsent.
  size_t interesting_queued_ = 0;
};

// Walks trees level by level (each level read in parallel), skipping ids in `skip` and gitlinks. Every tree and
// blob met goes to `found` (trees also to `trees`, blobs to `blobs`).
Status walkTrees(const Context& ctx, Repository& repo, std::vector<ObjectId> level, const IdSet& skip, IdSet& found,
                 std::vector<ObjectId>* trees, std::vector<ObjectId>* blobs) {
  // Tests and records in one step, so an id found by several paths passes once.
  auto keep = [&](const ObjectId& id) { return !skip.count(id) && found.insert(id).second; };
  std::erase_if(level, [&](const ObjectId& id) { return !keep(id); });
  std::vector<ObjectId> next;
  while (!level.empty()) {
    auto objs = readAll(ctx, repo, level);
    if (!objs) return sp::Fail(objs.error());
    next.clear();
    for (const auto& o : *objs) {
      if (o.Type != ObjectType::Tree) return sp::Fail("object {} is {}, not tree", o.OID, TypeName(o.Type));
      if (trees) trees->push_back(o.OID);
      auto entries = ParseTree(o.Data);
      if (!entries) return sp::Fail(entries.error());
      for (const auto& e : *entries) {
        // Gitlinks are tested first so that they do not enter found: they name commits of another
        // repository.
        if (e.IsGitlink() || !keep(e.OID)) continue;
        if (e.Type == ObjectType::Tree) {
          next.push_back(e.OID);
        } else if (blobs) {
          blobs->push_back(e.OID);
        }
      }
    }
    level.swap(next);
  }
  return sp::kOk;
}

}  // namespace

Result<std::vector<ObjectId>> ReachableObjects(const Context& ctx, Repository& repo,
                                               const std::vector<ObjectId>& wants,
                                               const std::vector<ObjectId>& haves, IdSet* heldOut) {
  Walk walk(ctx, repo);
  std::vector<ObjectId> tags, rootTrees, blobs;
  IdSet held(haves.begin(), haves.end());
  // Wanted and had ids may be tags (peeled here), trees or blobs as well as commits; each chain of tags is read a
  // step at a time for all of them together.
  struct Start {
    ObjectId id;
    bool isHave;
  };
  std::vector<Start> level;
  for (const auto& h : haves) level.push_back({h, true});
  for (const auto& w : wants) level.push_back({w, false});
  for (size_t depth = 0; !level.empty(); ++depth) {
    // Depth 0 is the given ids themselves, so 64 tags on the way to a commit pass and a 65th
    // fails.
    if (depth > 64) return sp::Fail("tags nest deeper than 64");
    std::vector<std::optional<Object>> objs(level.size());
    auto st = store::ParallelFor(level.size(), store::kStoreParallelism, [&](size_t i) -> Status {
      auto o = repo.Object(ctx, level[i].id);
      if (!o) {
        // The slot stays empty and is passed over below. This also covers the missing target of a
        // had tag.
        if (level[i].isHave && o.error().Is(store::ErrNotFound)) return sp::kOk;
        return sp::Fail(o.error());
      }
      objs[i] = std::move(*o);
      return sp::kOk;
    });
    if (!st) return sp::Fail(st.error());
    std::vector<Start> next;
    for (size_t i = 0; i < level.size(); ++i) {
      if (!objs[i]) continue;
      const Object& o = *objs[i];
      const bool isHave = level[i].isHave;
      switch (o.Type) {
        case ObjectType::Commit: {
          auto c = ParseCommitData(o.OID, o.Data);
          if (!c) return sp::Fail(c.error());
          if (auto st = walk.Add(*c, isHave); !st) return sp::Fail(st.error());
          break;
        }
        case ObjectType::Tag: {
          if (!isHave) tags.push_back(o.OID);
          auto target = TagTarget(o.Data);
          if (!target) return sp::Fail(target.error());
          next.push_back({*target, isHave});
          break;
        }
        case ObjectType::Tree:
          if (!isHave) rootTrees.push_back(o.OID);
          break;
        case ObjectType::Blob:
          if (!isHave) blobs.push_back(o.OID);
          break;
      }
    }
    level.swap(next);
  }
  if (auto st = walk.Run(); !st) return sp::Fail(st.error());

  // What the client holds: the trees of the commits where its history meets the one sent.
  IdSet skip = walk.uninteresting;
  // Had ids go in as given, which covers tags the walk does not see and ids the repository lacks.
  skip.insert(held.begin(), held.end());
  {
    std::vector<ObjectId> boundaryTrees;
    for (const auto& c : walk.boundary) boundaryTrees.push_back(walk.CommitOf(c).Tree);
    IdSet heldObjects;
    // Nothing is skipped here, so the boundary trees are listed in full. A file that only older
    // held commits contain is not noticed, and is sent again if a new commit brings it back.
    if (auto st = walkTrees(ctx, repo, boundaryTrees, {}, heldObjects, nullptr, nullptr); !st) {
      return sp::Fail(st.error());
    }
    skip.insert(heldObjects.begin(), heldObjects.end());
  }
  std::vector<ObjectId> trees;
  for (const auto& c : walk.commits) rootTrees.push_back(walk.CommitOf(c).Tree);
  IdSet found;
  std::vector<ObjectId> treeBlobs;
  if (auto st = walkTrees(ctx, repo, rootTrees, skip, found, &trees, &treeBlobs); !st) return sp::Fail(st.error());

  std::vector<ObjectId> out;
  IdSet sent;
  auto add = [&](const ObjectId& id) {
    // Also drops repeats between the lists, such as a wanted blob that a sent tree contains.
    if (!skip.count(id) && sent.insert(id).second) out.push_back(id);
  };
  for (const auto& id : walk.commits) add(id);
  for (const auto& id : tags) add(id);
  for (const auto& id : trees) add(id);
  for (const auto& id : blobs) add(id);
  for (const auto& id : treeBlobs) add(id);
  // Has to follow the last add, which still reads skip.
  if (heldOut) *heldOut = std::move(skip);
  return out;
}

}  // namespace morrowfen::repository
