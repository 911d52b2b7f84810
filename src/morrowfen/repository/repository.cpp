#include "morrowfen/repository/repository.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "morrowfen/repository/fifo_cache.h"
#include "morrowfen/repository/hex.h"
#include "morrowfen/repository/pack_index.h"
#include "morrowfen/repository/tree_entries.h"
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

struct Position {
  size_t pack;
  uint64_t offset;
  bool operator==(const Position&) const = default;
};
struct PositionHash {
  size_t operator()(const Position& p) const { return std::hash<uint64_t>()(p.offset * 31 + p.pack); }
};

// The pack bytes of one entry (a view into what owns them), and where its data starts.
struct PackEntry {
  std::shared_ptr<const std::string> owner;
  std::string_view bytes;
  unsigned type = 0;
  size_t data_at = 0;       // first byte after the entry header
  uint64_t size_hint = 0;   // the size the header states
};

Result<std::string> inflateBounded(std::string_view data, size_t limit, uint64_t hint) {
  auto out = sp::Inflate(data, limit, static_cast<size_t>(std::min<uint64_t>(hint, limit)));
  if (!out) {
    if (out.error().Is(sp::kInflateLimit)) return sp::Fail("packed object exceeds {} bytes", limit);
    return sp::Fail(out.error());
  }
  return std::move(out->Data);
}

}  // namespace

struct Repository::Impl {
  struct Pack {
    std::shared_ptr<const PackIndex> index;
    bool checked = false;                       // the pack header was read and found good
    std::shared_ptr<const std::string> whole;   // the whole pack, when it is kept
  };

  std::shared_mutex mu;
  FifoCache<std::string, Decoded> objects;                  // commits, trees and tags by id
  FifoCache<Position, Decoded, PositionHash> positions;     // decoded pack entries (delta bases)
  bool packs_loaded = false;
  std::vector<Pack> packs;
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
  auto names = objects_->List(ctx, "objects/pack");
  if (!names) return sp::Fail(names.error());
  std::vector<Impl::Pack> packs;
  for (const auto& name : *names) {
    if (!name.ends_with(".idx")) continue;
    auto data = objects_->Read(ctx, name);
    if (!data) return sp::Fail(data.error());
    auto idx = ParsePackIndex(*data);
    if (!idx) return sp::Fail(idx.error().Wrap(fmt::format("parse {}", name)));
    idx->PackPath = name.substr(0, name.size() - 4) + ".pack";
    packs.push_back(Impl::Pack{std::make_shared<const PackIndex>(std::move(*idx)), false, nullptr});
  }
  std::unique_lock lock(impl_->mu);
  if (!impl_->packs_loaded) {  // a concurrent loader's result stands
    impl_->packs = std::move(packs);
    impl_->packs_loaded = true;
  }
  return sp::kOk;
}

// Reads the header of a pack the first time it is used, and the whole pack when it is small enough to keep.
Status Repository::PreparePack(const Context& ctx, size_t pi) {
  std::shared_ptr<const PackIndex> index;
  {
    std::shared_lock lock(impl_->mu);
    if (impl_->packs[pi].checked) return sp::kOk;
    index = impl_->packs[pi].index;
  }
  const uint64_t last = index->SortedOffsets.empty() ? 0 : index->SortedOffsets.back();
  std::shared_ptr<const std::string> whole;
  std::string header;
  bool keep = false;
  {
    std::shared_lock lock(impl_->mu);
    keep = last < opts_.PackWholeBytes && impl_->kept_bytes + last < opts_.PackKeepBytes;
  }
  if (keep) {
    // Read at most the bound: a pack whose last entry is large is read entry by entry after all.
    auto data = objects_->ReadRange(ctx, index->PackPath, 0, opts_.PackWholeBytes + 1);
    if (!data) return sp::Fail(data.error());
    header = data->substr(0, 12);
    if (data->size() <= opts_.PackWholeBytes) whole = std::make_shared<const std::string>(std::move(*data));
  } else {
    auto data = objects_->ReadRange(ctx, index->PackPath, 0, 12);
    if (!data) return sp::Fail(data.error());
    header = std::move(*data);
  }
  if (header.size() < 12 || !header.starts_with("PACK")) return sp::Fail("invalid pack file or object offset");
  std::unique_lock lock(impl_->mu);
  auto& pack = impl_->packs[pi];
  if (!pack.checked) {
    pack.checked = true;
    if (whole) {
      impl_->kept_bytes += whole->size();
      pack.whole = std::move(whole);
    }
  }
  return sp::kOk;
}

Result<std::pair<std::shared_ptr<const std::string>, std::string_view>> Repository::ReadPackEntryBytes(
    const Context& ctx, size_t pi, uint64_t offset) {
  if (auto st = PreparePack(ctx, pi); !st) return sp::Fail(st.error());
  std::shared_ptr<const PackIndex> index;
  std::shared_ptr<const std::string> whole;
  {
    std::shared_lock lock(impl_->mu);
    index = impl_->packs[pi].index;
    whole = impl_->packs[pi].whole;
  }
  const uint64_t end = index->EntryEnd(offset);
  if (whole) {
    if (offset >= whole->size()) return std::make_pair(whole, std::string_view());
    const uint64_t stop = end == 0 ? whole->size() : std::min<uint64_t>(end, whole->size());
    return std::make_pair(whole, std::string_view(*whole).substr(offset, stop - offset));
  }
  auto bytes = objects_->ReadRange(ctx, index->PackPath, offset, end == 0 ? 0 : end - offset);
  if (!bytes) return sp::Fail(bytes.error());
  auto owner = std::make_shared<const std::string>(std::move(*bytes));
  return std::make_pair(owner, std::string_view(*owner));
}

std::optional<std::pair<size_t, uint64_t>> Repository::FindPacked(std::string_view raw) {
  std::shared_lock lock(impl_->mu);
  for (size_t p = 0; p < impl_->packs.size(); ++p) {
    if (auto o = impl_->packs[p].index->Find(raw)) return std::make_pair(p, *o);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------- decoding

namespace {

// The type and the end of the entry header; the stated size as a hint.
Status parseEntryHeader(PackEntry& e) {
  std::string_view b = e.bytes;
  if (b.empty()) return sp::Fail("truncated pack object header");
  auto c = static_cast<unsigned char>(b[0]);
  e.type = (c >> 4) & 7;
  uint64_t size = c & 15;
  size_t i = 1;
  int shift = 4;
  while (c & 0x80) {
    if (i >= b.size()) return sp::Fail("truncated pack object header");
    c = static_cast<unsigned char>(b[i++]);
    if (shift < 57) size |= static_cast<uint64_t>(c & 0x7f) << shift;
    shift += 7;
  }
  e.data_at = i;
  e.size_hint = size;
  return sp::kOk;
}

}  // namespace

Result<std::shared_ptr<const void>> Repository::DecodePacked(const Context& ctx, size_t pack, uint64_t offset) {
  struct Link {
    Position at;
    std::string delta;
  };
  std::vector<Link> chain;
  // Offset deltas always point backwards, so only a reference delta can close a loop.
  DecodedPtr base;
  Position at{pack, offset};
  std::vector<Position> ref_targets{at};
  for (;;) {
    {
      std::shared_lock lock(impl_->mu);
      base = impl_->positions.Get(at);
    }
    if (base) break;
    if (auto st = ctx.Check(); !st) return sp::Fail(st.error());

    PackEntry e;
    auto bytes = ReadPackEntryBytes(ctx, at.pack, at.offset);
    if (!bytes) return sp::Fail(bytes.error());
    if (bytes->second.empty()) return sp::Fail("invalid pack file or object offset");
    e.owner = std::move(bytes->first);
    e.bytes = bytes->second;
    if (auto st = parseEntryHeader(e); !st) return sp::Fail(st.error());
    std::string_view rest = e.bytes.substr(e.data_at);

    if (e.type >= 1 && e.type <= 4) {
      auto data = inflateBounded(rest, opts_.MaxObjectSize, e.size_hint);
      if (!data) return sp::Fail(data.error());
      base = std::make_shared<const Decoded>(Decoded{static_cast<ObjectType>(e.type), std::move(*data)});
      std::unique_lock lock(impl_->mu);
      impl_->positions.Put(at, base, base->data.size());
      break;
    }
    if (e.type == 6) {
      uint64_t distance = 0;
      size_t i = 0;
      for (;;) {
        if (i >= rest.size()) return sp::Fail("truncated ofs delta");
        auto c = static_cast<unsigned char>(rest[i++]);
        distance = (distance << 7) | (c & 0x7f);  // first byte
        if ((c & 0x80) == 0) break;
        if (distance > (uint64_t{1} << 56)) return sp::Fail("invalid ofs delta base");
        ++distance;
      }
      if (distance == 0 || distance > at.offset) return sp::Fail("invalid ofs delta base");
      auto delta = inflateBounded(rest.substr(i), opts_.MaxObjectSize, e.size_hint);
      if (!delta) return sp::Fail(delta.error());
      chain.push_back({at, std::move(*delta)});
      if (chain.size() > opts_.MaxDeltaDepth) return sp::Fail("delta chain exceeds {} entries", opts_.MaxDeltaDepth);
      at.offset -= distance;
      continue;
    }
    if (e.type == 7) {
      if (rest.size() < 20) return sp::Fail("truncated ref delta");
      std::string raw(rest.substr(0, 20));
      auto delta = inflateBounded(rest.substr(20), opts_.MaxObjectSize, e.size_hint);
      if (!delta) return sp::Fail(delta.error());
      chain.push_back({at, std::move(*delta)});
      if (chain.size() > opts_.MaxDeltaDepth) return sp::Fail("delta chain exceeds {} entries", opts_.MaxDeltaDepth);
      if (auto next = FindPacked(raw)) {
        at = Position{next->first, next->second};
        if (std::find(ref_targets.begin(), ref_targets.end(), at) != ref_targets.end()) {
          return sp::Fail("delta chain loops at pack offset {}", at.offset);
        }
        ref_targets.push_back(at);
        continue;
      }
      // A base outside every pack is a loose object.
      auto loose = Get(ctx, HexEncode(raw));
      if (!loose) return sp::Fail(loose.error());
      base = std::static_pointer_cast<const Decoded>(*loose);
      break;
    }
    return sp::Fail("unsupported pack object type {}", e.type);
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

Result<std::shared_ptr<const void>> Repository::Get(const Context& ctx, const std::string& oid) {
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
  } else if (auto at = FindPacked(HexDecode(oid))) {
    auto decoded = DecodePacked(ctx, at->first, at->second);
    if (!decoded) {
      pack_error = decoded.error();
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
    impl_->objects.Put(oid, obj, obj->data.size() + oid.size());
  }
  return std::static_pointer_cast<const void>(obj);
}

Result<repository::Object> Repository::Object(const Context& ctx, std::string_view id) {
  auto oid = ParseOID(id);
  if (!oid) return sp::Fail(oid.error());
  auto got = Get(ctx, *oid);
  if (!got) return sp::Fail(got.error());
  auto d = std::static_pointer_cast<const Decoded>(*got);
  return repository::Object{*oid, d->type, d->data};
}

Result<repository::Commit> Repository::Commit(const Context& ctx, std::string_view id) {
  auto oid = ParseOID(id);
  if (!oid) return sp::Fail(oid.error());
  std::string cur = *oid;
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
  return sp::Fail("{}: tags nest deeper than {}", *oid, kMaxTagPeel);
}

// ---------------------------------------------------------------------------------------------- reachability

namespace {

using RawId = std::array<char, 20>;

RawId toRaw(std::string_view raw) {
  RawId id;
  std::copy_n(raw.data(), 20, id.begin());
  return id;
}

struct RawIdHash {
  size_t operator()(const RawId& id) const {
    size_t h;
    std::memcpy(&h, id.data(), sizeof h);  // ids are uniformly distributed already
    return h;
  }
};

}  // namespace

// Raw ids: a walk over a large history holds every id of it.
struct Repository::IdSet {
  std::unordered_set<RawId, RawIdHash> ids;
};

Status Repository::Collect(const Context& ctx, std::string_view start, IdSet& set) {
  struct Item {
    RawId id;
    bool blob;  // named by a tree: only its id is needed
  };
  std::vector<Item> stack{{toRaw(HexDecode(start)), false}};
  auto push_hex = [&](const std::string& hex) -> Status {
    auto oid = ParseOID(hex);
    if (!oid) return sp::Fail(oid.error());
    RawId id = toRaw(HexDecode(*oid));
    if (!set.ids.contains(id)) stack.push_back({id, false});
    return sp::kOk;
  };
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    if (!set.ids.insert(item.id).second || item.blob) continue;
    const std::string oid = HexEncode(std::string_view(item.id.data(), item.id.size()));
    auto got = Get(ctx, oid);
    if (!got) return sp::Fail(got.error());
    auto d = std::static_pointer_cast<const Decoded>(*got);
    switch (d->type) {
      case ObjectType::Tree: {
        auto st = ForEachTreeEntry(d->data, [&](std::string_view mode, std::string_view, std::string_view raw) {
          // A gitlink names a commit of another repository: nothing here to send.
          if (IsGitlinkMode(mode)) return;
          RawId id = toRaw(raw);
          if (!set.ids.contains(id)) stack.push_back({id, !IsTreeMode(mode)});
        });
        if (!st) return st;
        break;
      }
      case ObjectType::Commit: {
        auto c = ParseCommitData(oid, d->data);
        if (!c) return sp::Fail(c.error());
        for (const auto& p : c->Parents) {
          if (auto st = push_hex(p); !st) return st;
        }
        if (auto st = push_hex(c->Tree); !st) return st;
        break;
      }
      case ObjectType::Tag: {
        auto target = TagTarget(d->data);
        if (!target) return sp::Fail(target.error());
        if (auto st = push_hex(*target); !st) return st;
        break;
      }
      case ObjectType::Blob:
        break;
    }
  }
  return sp::kOk;
}

Result<std::vector<OID>> Repository::ReachableObjects(const Context& ctx, const std::vector<std::string>& wants,
                                                      const std::vector<std::string>& haves) {
  IdSet marked, collected;
  for (const auto& have : haves) {
    auto oid = ParseOID(have);
    if (!oid) return sp::Fail(oid.error());
    // The client may hold objects this repository lacks.
    if (auto st = Collect(ctx, *oid, marked); !st && !st.error().Is(store::ErrNotFound)) return sp::Fail(st.error());
  }
  for (const auto& want : wants) {
    auto oid = ParseOID(want);
    if (!oid) return sp::Fail(oid.error());
    if (auto st = Collect(ctx, *oid, collected); !st) return sp::Fail(st.error());
  }
  std::vector<RawId> raw;
  raw.reserve(collected.ids.size());
  for (const auto& id : collected.ids) {
    if (!marked.ids.contains(id)) raw.push_back(id);
  }
  // Byte order of the raw ids is the order of their hexadecimal texts.
  std::sort(raw.begin(), raw.end(),
            [](const RawId& a, const RawId& b) { return std::memcmp(a.data(), b.data(), a.size()) < 0; });
  std::vector<OID> out;
  out.reserve(raw.size());
  for (const auto& id : raw) out.push_back(HexEncode(std::string_view(id.data(), id.size())));
  return out;
}

}  // namespace morrowfen::repository
