// The repository reader: objects of a repository kept in the object store, loose or packed (pack index version 2,
// both delta kinds), verified against their ids, parsed commits, and the reachability walk of upload-pack.
// Safe for concurrent use; the caches are bounded and guarded by one reader-writer lock.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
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
  // Pack bytes fetched per ranged read, and how many such windows stay cached.
  size_t PackWindowBytes = size_t{1} << 20;
  size_t PackWindows = 16;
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

  // The object with that id: loose first, then the packs. A missing object fails with store::ErrNotFound.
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
  Options opts_;
  std::shared_ptr<store::Reader> objects_;
  std::shared_ptr<store::RefStore> refs_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morrowfen::repository
