// The repository reader: objects of a repository kept in the object store, loose or packed (pack index version 2,
// both delta kinds), verified against their ids, parsed commits, and the reachability walk of upload-pack.
// Safe for concurrent use; the caches are bounded and guarded by one reader-writer lock.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morrowfen/repository/object.h"
#include "morrowfen/store/store.h"

namespace morrowfen::repository {

using skarnolith::platform::Context;

struct Options {
  bool VerifyObjects = true;
  size_t MaxObjectSize = kDefaultMaxObjectSize;
  // Bytes of decoded commits, trees and tags kept by id, and of decoded pack entries kept as delta bases.
  size_t ObjectCacheBytes = size_t{64} << 20;
  size_t PackCacheBytes = size_t{64} << 20;
  // A pack whose entries all start below this is read whole once and kept (up to PackKeepBytes over all packs);
  // other packs are read one entry at a time with ranged reads.
  size_t PackWholeBytes = size_t{32} << 20;
  size_t PackKeepBytes = size_t{128} << 20;
  // Longest delta chain followed before giving up.
  size_t MaxDeltaDepth = 10000;
};
using Option = std::function<void(Options&)>;

Option WithVerifyObjects(bool verify);
Option WithMaxObjectSize(size_t bytes);

class Repository {
 public:
  // objects may be null (every lookup then fails with "repository object reader is nil"); refs may be null.
  static std::shared_ptr<Repository> Open(std::shared_ptr<store::Reader> objects,
                                          std::shared_ptr<store::RefStore> refs,
                                          std::initializer_list<Option> options = {});
  ~Repository();
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  // The object with that id, from a pack or loose (a pack copy that fails to decode or verify gives way to a loose
  // copy). A missing object fails with store::ErrNotFound.
  Result<repository::Object> Object(const Context& ctx, std::string_view id);
  // The commit, peeling tags; "%s is not a commit" for other objects.
  Result<repository::Commit> Commit(const Context& ctx, std::string_view id);
  // Every object reachable from wants and not from haves, ids in ascending order. A had id the repository lacks
  // is ignored; a wanted one fails with store::ErrNotFound. Blobs are named, not read; gitlinks are not followed.
  Result<std::vector<OID>> ReachableObjects(const Context& ctx, const std::vector<std::string>& wants,
                                            const std::vector<std::string>& haves);

  const std::shared_ptr<store::RefStore>& refs() const { return refs_; }
  const Options& options() const { return opts_; }

  struct Impl;

 private:
  Repository() = default;
  // Internal steps; the decoded object travels type-erased so that this header stays free of cache types.
  Result<std::shared_ptr<const void>> Get(const Context& ctx, const std::string& oid);
  Result<std::shared_ptr<const void>> DecodePacked(const Context& ctx, size_t pack, uint64_t offset);
  Status LoadPacks(const Context& ctx);
  // The pack and offset of a raw 20-byte id, first pack first.
  std::optional<std::pair<size_t, uint64_t>> FindPacked(std::string_view raw);
  Status PreparePack(const Context& ctx, size_t pack);
  // The bytes of the entry at offset, and what keeps them alive.
  Result<std::pair<std::shared_ptr<const std::string>, std::string_view>> ReadPackEntryBytes(const Context& ctx,
                                                                                              size_t pack,
                                                                                              uint64_t offset);
  struct IdSet;
  Status Collect(const Context& ctx, std::string_view start, IdSet& set);

  Options opts_;
  std::shared_ptr<store::Reader> objects_;
  std::shared_ptr<store::RefStore> refs_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morrowfen::repository
