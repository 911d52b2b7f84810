/*
 * Checks that everything a new ref value reaches is at hand, working on objects parsed down to
 * their links. Record fills ReceivedObjects from the pack; Check then peels tags, walks the
 * received commits back to stored or ref-reached history, has unreached pick out the stored
 * commits the refs lack, and hands the new commits' trees to checkTrees. Links are read in batches
 * by load and served by links, which looks at received objects first. Results gather in a set
 * local to one Check and join verified_ only on success.
 */
#include "morrowfen/transport/closure.h"

#include <algorithm>
#include <queue>

#include "morrowfen/store/parallel.h"

namespace morrowfen::transport {

using repository::ObjectId;
using skarnolith::platform::Errorf;

namespace {

Error missingObject(const ObjectId& oid) { return Errorf("missing object {}", oid); }

// How many commits of the walk are taken at once: their parents are read together.
constexpr size_t kWalkBatch = store::kStoreParallelism;

}  // namespace

// Damaged data comes back as an error wrapped with the object's kind and id. Fields that do not
// belong to the type keep their defaults, so look at Type before using them.
Result<ObjectLinks> LinksOf(ObjectType type, const ObjectId& oid, std::string_view data) {
  ObjectLinks l;
  l.Type = type;
  switch (type) {
    case ObjectType::Commit: {
      auto c = repository::ParseCommitData(oid, data);
      if (!c) return std::unexpected(c.error().Wrap(fmt::format("commit {}", oid)));
      l.Tree = c->Tree;
      l.Parents = std::move(c->Parents);
      l.When = c->Committer.When;
      break;
    }
    case ObjectType::Tree: {
      auto entries = repository::ParseTree(data);
      if (!entries) return std::unexpected(entries.error().Wrap(fmt::format("tree {}", oid)));
      for (auto& e : *entries) {
        if (e.IsGitlink()) continue;
        l.Entries.push_back({std::move(e.Name), e.OID, e.Type == ObjectType::Tree});
      }
      break;
    }
    case ObjectType::Tag: {
      auto target = repository::TagTarget(data);
      if (!target) return std::unexpected(target.error().Wrap(fmt::format("tag {}", oid)));
      l.Target = *target;
      break;
    }
    case ObjectType::Blob:
      break;
  }
  return l;
}

// Parses before taking the lock, so threads hold each other up only for the map insert. An object
// that fails to parse is not kept.
Status ReceivedObjects::Record(const PackedObject& o) {
  auto l = LinksOf(o.Type, o.OID, o.Data);
  if (!l) return std::unexpected(l.error());
  std::lock_guard lock(mu_);
  objects_.insert_or_assign(o.OID, std::move(*l));
  return {};
}

// Takes no lock, so no Record may run at the same time. The pointer stays valid when other objects
// are added, since unordered_map does not move its elements.
const ObjectLinks* ReceivedObjects::Find(const ObjectId& oid) const {
  auto it = objects_.find(oid);
  return it == objects_.end() ? nullptr : &it->second;
}

// Failures go into stored_ just like results, so a later links call returns the same error without
// a second read.
void ClosureCheck::load(const std::vector<ObjectId>& ids) {
  std::vector<ObjectId> wanted;
  std::unordered_set<ObjectId, repository::ObjectIdHash> seen;
  for (const auto& id : ids) {
    if (received_.Find(id) || stored_.count(id) || !seen.insert(id).second) continue;
    wanted.push_back(id);
  }
  // One slot per id: each worker writes only its own, and stored_ is filled afterwards by the
  // calling thread, so no lock is needed.
  std::vector<std::optional<Result<ObjectLinks>>> got(wanted.size());
  (void)store::ParallelFor(wanted.size(), store::kStoreParallelism, [&](size_t k) -> Status {
    auto o = repo_.Object(ctx_, wanted[k]);
    if (!o) {
      got[k] = std::unexpected(o.error().Is(store::ErrNotFound) ? missingObject(wanted[k]) : o.error());
    } else {
      got[k] = LinksOf(o->Type, wanted[k], o->Data);
    }
    return {};
  });
  for (size_t k = 0; k < wanted.size(); ++k) stored_.emplace(wanted[k], std::move(*got[k]));
}

std::optional<Error> ClosureCheck::present(const std::vector<ObjectId>& ids) {
  // A blob is only asked for: a pack index answers without reading it, however large it is.
  std::vector<std::optional<Error>> errors(ids.size());
  (void)store::ParallelFor(ids.size(), store::kStoreParallelism, [&](size_t k) -> Status {
    auto has = repo_.Has(ctx_, ids[k]);
    if (!has) {
      errors[k] = has.error();
    } else if (!*has) {
      errors[k] = missingObject(ids[k]);
    }
    return {};
  });
  // Input order decides which error is returned, not which worker finished first.
  for (auto& e : errors)
    if (e) return std::move(e);
  return std::nullopt;
}

// An id that was not loaded ahead costs a single read here, so callers load whole batches first.
// The pointer survives later loads, which only add to stored_.
Result<const ObjectLinks*> ClosureCheck::links(const ObjectId& oid) {
  if (const auto* r = received_.Find(oid)) return r;
  auto it = stored_.find(oid);
  if (it == stored_.end()) {
    load({oid});
    it = stored_.find(oid);
  }
  if (!it->second) return std::unexpected(it->second.error());
  return &*it->second;
}

std::optional<Error> ClosureCheck::Check(const ObjectId& oid) {
  if (verified_.count(oid)) return std::nullopt;
  if (tips_.empty()) {
    for (const auto& [name, value] : refs_) {
      if (auto id = ObjectId::Parse(value)) tips_.insert(*id);
    }
  }
  // Peel tags down to what they name.
  ObjectId id = oid;
  IdSet verified;  // joins verified_ only when the whole check passes
  // Each turn ends the check or moves from a tag to its target: a tag of a tag of a commit takes
  // three turns, two to peel and one to check the commit.
  while (true) {
    auto l = links(id);
    if (!l) return l.error();
    if ((*l)->Type == ObjectType::Blob) break;
    if ((*l)->Type == ObjectType::Tree) {
      if (auto err = checkTrees({{id, {}}}, verified)) return err;
      break;
    }
    if ((*l)->Type == ObjectType::Tag) {
      verified.insert(id);
      id = (*l)->Target;
      if (verified_.count(id)) break;
      continue;
    }
    // A commit: the received commits behind it are new; where they meet stored history, the stored commits the
    // refs do not reach are new as well. Every new commit's tree is checked against its parents' trees.
    std::vector<ObjectId> newCommits, outside, stack{id};
    IdSet seen;
    while (!stack.empty()) {
      ObjectId c = stack.back();
      stack.pop_back();
      // Stops at commits already seen, already checked or named by a ref; the history behind the
      // last two counts as complete.
      if (!seen.insert(c).second || verified_.count(c) || tips_.count(c)) continue;
      const auto* r = received_.Find(c);
      if (!r) {
        outside.push_back(c);
        continue;
      }
      // Only a parent link can lead to another type here, as the starting id is known to be a
      // commit.
      if (r->Type != ObjectType::Commit) {
        return Errorf("object {} is {}, not commit", c, repository::TypeName(r->Type));
      }
      newCommits.push_back(c);
      stack.insert(stack.end(), r->Parents.begin(), r->Parents.end());
    }
    if (!outside.empty()) {
      auto more = unreached(outside);
      if (!more) return more.error();
      newCommits.insert(newCommits.end(), more->begin(), more->end());
    }
    std::vector<ObjectId> parents;
    for (const auto& c : newCommits) {
      auto l = links(c);
      if (!l) return l.error();
      parents.insert(parents.end(), (*l)->Parents.begin(), (*l)->Parents.end());
    }
    // One batch for all parents, so that the links calls below need not read them one by one.
    load(parents);
    std::vector<std::pair<ObjectId, std::vector<ObjectId>>> trees;
    for (const auto& c : newCommits) {
      auto l = links(c);
      if (!l) return l.error();
      std::vector<ObjectId> bases;
      for (const auto& p : (*l)->Parents) {
        auto pl = links(p);
        // A parent that cannot be used gives no base, which only means that more of the child's
        // tree gets checked.
        if (pl && (*pl)->Type == ObjectType::Commit) bases.push_back((*pl)->Tree);
      }
      trees.emplace_back((*l)->Tree, std::move(bases));
      // Marked ahead of its tree; if checkTrees fails, verified is dropped and the mark with it.
      verified.insert(c);
    }
    if (auto err = checkTrees(std::move(trees), verified)) return err;
    break;
  }
  verified.insert(oid);
  verified_.insert(verified.begin(), verified.end());
  return std::nullopt;
}

// Example: a ref at C and a start commit X share the parent B. C marks B reached, so only X is
// returned. Should X be taken first, B waits as unreached until C is taken and marks it.
Result<std::vector<ObjectId>> ClosureCheck::unreached(const std::vector<ObjectId>& start) {
  // Both sides are walked newest first, as Git limits a walk: the refs' history marks what it passes as reached
  // and hands that on to parents; a start commit's history is walked until every commit left in the queue is
  // reached. A commit taken for unreached that the refs do reach (clocks that disagree) costs a deeper check,
  // never a wrong answer: only the refs' own history is ever marked reached.
  struct State {
    bool reached = false;
    // Set once the commit's parents have been handed on, or when there is nothing to walk from
    // this id.
    bool done = false;
  };
  std::unordered_map<ObjectId, State, repository::ObjectIdHash> state;
  std::priority_queue<std::pair<int64_t, ObjectId>> queue;
  std::vector<ObjectId> pending;
  for (const auto& tip : tips_) {
    state[tip].reached = true;
    pending.push_back(tip);
  }
  for (const auto& s : start) {
    if (state.count(s)) continue;
    state[s];
    pending.push_back(s);
  }
  // Passes the mark down with a stack instead of recursion. A new id goes to pending to be loaded,
  // and a queued one hands the mark on when it is popped. One already done has passed its parents
  // on as unreached, so the mark must be carried through to them here.
  auto markReached = [&](const ObjectId& from) {
    std::vector<ObjectId> stack{from};
    while (!stack.empty()) {
      ObjectId id = stack.back();
      stack.pop_back();
      auto [it, added] = state.try_emplace(id);
      if (it->second.reached) continue;
      it->second.reached = true;
      if (added) {
        pending.push_back(id);
      } else if (it->second.done) {
        if (auto l = links(id); l && (*l)->Type == ObjectType::Commit) {
          stack.insert(stack.end(), (*l)->Parents.begin(), (*l)->Parents.end());
        }
      }
    }
  };
  std::vector<ObjectId> unreachedCommits;
  while (true) {
    load(pending);
    auto batch = std::move(pending);
    pending.clear();
    for (const auto& id : batch) {
      auto l = links(id);
      if (!l) {
        if (!state[id].reached) return std::unexpected(l.error());
        state[id].done = true;  // a ref that names what the store lacks reaches nothing
        continue;
      }
      if ((*l)->Type == ObjectType::Tag) {
        // A ref may name an annotated tag, so the mark moves on to what the tag names.
        if (state[id].reached) markReached((*l)->Target);
        state[id].done = true;
        continue;
      }
      if ((*l)->Type != ObjectType::Commit) {
        if (!state[id].reached) {
          return std::unexpected(Errorf("object {} is {}, not commit", id, repository::TypeName((*l)->Type)));
        }
        state[id].done = true;
        continue;
      }
      // Pairs compare by committer time first, which puts the newest commit on top.
      queue.emplace((*l)->When, id);
    }
    // Tags peeled just now queued their targets.
    if (!pending.empty()) continue;
    // The walk can stop once no unreached id is waiting, however much of the refs' history is
    // left.
    bool open = false;
    for (const auto& [id, s] : state) {
      if (!s.reached && !s.done) {
        open = true;
        break;
      }
    }
    if (!open || queue.empty()) break;
    for (size_t n = 0; n < kWalkBatch && !queue.empty(); ++n) {
      ObjectId id = queue.top().second;
      queue.pop();
      auto& s = state[id];
      if (s.done) continue;
      s.done = true;
      auto l = links(id);
      if (s.reached) {
        for (const auto& p : (*l)->Parents) markReached(p);
        continue;
      }
      for (const auto& p : (*l)->Parents) {
        // A parent already in state keeps its mark and is not queued twice.
        if (state.try_emplace(p).second) pending.push_back(p);
      }
    }
  }
  // Collected only at the end, because a commit can still be marked reached after it is done.
  for (const auto& [id, s] : state) {
    if (s.reached || !s.done) continue;
    unreachedCommits.push_back(id);
  }
  return unreachedCommits;
}

// Goes down one depth per round, with one batch of tree reads and one of blob lookups. The bases
// come from parent commits, which the refs reach or which are checked themselves, so what they
// hold needs no second look here.
std::optional<Error> ClosureCheck::checkTrees(std::vector<std::pair<ObjectId, std::vector<ObjectId>>> level,
                                              IdSet& verified) {
  while (!level.empty()) {
    std::vector<ObjectId> ids;
    for (const auto& [tree, bases] : level) {
      ids.push_back(tree);
      ids.insert(ids.end(), bases.begin(), bases.end());
    }
    load(ids);
    std::vector<std::pair<ObjectId, std::vector<ObjectId>>> next;
    std::vector<ObjectId> blobs;
    for (const auto& [tree, bases] : level) {
      if (verified_.count(tree) || verified.count(tree)) continue;
      if (std::find(bases.begin(), bases.end(), tree) != bases.end()) continue;
      auto l = links(tree);
      if (!l) return l.error();
      if ((*l)->Type != ObjectType::Tree) {
        return Errorf("object {} is {}, not tree", tree, repository::TypeName((*l)->Type));
      }
      verified.insert(tree);
      // What the replaced trees hold is complete: their ids, and their subtrees by name to compare against.
      IdSet kept;
      // Example: the new tree has a=1 and src=S2, the base a=1 and src=S1. Id 1 is in kept and
      // skipped; S2 goes to the next level with S1 as its base.
      std::unordered_map<std::string, std::vector<ObjectId>> baseTrees;
      for (const auto& b : bases) {
        auto bl = links(b);
        if (!bl || (*bl)->Type != ObjectType::Tree) continue;
        for (const auto& e : (*bl)->Entries) {
          kept.insert(e.OID);
          if (e.Tree) baseTrees[e.Name].push_back(e.OID);
        }
      }
      for (const auto& e : (*l)->Entries) {
        if (kept.count(e.OID) || verified_.count(e.OID) || verified.count(e.OID)) continue;
        if (e.Tree) {
          auto b = baseTrees.find(e.Name);
          next.emplace_back(e.OID, b == baseTrees.end() ? std::vector<ObjectId>{} : b->second);
        } else if (!received_.Find(e.OID)) {
          // Received blobs are at hand; the others are asked for together once the level is
          // through.
          blobs.push_back(e.OID);
        }
      }
    }
    if (auto err = present(blobs)) return err;
    verified.insert(blobs.begin(), blobs.end());
    level = std::move(next);
  }
  return std::nullopt;
}

}  // namespace morrowfen::transport
