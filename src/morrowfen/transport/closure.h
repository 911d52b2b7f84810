// What a push's pack brought, and the check that a new ref value leaves nothing out: every object reachable from
// it must be received or stored, down to the history the refs already reach (internal to receive-pack).
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "morrowfen/repository/repository.h"
#include "morrowfen/store/store.h"
#include "morrowfen/transport/pack.h"

namespace morrowfen::transport {

using skarnolith::platform::Context;
using IdSet = std::unordered_set<repository::ObjectId, repository::ObjectIdHash>;

// One object as the checks see it: its type and what it refers to (gitlinks left out: they name commits of
// other repositories).
struct ObjectLinks {
  struct Entry {
    std::string Name;
    repository::ObjectId OID;
    bool Tree = false;
  };
  ObjectType Type = ObjectType::Blob;
  repository::ObjectId Tree;                  // commit
  std::vector<repository::ObjectId> Parents;  // commit
  int64_t When = 0;                           // commit: committer time
  std::vector<Entry> Entries;                 // tree
  repository::ObjectId Target;                // tag
};

// Parses an object's links; a commit without a tree, a damaged tree or a tag without a target fail.
Result<ObjectLinks> LinksOf(ObjectType type, const repository::ObjectId& oid, std::string_view data);

// The objects of a push's pack. Record is safe to call from several threads; the rest reads after the pack.
class ReceivedObjects {
 public:
  Status Record(const PackedObject& o);
  const ObjectLinks* Find(const repository::ObjectId& oid) const;

 private:
  std::mutex mu_;
  std::unordered_map<repository::ObjectId, ObjectLinks, repository::ObjectIdHash> objects_;
};

// Checks new ref values against the received objects, the store and the current refs. The results of one check
// serve the next (a branch and a tag on one commit are checked once).
class ClosureCheck {
 public:
  ClosureCheck(const Context& ctx, repository::Repository& repo, const ReceivedObjects& received,
               const store::RefMap& refs)
      : ctx_(ctx), repo_(repo), received_(received), refs_(refs) {}

  // Nothing when every object reachable from oid is there; else "missing object <id>" for the first one found
  // missing, or the error that kept an object from being read.
  std::optional<Error> Check(const repository::ObjectId& oid);

 private:
  // The links of each id not yet known (received, or read from the store a batch at a time).
  void load(const std::vector<repository::ObjectId>& ids);
  // Nothing when every id is stored, else the first missing one as "missing object <id>" (or the read error).
  std::optional<Error> present(const std::vector<repository::ObjectId>& ids);
  // After load: the object's links, or the error reading it gave (not-found: "missing object <id>").
  Result<const ObjectLinks*> links(const repository::ObjectId& oid);
  // The commits among start (stored ones) that the refs do not reach; walks both sides newest first.
  Result<std::vector<repository::ObjectId>> unreached(const std::vector<repository::ObjectId>& start);
  // Every tree below the pairs (tree, the trees it replaces) with what the replaced trees do not already hold.
  std::optional<Error> checkTrees(std::vector<std::pair<repository::ObjectId, std::vector<repository::ObjectId>>> level,
                                  IdSet& verified);

  const Context& ctx_;
  repository::Repository& repo_;
  const ReceivedObjects& received_;
  const store::RefMap& refs_;
  std::unordered_map<repository::ObjectId, Result<ObjectLinks>, repository::ObjectIdHash> stored_;
  IdSet verified_;  // complete closures: checked, or reached by the refs
  IdSet tips_;      // the refs' values
};

}  // namespace morrowfen::transport
