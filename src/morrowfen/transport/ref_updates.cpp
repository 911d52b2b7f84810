/*
 * Carries out a push's ref commands in two passes over one map of the refs. Run first validates
 * each command against that map, the received objects and the repository; then, if a command is
 * left to apply, it calls beforeWrite and moves the refs one by one through apply. The Failures
 * list steers this as well as reporting it: it runs parallel to the commands, and an empty string
 * means "not refused so far", which each later step reads. Validation leaves the map alone, while
 * apply updates it after each move, so later commands are checked against the outcome of earlier
 * ones.
 */
#include "morrowfen/transport/ref_updates.h"

#include <algorithm>
#include <unordered_set>

#include "morrowfen/store/packed_refs.h"
#include "morrowfen/store/parallel.h"
#include "morrowfen/transport/advertise.h"
#include "morrowfen/transport/refname.h"

namespace morrowfen::transport {

using repository::ObjectId;
using skarnolith::platform::Errorf;

namespace {

// The prefix is 11 characters long, so the size test refuses a bare "refs/heads/"; "refs/heads/a",
// with 12, passes.
bool isBranch(const std::string& ref) { return ref.size() > 11 && ref.starts_with("refs/heads/"); }

class Apply {
 public:
  Apply(const Context& ctx, repository::Repository& repo, store::ReceiveStore& store,
        const ReceivedObjects& received)
      : ctx_(ctx), repo_(repo), store_(store), received_(received) {}

  // Filled by Run through fail and moved out by ApplyRefCommands afterwards.
  RefUpdateResults results;

  // Run expects a fresh object: Overall is not reset here, so a second run would keep the first
  // one's error.
  void Run(const std::vector<ReceiveCommand>& cmds, bool atomic, const store::RefMap* known,
           const std::function<Status()>& beforeWrite) {
    // Sized before anything can fail, because fail and the loops below index it by command number.
    results.Failures.assign(cmds.size(), "");
    if (known) {
      refs_ = *known;
      // With HEAD gone from the map, an update or deletion that names it finds no entry and is
      // refused in validate.
      refs_.erase("HEAD");
    } else {
      auto refs = store_.ListRefs(ctx_);
      if (!refs) {
        // Without the refs no command can be judged, so each one carries the listing error;
        // Overall is set even when there are no commands.
        for (auto& f : results.Failures) f = refs.error().message();
        results.Overall = refs.error();
        return;
      }
      refs_ = std::move(*refs);
    }
    head_ = HeadBranch(refs_);
    ClosureCheck closure(ctx_, repo_, received_, refs_);
    bool any = false;
    // Every command is validated, even after a refusal, so that the client learns the reason for
    // each ref and not just the first.
    for (size_t i = 0; i < cmds.size(); ++i) {
      if (auto err = validate(cmds[i], closure)) {
        fail(i, *err);
        any = true;
      }
    }
    if (atomic && any) {
      // Commands refused by validation keep their own reason. Overall needs no update, since fail
      // has already stored the first of those errors.
      for (auto& f : results.Failures)
        if (f.empty()) f = "atomic push failed";
      return;
    }
    // The search for an empty entry asks whether a command survived validation; if none did,
    // beforeWrite does not run.
    if (std::find(results.Failures.begin(), results.Failures.end(), "") != results.Failures.end() && beforeWrite) {
      if (auto st = beforeWrite(); !st) {
        for (size_t i = 0; i < cmds.size(); ++i)
          if (results.Failures[i].empty()) fail(i, st.error());
        return;
      }
    }
    for (size_t i = 0; i < cmds.size(); ++i) {
      if (!results.Failures[i].empty()) continue;
      if (auto err = apply(cmds[i])) fail(i, *err);
    }
  }

 private:
  // Overall keeps the first error itself, so its identity can still be tested with Is; the
  // per-command entry keeps only the text.
  void fail(size_t i, const Error& e) {
    results.Failures[i] = e.message();
    if (!results.Overall) results.Overall = e;
  }

  std::optional<Error> apply(const ReceiveCommand& c) {
    if (c.Create) {
      // Checked here and not in validate, because refs_ now reflects the commands applied before
      // this one: deleting refs/heads/a and then creating refs/heads/a/b in the same push
      // succeeds, while the reverse order is refused.
      if (auto clash = RefNameClash(refs_, c.Ref)) return Errorf("ref conflicts with existing ref {}", *clash);
    }
    if (auto st = store_.CompareAndSwapRef(ctx_, c.Ref, c.Old, c.New); !st) {
      // A conflict means the ref no longer held c.Old, so the client gets the advice to fetch
      // again; other store errors pass through unchanged.
      if (st.error().Is(store::ErrConflict)) return Error(kAnotherPushFirst);
      return st.error();
    }
    if (c.Create) {
      // Two pushes creating "a" and "a/b" at once each find the other's name free and write different keys, so
      // the check before the write cannot see the clash. After the write it can: whoever then finds a clashing
      // name takes its own ref back. One of the two always sees the other, so they never both stay.
      auto clash = clashAfterWrite(c.Ref);
      if (!clash) return clash.error();
      if (*clash) {
        Error err = Errorf("failed to update ref: another push created {} at the same time; fetch and try again",
                           **clash);
        // The swap expects c.New, so the ref is taken back only while it still holds what this
        // command wrote; a value written by someone else since then stays.
        if (auto st = store_.CompareAndSwapRef(ctx_, c.Ref, c.New, ""); !st) {
          return err.Wrap(fmt::format("{} could not be taken back ({})", c.Ref, st.error().message()));
        }
        return err;
      }
    }
    // Keeps the map in step with the store for the clash check of later creations.
    if (c.New.empty()) {
      refs_.erase(c.Ref);
    } else {
      refs_[c.Ref] = c.New;
    }
    return std::nullopt;
  }

  // A ref of another name that clashes with ref, as the store holds them now (loose files and packed-refs).
  Result<std::optional<std::string>> clashAfterWrite(const std::string& ref) {
    // The search starts at 5, just past "refs/": for "refs/heads/a/b" it finds the slash at 10,
    // and the first 11 characters are kept. validate has limited creations to these two
    // directories.
    std::string dir = ref.substr(0, ref.find('/', 5) + 1);  // "refs/heads/" or "refs/tags/"
    auto names = store_.List(ctx_, dir);
    if (!names) return std::unexpected(names.error());
    store::RefMap now;
    // RefNameClash looks only at names, so the ids stay empty. The list may contain ref itself,
    // which does no harm because an equal name is not a clash.
    for (auto& n : *names) now.emplace(std::move(n), "");
    auto packed = store_.Read(ctx_, "packed-refs");
    // A repository without packed-refs is normal and adds no names; another read error must
    // surface, or a clash could go unnoticed.
    if (!packed && !packed.error().Is(store::ErrNotFound)) return std::unexpected(packed.error());
    if (packed) {
      for (auto& [name, id] : store::ParsePackedRefs(*packed)) now.emplace(std::move(name), "");
    }
    return RefNameClash(now, ref);
  }

  // Returns nothing when the command may go ahead. The checks on names and old values come first,
  // as they need no object reads; closure is shared by all commands of the push.
  std::optional<Error> validate(const ReceiveCommand& c, ClosureCheck& closure) {
    auto cur = refs_.find(c.Ref);
    if (c.Create) {
      // The client saw no such ref when the push began.
      if (cur != refs_.end()) return Error(kAnotherPushFirst);
      if (!c.Ref.starts_with("refs/heads/") && !c.Ref.starts_with("refs/tags/")) {
        return Error("ref is outside refs/heads/ and refs/tags/");
      }
      if (!ValidRefName(c.Ref)) return Error("invalid ref name");
      if (c.Ref == "refs/heads/HEAD") return Error("invalid ref name: a branch cannot be called HEAD");
      if (c.Ref.size() > store_.MaxRefNameBytes()) {
        return Errorf("ref name too long: {} bytes where this repository allows {}", c.Ref.size(),
                      store_.MaxRefNameBytes());
      }
    } else if (c.Delete) {
      if (cur == refs_.end() || cur->second != c.Old) return Error(kAnotherPushFirst);
      // head_ was taken from the refs before any command ran, so it names the same branch for the
      // whole push.
      if (head_ && *head_ == c.Ref) return Error("deletion of the current branch prohibited");
      return std::nullopt;
    } else if (c.Old.empty() && c.New.empty()) {
      // With neither flag set and both ids empty there is no object to check.
      return std::nullopt;
    } else if (cur == refs_.end() || cur->second != c.Old) {
      return Error(kAnotherPushFirst);
    }
    auto newID = ObjectId::Parse(c.New);
    if (!newID) return newID.error();
    if (auto err = closure.Check(*newID)) return err;
    // Only branches must hold commits and move forward; a tag may name any type of object and be
    // moved to any other.
    if (!isBranch(c.Ref)) return std::nullopt;
    auto type = typeOf(*newID);
    if (!type) return type.error();
    if (*type != ObjectType::Commit) {
      return Errorf("trying to write non-commit object {} to branch {}", c.New, c.Ref);
    }
    if (c.Create) return std::nullopt;
    auto oldID = ObjectId::Parse(c.Old);
    if (!oldID) return oldID.error();
    auto ff = isAncestor(*oldID, *newID);
    if (!ff) return ff.error();
    if (!*ff) return Error("non-fast-forward update");
    return std::nullopt;
  }

  Result<ObjectType> typeOf(const ObjectId& oid) {
    // Received objects come first, because validation runs before beforeWrite and they may not be
    // in the store yet.
    if (const auto* r = received_.Find(oid)) return r->Type;
    auto o = repo_.Object(ctx_, oid);
    if (!o) {
      if (o.error().Is(store::ErrNotFound)) return std::unexpected(Errorf("missing object {}", oid));
      return std::unexpected(o.error());
    }
    return o->Type;
  }

  // Breadth first from newID, each generation's stored commits read together.
  Result<bool> isAncestor(const ObjectId& oldID, const ObjectId& newID) {
    std::vector<ObjectId> level{newID};
    // Marks ids when they are queued, so a commit reached through both sides of a merge is read
    // once.
    IdSet visited{newID};
    while (!level.empty()) {
      std::vector<ObjectId> next, stored;
      auto enqueue = [&](const ObjectId& p) {
        if (visited.insert(p).second) next.push_back(p);
      };
      for (const auto& id : level) {
        // Tested before the commit is read. With history A, B, C and a push of C over A, the
        // levels are {C}, {B}, {A} and the third one matches; equal ids match at once.
        if (id == oldID) return true;
        const auto* r = received_.Find(id);
        if (!r) {
          stored.push_back(id);
          continue;
        }
        if (r->Type != ObjectType::Commit) {
          return std::unexpected(Errorf("object {} is {}, not commit", id, repository::TypeName(r->Type)));
        }
        for (const auto& p : r->Parents) enqueue(p);
      }
      // Each task writes only its own slot, so no lock is needed; enqueue changes visited and
      // next, and therefore runs after the parallel part has ended.
      std::vector<std::vector<ObjectId>> parents(stored.size());
      auto st = store::ParallelFor(stored.size(), store::kStoreParallelism, [&](size_t k) -> Status {
        auto c = repo_.Commit(ctx_, stored[k]);
        if (!c) {
          if (c.error().Is(store::ErrNotFound)) return std::unexpected(Errorf("missing object {}", stored[k]));
          return std::unexpected(c.error());
        }
        parents[k] = std::move(c->Parents);
        return {};
      });
      if (!st) return std::unexpected(st.error());
      for (const auto& ps : parents)
        for (const auto& p : ps) enqueue(p);
      level.swap(next);
    }
    // Reached only once the whole history of newID has been walked, so a refused update costs the
    // most reads.
    return false;
  }

  // The four references are borrowed and must outlive this object.
  const Context& ctx_;
  repository::Repository& repo_;
  store::ReceiveStore& store_;
  const ReceivedObjects& received_;
  store::RefMap refs_;
  std::optional<std::string> head_;
};

}  // namespace

RefUpdateResults ApplyRefCommands(const Context& ctx, repository::Repository& repo, store::ReceiveStore& store,
                                  const ReceivedObjects& received, const std::vector<ReceiveCommand>& commands,
                                  bool atomic, const store::RefMap* refs, const std::function<Status()>& beforeWrite) {
  Apply apply(ctx, repo, store, received);
  apply.Run(commands, atomic, refs, beforeWrite);
  // A member is not moved implicitly on return, hence the explicit move.
  return std::move(apply.results);
}

}  // namespace morrowfen::transport
