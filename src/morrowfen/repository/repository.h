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
#include "morrowfen/repository/pack_entry.h"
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
  // other packs are read through a window of PackWindowBytes that moves with the entries asked for (an entry
  // larger than the window is read alone).
  size_t PackWholeBytes = size_t{32} << 20;
  size_t PackKeepBytes = size_t{128} << 20;
  size_t PackWindowBytes = size_t{8} << 20;
  // Longest delta chain followed before giving up.
  size_t MaxDeltaDepth = 10000;
};
using Option = std::function<void(Options&)>;

// A packed object's entry as stored: header and zlib stream, ready to be copied into another pack.
struct PackedEntry {
  std::shared_ptr<const std::string> Owner;  // keeps Bytes alive
  std::string_view Bytes;                    // the whole entry, header included
  PackEntryHeader Header;
  ObjectId BaseId;      // a delta's base (for an offset delta, the id the index lists at the base's offset)
  uint64_t Pack = 0;    // which stored pack (a number that stays the same for the life of the reader)
  uint64_t Offset = 0;  // the entry's offset in that pack
  // Bytes holds only the start of an entry larger than the read window (its header included); CopyEntry reads
  // the whole entry a window at a time.
  bool Partial = false;
};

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
  // copy). A missing object fails with store::ErrNotFound. A pack removed since the packs were listed (by a
  // repacking) makes the reader list them again.
  Result<repository::Object> Object(const Context& ctx, const ObjectId& id);
  // The commit, peeling tags; "%s is not a commit" for other objects.
  Result<repository::Commit> Commit(const Context& ctx, const ObjectId& id);
  // Whether the object is stored: a pack index answers without a request, a loose object is read.
  Result<bool> Has(const Context& ctx, const ObjectId& id);
  // The stored entry of a packed object (the first pack that lists it); nothing when no pack lists it. The entry
  // is not verified: whoever copies it passes it on as the pack holds it.
  // With partialWhenLarge, an entry larger than the read window is not read whole: the answer holds its start.
  Result<std::optional<PackedEntry>> Entry(const Context& ctx, const ObjectId& id, bool partialWhenLarge = false);
  // Hands the entry's bytes, from its start to its end, to fn a window at a time: a large object is copied without
  // being held whole.
  Status CopyEntry(const Context& ctx, const PackedEntry& entry, const std::function<Status(std::string_view)>& fn);
  // Where a packed object's entry lies (pack number and offset), without reading it; nothing when no pack lists
  // it.
  Result<std::optional<std::pair<uint64_t, uint64_t>>> Locate(const Context& ctx, const ObjectId& id);
  // Lists the packs again (after a repacking, or to see a pack written since).
  Status ReloadPacks(const Context& ctx);
  // Lists the packs and reads their indexes, and with packData also the packs small enough to be kept whole, all
  // at once: what a service will need, read while it does other work. A failure here is met again, and reported,
  // by the lookup that needs what failed.
  Status Warm(const Context& ctx, bool packData);
  // How many packs the repository holds (listing them if not done yet).
  Result<size_t> PackCount(const Context& ctx);

  const std::shared_ptr<store::RefStore>& refs() const { return refs_; }
  const Options& options() const { return opts_; }

  struct Impl;

 private:
  Repository() = default;
  // Internal steps; the decoded object travels type-erased so that this header stays free of cache types.
  struct PackState;
  using PackPtr = std::shared_ptr<PackState>;
  Result<std::shared_ptr<const void>> Get(const Context& ctx, const ObjectId& oid);
  // pack_gone: a pack listed before was not found (or a loose delta base was not).
  Result<std::shared_ptr<const void>> GetOnce(const Context& ctx, const ObjectId& oid, bool& pack_gone);
  Result<std::shared_ptr<const void>> DecodePacked(const Context& ctx, PackPtr pack, uint64_t offset);
  Status LoadPacks(const Context& ctx);
  // Lists the packs (the caller holds the loading lock).
  Status ListPacks(const Context& ctx);
  // The pack and offset of an id, first pack first.
  std::optional<std::pair<PackPtr, uint64_t>> FindPacked(const ObjectId& id);
  Status PreparePack(const Context& ctx, const PackPtr& pack);
  // The bytes of the entry at offset, and what keeps them alive.
  // With partial, an entry that would be read alone (larger than the window, or the pack's last) is not: only its
  // first bytes are read, and *partial is set.
  Result<std::pair<std::shared_ptr<const std::string>, std::string_view>> ReadPackEntryBytes(const Context& ctx,
                                                                                              const PackPtr& pack,
                                                                                              uint64_t offset,
                                                                                              bool* partial = nullptr);

  Options opts_;
  std::shared_ptr<store::Reader> objects_;
  std::shared_ptr<store::RefStore> refs_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morrowfen::repository
