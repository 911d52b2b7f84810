#include "morrowfen/repository/repository.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "morrowfen/repository/fifo_cache.h"
#include "morrowfen/repository/pack_index.h"
#include "morrowfen/store/parallel.h"
#include "platform/zlib.h"

namespace morrowfen::repository {

namespace sp = skarnolith::platform;

namespace {

constexpr size_t kMaxTagPeel = 64;

// A decoded object without its id: what the caches hold.
struct Decoded {
  ObjectType type;
  std::string data;
};
using DecodedPtr = std::shared_ptr<const Decoded>;

// A position in a stored pack: the pack's serial number (never reused) and the entry's offset.
struct Position {
  uint64_t pack;
  uint64_t offset;
  bool operator==(const Position&) const = default;
};
struct PositionHash {
  size_t operator()(const Position& p) const { return std::hash<uint64_t>()(p.offset * 31 + p.pack); }
};

Result<std::string> inflateBounded(std::string_view data, size_t limit, uint64_t hint) {
  auto out = sp::Inflate(data, limit, static_cast<size_t>(std::min<uint64_t>(hint, limit)));
  if (!out) {
    if (out.error().Is(sp::kInflateLimit)) return sp::Fail("packed object exceeds {} bytes", limit);
    return sp::Fail(out.error());
  }
  return std::move(out->Data);
}

std::atomic<uint64_t> nextPackSerial{1};

// Where the last entry of a pack that ends at `end` stops: before the trailing checksum. A pack too short to hold
// one keeps what it has, so that the entry fails to inflate as the damage it is.
uint64_t withoutTrailer(uint64_t entry, uint64_t end) { return end >= entry + 20 ? end - 20 : end; }

// Enough for any entry header: type and size, and an offset delta's distance or a reference delta's base id.
constexpr uint64_t kEntryHeadBytes = 64;

}  // namespace

struct Repository::PackState {
  uint64_t serial = nextPackSerial++;
  std::mutex prepare;  // one reader of the pack's header (and whole bytes) at a time; the others wait for it
  std::shared_ptr<const PackIndex> index;
  // Guarded by the repository's lock.
  bool checked = false;                      // the pack header was read and found good
  std::shared_ptr<const std::string> whole;  // the whole pack, when it is kept
  std::shared_ptr<const std::string> window; // else the bytes read last, from window_at
  uint64_t window_at = 0;
};

struct Repository::Impl {
  std::shared_mutex mu;
  std::mutex loading;  // one listing of the packs at a time: parallel first lookups wait for it
  FifoCache<ObjectId, Decoded, ObjectIdHash> objects;    // commits, trees and tags by id
  FifoCache<Position, Decoded, PositionHash> positions;  // decoded pack entries (delta bases)
  bool packs_loaded = false;
  std::vector<PackPtr> packs;
  size_t kept_bytes = 0;
};

Option WithVerifyObjects(bool verify) {
  return [verify](Options& o) { o.VerifyObjects = verify; };
}
Option WithMaxObjectSize(size_t bytes) {
  return [bytes](Options& o) { o.MaxObjectSize = bytes; };
}

std::shared_ptr<Repository> Repository::Open(std::shared_ptr<store::Reader> objects,
                                             std::shared_ptr<store::RefStore> refs,
                                             std::initializer_list<Option> options) {
  std::shared_ptr<Repository> r(new Repository());
  for (const auto& opt : options) opt(r->opts_);
  if (r->opts_.MaxObjectSize == 0) r->opts_.MaxObjectSize = kDefaultMaxObjectSize;
  r->objects_ = std::move(objects);
  r->refs_ = std::move(refs);
  r->impl_ = std::make_unique<Impl>();
  r->impl_->objects.SetCapacity(r->opts_.ObjectCacheBytes);
  r->impl_->positions.SetCapacity(r->opts_.PackCacheBytes);
  return r;
}

Repository::~Repository() = default;

// ---------------------------------------------------------------------------------------------- the pack list

Status Repository::LoadPacks(const Context& ctx) {
  {
    std::shared_lock lock(impl_->mu);
    if (impl_->packs_loaded) return sp::kOk;
  }
  std::lock_guard loading(impl_->loading);
  {
    std::shared_lock lock(impl_->mu);
    if (impl_->packs_loaded) return sp::kOk;
  }
  return ListPacks(ctx);
}

Status Repository::ReloadPacks(const Context& ctx) {
  std::lock_guard loading(impl_->loading);
  return ListPacks(ctx);
}

Status Repository::ListPacks(const Context& ctx) {
  if (!objects_) return sp::Fail("repository object reader is nil");
  auto names = objects_->List(ctx, "objects/pack");
  if (!names) return sp::Fail(names.error());
  std::vector<PackPtr> packs;
  {
    // Packs already known keep their state (and what is kept of them).
    std::shared_lock lock(impl_->mu);
    for (const auto& name : *names) {
      if (!name.ends_with(".idx")) continue;
      std::string pack_path = name.substr(0, name.size() - 4) + ".pack";
      auto known = std::find_if(impl_->packs.begin(), impl_->packs.end(),
                                [&](const PackPtr& p) { return p->index->PackPath == pack_path; });
      packs.push_back(known != impl_->packs.end() ? *known : nullptr);
    }
  }
  // The new indexes are read together: a repository of many packs costs one round, not one per pack.
  std::vector<std::string> idx_names;
  for (const auto& name : *names)
    if (name.ends_with(".idx")) idx_names.push_back(name);
  auto read = store::ParallelFor(idx_names.size(), store::kStoreParallelism, [&](size_t k) -> Status {
    auto& slot = packs[k];
    if (slot) return sp::kOk;
    const std::string& name = idx_names[k];
    auto data = objects_->Read(ctx, name);
    // Removed between the listing and the read: a repacking replaced it.
    if (!data && data.error().Is(store::ErrNotFound)) return sp::kOk;
    if (!data) return sp::Fail(data.error());
    auto idx = ParsePackIndex(*data);
    if (!idx) return sp::Fail(idx.error().Wrap(fmt::format("parse {}", name)));
    idx->PackPath = name.substr(0, name.size() - 4) + ".pack";
    slot = std::make_shared<PackState>();
    slot->index = std::make_shared<const PackIndex>(std::move(*idx));
    return sp::kOk;
  });
  if (!read) return read;
  std::erase(packs, nullptr);
  std::unique_lock lock(impl_->mu);
  impl_->kept_bytes = 0;
  for (const auto& p : packs) impl_->kept_bytes += p->whole ? p->whole->size() : 0;
  impl_->packs = std::move(packs);
  impl_->packs_loaded = true;
  return sp::kOk;
}

Status Repository::Warm(const Context& ctx, bool packData) {
  if (auto st = LoadPacks(ctx); !st) return st;
  if (!packData) return sp::kOk;
  std::vector<PackPtr> packs;
  {
    std::shared_lock lock(impl_->mu);
    packs = impl_->packs;
  }
  return store::ParallelFor(packs.size(), store::kStoreParallelism,
                            [&](size_t i) { return PreparePack(ctx, packs[i]); });
}

Result<size_t> Repository::PackCount(const Context& ctx) {
  if (auto st = LoadPacks(ctx); !st) return sp::Fail(st.error());
  std::shared_lock lock(impl_->mu);
  return impl_->packs.size();
}

// Reads the header of a pack the first time it is used, and the whole pack when it is small enough to keep.
Status Repository::PreparePack(const Context& ctx, const PackPtr& pack) {
  {
    std::shared_lock lock(impl_->mu);
    if (pack->checked) return sp::kOk;
  }
  std::lock_guard preparing(pack->prepare);
  {
    std::shared_lock lock(impl_->mu);
    if (pack->checked) return sp::kOk;
  }
  const auto& index = pack->index;
  const uint64_t last = index->SortedOffsets.empty() ? 0 : index->SortedOffsets.back();
  std::shared_ptr<const std::string> whole;
  std::string header;
  bool keep = false;
  {
    // The bytes are set aside before the read, so that packs prepared at the same time stay within the bound.
    std::unique_lock lock(impl_->mu);
    keep = last < opts_.PackWholeBytes && impl_->kept_bytes + last < opts_.PackKeepBytes;
    if (keep) impl_->kept_bytes += last;
  }
  auto unreserve = [&] {
    if (keep) impl_->kept_bytes -= std::min<size_t>(impl_->kept_bytes, last);
  };
  if (keep) {
    // Read at most the bound: a pack whose last entry is large is read through the window after all.
    auto data = objects_->ReadRange(ctx, index->PackPath, 0, opts_.PackWholeBytes + 1);
    if (!data) {
      std::unique_lock lock(impl_->mu);
      unreserve();
      return sp::Fail(data.error());
    }
    header = data->substr(0, 12);
    if (data->size() <= opts_.PackWholeBytes) whole = std::make_shared<const std::string>(std::move(*data));
  } else {
    auto data = objects_->ReadRange(ctx, index->PackPath, 0, 12);
    if (!data) return sp::Fail(data.error());
    header = std::move(*data);
  }
  std::unique_lock lock(impl_->mu);
  unreserve();
  if (header.size() < 12 || !header.starts_with("PACK")) return sp::Fail("invalid pack file or object offset");
  if (!pack->checked) {
    pack->checked = true;
    if (whole) {
      impl_->kept_bytes += whole->size();
      pack->whole = std::move(whole);
    }
  }
  return sp::kOk;
}

Result<std::pair<std::shared_ptr<const std::string>, std::string_view>> Repository::ReadPackEntryBytes(
    const Context& ctx, const PackPtr& pack, uint64_t offset, bool* partial) {
  if (auto st = PreparePack(ctx, pack); !st) return sp::Fail(st.error());
  const auto& index = pack->index;
  std::shared_ptr<const std::string> whole, window;
  uint64_t window_at = 0;
  {
    std::shared_lock lock(impl_->mu);
    whole = pack->whole;
    window = pack->window;
    window_at = pack->window_at;
  }
  const uint64_t end = index->EntryEnd(offset);
  // The last entry ends where the pack's trailing checksum begins.
  if (whole) {
    if (offset >= whole->size()) return std::make_pair(whole, std::string_view());
    const uint64_t stop = end == 0 ? withoutTrailer(offset, whole->size()) : std::min<uint64_t>(end, whole->size());
    return std::make_pair(whole, std::string_view(*whole).substr(offset, stop - offset));
  }
  // The last entry runs to the pack's end: the window holds it when the window reached that end.
  if (window && offset >= window_at) {
    const uint64_t have_end = window_at + window->size();
    const bool reached_end = window->size() < opts_.PackWindowBytes;
    if ((end != 0 && end <= have_end) || (end == 0 && reached_end && have_end >= offset + 20)) {
      const uint64_t stop = end == 0 ? have_end - 20 : end;
      return std::make_pair(window, std::string_view(*window).substr(offset - window_at, stop - offset));
    }
  }
  const uint64_t length = end == 0 ? 0 : end - offset;
  // An entry larger than the window, and the last entry, are read alone; others move the window.
  const bool alone = length == 0 || length > opts_.PackWindowBytes;
  if (alone && partial) {
    // The header and a little more: whoever copies the entry reads the rest a window at a time.
    auto head = objects_->ReadRange(ctx, index->PackPath, offset, kEntryHeadBytes);
    if (!head) return sp::Fail(head.error());
    *partial = true;
    auto owner = std::make_shared<const std::string>(std::move(*head));
    return std::make_pair(owner, std::string_view(*owner));
  }
  auto bytes = objects_->ReadRange(ctx, index->PackPath, offset, alone ? length : opts_.PackWindowBytes);
  if (!bytes) return sp::Fail(bytes.error());
  auto owner = std::make_shared<const std::string>(std::move(*bytes));
  if (!alone) {
    std::unique_lock lock(impl_->mu);
    pack->window = owner;
    pack->window_at = offset;
  }
  const uint64_t stop = length == 0 ? withoutTrailer(0, owner->size()) : std::min<uint64_t>(owner->size(), length);
  return std::make_pair(owner, std::string_view(*owner).substr(0, stop));
}

std::optional<std::pair<Repository::PackPtr, uint64_t>> Repository::FindPacked(const ObjectId& id) {
  std::shared_lock lock(impl_->mu);
  for (const auto& p : impl_->packs) {
    if (auto o = p->index->Find(id)) return std::make_pair(p, *o);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------- decoding

Result<std::shared_ptr<const void>> Repository::DecodePacked(const Context& ctx, PackPtr pack, uint64_t offset) {
  struct Link {
    Position at;
    std::string delta;
  };
  std::vector<Link> chain;
  // Offset deltas always point backwards, so only a reference delta can close a loop.
  DecodedPtr base;
  Position at{pack->serial, offset};
  std::vector<Position> ref_targets{at};
  for (;;) {
    {
      std::shared_lock lock(impl_->mu);
      base = impl_->positions.Get(at);
    }
    if (base) break;
    if (auto st = ctx.Check(); !st) return sp::Fail(st.error());

    auto bytes = ReadPackEntryBytes(ctx, pack, at.offset);
    if (!bytes) return sp::Fail(bytes.error());
    if (bytes->second.empty()) return sp::Fail("invalid pack file or object offset");
    auto h = ParsePackEntryHeader(bytes->second, at.offset);
    if (!h) return sp::Fail(h.error());
    std::string_view rest = bytes->second.substr(h->DataAt);

    if (!h->IsDelta()) {
      auto data = inflateBounded(rest, opts_.MaxObjectSize, h->Size);
      if (!data) return sp::Fail(data.error());
      base = std::make_shared<const Decoded>(Decoded{static_cast<ObjectType>(h->Kind), std::move(*data)});
      std::unique_lock lock(impl_->mu);
      impl_->positions.Put(at, base, base->data.size());
      break;
    }
    auto delta = inflateBounded(rest, opts_.MaxObjectSize, h->Size);
    if (!delta) return sp::Fail(delta.error());
    chain.push_back({at, std::move(*delta)});
    if (chain.size() > opts_.MaxDeltaDepth) return sp::Fail("delta chain exceeds {} entries", opts_.MaxDeltaDepth);
    if (h->Kind == kOfsDelta) {
      at.offset = h->BaseOffset;
      continue;
    }
    if (auto next = FindPacked(h->BaseId)) {
      pack = next->first;
      at = Position{pack->serial, next->second};
      if (std::find(ref_targets.begin(), ref_targets.end(), at) != ref_targets.end()) {
        return sp::Fail("delta chain loops at pack offset {}", at.offset);
      }
      ref_targets.push_back(at);
      continue;
    }
    // A base outside every pack is a loose object.
    auto loose = Get(ctx, h->BaseId);
    if (!loose) return sp::Fail(loose.error());
    base = std::static_pointer_cast<const Decoded>(*loose);
    break;
  }
  // The chain applied from its base up; every step is kept as a possible base of later lookups.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto data = ApplyDelta(base->data, it->delta, opts_.MaxObjectSize);
    if (!data) return sp::Fail(data.error());
    base = std::make_shared<const Decoded>(Decoded{base->type, std::move(*data)});
    std::unique_lock lock(impl_->mu);
    impl_->positions.Put(it->at, base, base->data.size());
  }
  return std::static_pointer_cast<const void>(base);
}

// ---------------------------------------------------------------------------------------------- lookups

Result<std::shared_ptr<const void>> Repository::Get(const Context& ctx, const ObjectId& oid) {
  bool pack_gone = false;
  auto got = GetOnce(ctx, oid, pack_gone);
  // A pack that went away was replaced by a repacking: the object is in the pack that replaced it.
  if (!got && pack_gone) {
    if (auto st = ReloadPacks(ctx); !st) return sp::Fail(st.error());
    return GetOnce(ctx, oid, pack_gone);
  }
  return got;
}

Result<std::shared_ptr<const void>> Repository::GetOnce(const Context& ctx, const ObjectId& oid, bool& pack_gone) {
  pack_gone = false;
  {
    std::shared_lock lock(impl_->mu);
    if (auto hit = impl_->objects.Get(oid)) return std::static_pointer_cast<const void>(hit);
  }
  if (!objects_) return sp::Fail("repository object reader is nil");
  // Packs first: they are listed once, while every loose probe is a request. A pack copy that cannot be decoded
  // or does not match its id gives way to a loose copy, so a copy in either place serves.
  DecodedPtr obj;
  std::optional<Error> pack_error;
  if (auto st = LoadPacks(ctx); !st) {
    pack_error = st.error();
  } else if (auto at = FindPacked(oid)) {
    auto decoded = DecodePacked(ctx, at->first, at->second);
    if (!decoded) {
      pack_error = decoded.error();
      pack_gone = decoded.error().Is(store::ErrNotFound);
    } else {
      obj = std::static_pointer_cast<const Decoded>(*decoded);
      if (opts_.VerifyObjects && HashObject(obj->type, obj->data) != oid) {
        pack_error = sp::Errorf("object {} hash mismatch", oid);
        obj = nullptr;
      }
    }
  }
  if (!obj) {
    // No zlib stream of an object within the limit is longer than this: a larger file is not read whole.
    const uint64_t file_limit = opts_.MaxObjectSize + opts_.MaxObjectSize / 512 + 1024;
    auto file = objects_->ReadRange(ctx, LooseObjectPath(oid), 0, file_limit + 1);
    if (!file) {
      if (file.error().Is(store::ErrNotFound)) return sp::Fail(pack_error ? *pack_error : store::NotFoundError());
      return sp::Fail(file.error());
    }
    if (file->size() > file_limit) return sp::Fail("loose object exceeds {} bytes", opts_.MaxObjectSize);
    auto decoded = DecodeLooseObject(*file, opts_.MaxObjectSize);
    if (!decoded) return sp::Fail(decoded.error());
    obj = std::make_shared<const Decoded>(Decoded{decoded->Type, std::move(decoded->Data)});
    if (opts_.VerifyObjects && HashObject(obj->type, obj->data) != oid) {
      return sp::Fail("object {} hash mismatch", oid);
    }
  }
  // Blobs are read whole only to be sent; the walk never needs them again.
  if (obj->type != ObjectType::Blob) {
    std::unique_lock lock(impl_->mu);
    impl_->objects.Put(oid, obj, obj->data.size() + ObjectId::kRawSize);
  }
  return std::static_pointer_cast<const void>(obj);
}

Result<repository::Object> Repository::Object(const Context& ctx, const ObjectId& id) {
  auto got = Get(ctx, id);
  if (!got) return sp::Fail(got.error());
  auto d = std::static_pointer_cast<const Decoded>(*got);
  return repository::Object{id, d->type, d->data};
}

Result<repository::Commit> Repository::Commit(const Context& ctx, const ObjectId& id) {
  ObjectId cur = id;
  for (size_t peel = 0; peel <= kMaxTagPeel; ++peel) {
    auto got = Get(ctx, cur);
    if (!got) return sp::Fail(got.error());
    auto d = std::static_pointer_cast<const Decoded>(*got);
    if (d->type == ObjectType::Commit) return ParseCommitData(cur, d->data);
    if (d->type != ObjectType::Tag) return sp::Fail("{} is not a commit", cur);
    auto target = TagTarget(d->data);
    if (!target) return sp::Fail(target.error());
    cur = *target;
  }
  return sp::Fail("{}: tags nest deeper than {}", id, kMaxTagPeel);
}

Result<bool> Repository::Has(const Context& ctx, const ObjectId& id) {
  {
    std::shared_lock lock(impl_->mu);
    if (impl_->objects.Get(id)) return true;
  }
  if (!objects_) return sp::Fail("repository object reader is nil");
  if (auto st = LoadPacks(ctx); !st) return sp::Fail(st.error());
  if (FindPacked(id)) return true;
  auto file = objects_->ReadRange(ctx, LooseObjectPath(id), 0, 1);
  if (file) return true;
  if (file.error().Is(store::ErrNotFound)) return false;
  return sp::Fail(file.error());
}

Result<std::optional<std::pair<uint64_t, uint64_t>>> Repository::Locate(const Context& ctx, const ObjectId& id) {
  if (!objects_) return sp::Fail("repository object reader is nil");
  if (auto st = LoadPacks(ctx); !st) return sp::Fail(st.error());
  auto at = FindPacked(id);
  if (!at) return std::optional<std::pair<uint64_t, uint64_t>>();
  return std::optional(std::make_pair(at->first->serial, at->second));
}

Result<std::optional<PackedEntry>> Repository::Entry(const Context& ctx, const ObjectId& id, bool partialWhenLarge) {
  if (!objects_) return sp::Fail("repository object reader is nil");
  for (int attempt = 0;; ++attempt) {
    if (auto st = LoadPacks(ctx); !st) return sp::Fail(st.error());
    auto at = FindPacked(id);
    if (!at) return std::optional<PackedEntry>();
    bool partial = false;
    auto bytes = ReadPackEntryBytes(ctx, at->first, at->second, partialWhenLarge ? &partial : nullptr);
    if (!bytes) {
      if (attempt == 0 && bytes.error().Is(store::ErrNotFound)) {
        if (auto st = ReloadPacks(ctx); !st) return sp::Fail(st.error());
        continue;
      }
      return sp::Fail(bytes.error());
    }
    if (bytes->second.empty()) return sp::Fail("invalid pack file or object offset");
    auto h = ParsePackEntryHeader(bytes->second, at->second);
    if (!h) return sp::Fail(h.error());
    PackedEntry e{std::move(bytes->first), bytes->second, *h, h->BaseId, at->first->serial, at->second, partial};
    if (h->Kind == kOfsDelta) {
      e.BaseId = at->first->index->IdAt(h->BaseOffset);
      if (e.BaseId.IsZero()) return sp::Fail("invalid ofs delta base");
    }
    return std::optional<PackedEntry>(std::move(e));
  }
}

Status Repository::CopyEntry(const Context& ctx, const PackedEntry& entry,
                             const std::function<Status(std::string_view)>& fn) {
  if (!entry.Partial) return fn(entry.Bytes);
  PackPtr pack;
  {
    std::shared_lock lock(impl_->mu);
    for (const auto& p : impl_->packs)
      if (p->serial == entry.Pack) pack = p;
  }
  if (!pack) return sp::Fail(store::NotFoundError());
  const auto& index = pack->index;
  const uint64_t end = index->EntryEnd(entry.Offset);
  const uint64_t window = std::max<uint64_t>(opts_.PackWindowBytes, kEntryHeadBytes);
  // The pack's last entry runs to the pack's checksum, whose place is known only once the pack ends: the last 20
  // bytes read are held back until more follow.
  std::string held;
  for (uint64_t at = entry.Offset;;) {
    if (auto st = ctx.Check(); !st) return st;
    const uint64_t want = end == 0 ? window : std::min(window, end - at);
    if (want == 0) return sp::kOk;
    auto bytes = objects_->ReadRange(ctx, index->PackPath, at, want);
    if (!bytes) return sp::Fail(bytes.error());
    at += bytes->size();
    if (end != 0) {
      if (bytes->empty()) return sp::Fail("invalid pack file or object offset");
      if (auto st = fn(*bytes); !st) return st;
      continue;
    }
    const bool last = bytes->size() < want;
    held += *bytes;
    bytes->clear();
    if (held.size() < 20) {
      if (last) return sp::Fail("invalid pack file or object offset");
      continue;
    }
    const size_t out = held.size() - 20;
    if (auto st = fn(std::string_view(held).substr(0, out)); !st) return st;
    held.erase(0, out);
    if (last) return sp::kOk;
  }
}

}  // namespace morrowfen::repository
