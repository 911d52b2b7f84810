/*
 * Writes Git packs and decodes received ones. PackWriter sends each piece through Emit, which
 * keeps the checksum and offset in step: Start comes first, then exactly the announced number of
 * entries, then Finish. PackDecoder verifies the checksum and scans the entries, handing whole
 * objects to the sink as it meets them; resolveDeltas then rebuilds the deltas from bases in the
 * pack or from the lookup. Rebuilt contents share a cache with a byte budget, so anything evicted
 * must be reproducible from the pack or the lookup.
 */
#include "morrowfen/transport/pack.h"

#include <array>
#include <cstring>
#include <list>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/zlib.h"
#include "platform/random.h"
#include "platform/strings.h"

namespace morrowfen::transport {

using skarnolith::platform::Errorf;
using skarnolith::platform::Sha1Hasher;

Status PackWriter::Emit(std::string_view bytes) {
  hash_.Update(bytes);
  offset_ += bytes.size();
  return out_.Write(bytes);
}

// Writes the 12-byte header: the magic, version 2 and the object count, both numbers big-endian. A
// count of 258 becomes the bytes 0, 0, 1, 2.
Status PackWriter::Start() {
  if (count_ > UINT32_MAX) return std::unexpected(Error("too many pack objects"));
  std::string h = "PACK";
  for (uint32_t v : {uint32_t{2}, static_cast<uint32_t>(count_)}) {
    for (int s = 24; s >= 0; s -= 8) h.push_back(static_cast<char>((v >> s) & 0xff));
  }
  return Emit(h);
}

Status PackWriter::Add(ObjectType type, std::string_view data) {
  auto h = PackObjectHeader(static_cast<int>(type), static_cast<int64_t>(data.size()));
  if (!h) return std::unexpected(h.error());
  ++added_;
  if (auto st = Emit(*h); !st) return st;
  return Emit(skarnolith::platform::Deflate(data));
}

// The entry goes out as it is, so it must already hold its header and compressed data, and be
// exactly one entry, since added_ grows by one.
Status PackWriter::AddRaw(std::string_view entry) {
  ++added_;
  return Emit(entry);
}

Status PackWriter::AddOfsDelta(uint64_t deltaSize, uint64_t baseOffset, std::string_view zdata) {
  // The distance is an unsigned difference and must be above zero; a base at or past the current
  // offset would give zero or wrap around.
  if (baseOffset >= offset_) return std::unexpected(Error("offset delta base must come before the delta"));
  auto h = PackObjectHeader(repository::kOfsDelta, static_cast<int64_t>(deltaSize));
  if (!h) return std::unexpected(h.error());
  ++added_;
  // Built before Emit moves offset_, because the distance counts from the start of this entry: a
  // base at 12 and a delta at 112 give 100.
  std::string head = *h + repository::OfsDeltaDistance(offset_ - baseOffset);
  if (auto st = Emit(head); !st) return st;
  return Emit(zdata);
}

Status PackWriter::AddRefDelta(uint64_t deltaSize, const ObjectId& base, std::string_view zdata) {
  auto h = PackObjectHeader(repository::kRefDelta, static_cast<int64_t>(deltaSize));
  if (!h) return std::unexpected(h.error());
  ++added_;
  std::string head = *h;
  head.append(base.Raw());
  if (auto st = Emit(head); !st) return st;
  return Emit(zdata);
}

Status PackWriter::Finish() {
  if (added_ != count_) {
    return std::unexpected(Errorf("pack announced {} objects but holds {}", count_, added_));
  }
  // Bypasses Emit, as the checksum covers everything before it but not itself.
  return out_.Write(hash_.Final());
}

namespace {

using RawId = ObjectId;
using RawIdHash = repository::ObjectIdHash;

// One pack entry, stored in pack order. Once resolved, oid and type are final, but the content may
// have left the cache; for a delta, kind stays the delta code while type is that of the object it
// builds.
struct Entry {
  uint64_t offset = 0;      // the entry's header
  uint64_t dataOffset = 0;  // its zlib stream
  uint64_t baseOffset = 0;  // offset delta: the base entry's header
  RawId base{};             // reference delta: the base's id
  RawId oid{};              // once resolved
  uint8_t kind = 0;         // pack type code
  uint8_t type = 0;         // object type code once resolved
  bool resolved = false;
};

// Resolved objects by key (entry index, or past the entries for bases from the repository), least recently used
// evicted first once the byte budget is spent.
class BaseCache {
 public:
  using Data = std::shared_ptr<const std::string>;
  explicit BaseCache(size_t cap) : cap_(cap) {}
  Data Get(uint64_t key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    // Moves the node to the front without invalidating the iterator that map_ holds.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  void Put(uint64_t key, Data d) {
    // An object larger than the whole budget is not cached, as it would push out everything else
    // and still not fit.
    if (d->size() > cap_ || map_.count(key)) return;
    used_ += d->size();
    order_.emplace_front(key, std::move(d));
    map_[key] = order_.begin();
    // Example: with a cap of 100 and 60 (older) and 30 held, adding 50 makes 140, so the 60 goes
    // and 80 remain. Contents are shared pointers, so a base still in use outlives its eviction.
    while (used_ > cap_) {
      used_ -= order_.back().second->size();
      map_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  size_t cap_;
  size_t used_ = 0;
  std::list<std::pair<uint64_t, Data>> order_;
  std::unordered_map<uint64_t, std::list<std::pair<uint64_t, Data>>::iterator> map_;
};

uint32_t be32(std::string_view p, size_t at) {
  uint32_t v = 0;
  // The cast to an unsigned byte keeps values from 0x80 up from being sign-extended into the
  // higher bits.
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(p[at + i]);
  return v;
}

// Keeps references to the lookup, sink and limits and a view of the pack, so all of them must
// outlive Run.
class PackDecoder {
 public:
  PackDecoder(std::string_view pack, const BaseLookup& lookup, const ObjectSink& sink, const ReceiveLimits& limits)
      : pack_(pack), lookup_(lookup), sink_(sink), limits_(limits), cache_(limits.BaseCacheBytes) {}

  Status Run() {
    if (auto st = scan(); !st) return st;
    return resolveDeltas();
  }

 private:
  Error tooLarge() const { return Errorf("packed object exceeds {} bytes", limits_.MaxObject); }

  // Adds to a total over the whole pack. A delta counts twice, for its own inflated bytes and for
  // the object it builds: 30 bytes of delta that produce 1000 add 1030.
  Status count(uint64_t size) {
    inflated_ += size;
    if (inflated_ > limits_.MaxInflatedTotal) {
      return std::unexpected(Errorf("received pack inflates to more than {} bytes", limits_.MaxInflatedTotal));
    }
    return {};
  }

  // The input ends at end_, so a damaged stream cannot run into the checksum. The consumed length
  // tells scan where the next entry starts.
  Result<skarnolith::platform::Inflated> inflateAt(const Entry& e) {
    auto r = skarnolith::platform::Inflate(pack_.substr(e.dataOffset, end_ - e.dataOffset), limits_.MaxObject);
    if (!r && r.error().Is(skarnolith::platform::kInflateLimit)) return std::unexpected(tooLarge());
    if (r) touched(r->Consumed);
    return r;
  }

  // Counts bytes of the pack read, and lets the pages read go once enough have been.
  void touched(uint64_t n) {
    touched_ += n;
    if (limits_.Release && touched_ >= limits_.ReleaseEvery) {
      limits_.Release();
      touched_ = 0;
    }
  }

  Status emit(size_t idx, uint8_t type, std::string_view data) {
    return emitAs(idx, type, repository::HashObject(static_cast<ObjectType>(type), data), data, data.size());
  }

  // size: the object's, which data (empty for a streamed blob) may not hold.
  Status emitAs(size_t idx, uint8_t type, const ObjectId& oid, std::string_view data, uint64_t size) {
    Entry& e = entries_[idx];
    e.oid = oid;
    e.type = type;
    e.resolved = true;
    // Registered by id so that reference deltas can find it; if the pack holds an object twice,
    // the first entry stays.
    by_id_.emplace(e.oid, idx);
    if (auto st = count(size); !st) return st;
    // The view in data may end with this call, so a sink that needs the bytes later has to copy
    // them.
    return sink_(PackedObject{oid, static_cast<ObjectType>(type), data, e.offset});
  }

  Status scan() {
    // 32 bytes are the 12 of the header and the 20 of the checksum, the size of an empty pack.
    if (pack_.size() < 32 || pack_.substr(0, 4) != "PACK") return std::unexpected(Error("invalid pack file"));
    end_ = pack_.size() - 20;
    Sha1Hasher h;
    for (size_t at = 0; at < end_;) {
      // Hashes in pieces so that pages can be released along the way; the minimum of 1 keeps the
      // loop moving when ReleaseEvery is 0.
      const size_t n = std::min<size_t>(end_ - at, std::max<uint64_t>(limits_.ReleaseEvery, 1));
      h.Update(pack_.substr(at, n));
      touched(n);
      at += n;
    }
    if (h.Final() != pack_.substr(end_)) return std::unexpected(Error("pack checksum mismatch"));
    uint32_t version = be32(pack_, 4);
    if (version != 2 && version != 3) return std::unexpected(Errorf("unsupported pack version {}", version));
    uint64_t n = be32(pack_, 8);
    // Each entry takes at least two bytes, so a 132-byte pack can hold no more than 50. This
    // rejects an absurd count before memory is set aside for it.
    if (n > (pack_.size() - 32) / 2) return std::unexpected(Error("invalid pack object count"));
    entries_.reserve(std::min<uint64_t>(n, 1u << 20));
    size_t pos = 12;
    for (uint64_t i = 0; i < n; ++i) {
      if (pos >= end_) return std::unexpected(Error("truncated pack object"));
      Entry e;
      e.offset = pos;
      auto h = repository::ParsePackEntryHeader(pack_.substr(pos, end_ - pos), pos);
      if (!h) return std::unexpected(h.error());
      e.kind = static_cast<uint8_t>(h->Kind);
      e.baseOffset = h->BaseOffset;
      e.base = h->BaseId;
      pos += h->DataAt;
      e.dataOffset = pos;
      bool whole = e.kind <= 4;
      // A large blob is hashed without keeping its content, and the sink gets its size and id with
      // empty data.
      if (e.kind == static_cast<uint8_t>(ObjectType::Blob) && h->Size >= limits_.StreamBlobsFrom) {
        if (h->Size > limits_.MaxObject) return std::unexpected(tooLarge());
        auto hashed = repository::HashInflated(ObjectType::Blob, h->Size, pack_.substr(pos, end_ - pos));
        if (!hashed) return std::unexpected(hashed.error());
        pos += hashed->Consumed;
        touched(hashed->Consumed);
        entries_.push_back(e);
        if (auto st = emitAs(entries_.size() - 1, e.kind, hashed->Id, {}, h->Size); !st) return st;
        continue;
      }
      // A delta has to be inflated here too, since only that shows where its stream ends. The
      // result is counted and dropped; resolve inflates it again.
      auto inf = inflateAt(e);
      if (!inf) return std::unexpected(inf.error());
      pos += inf->Consumed;
      entries_.push_back(e);
      if (whole) {
        if (auto st = emit(entries_.size() - 1, e.kind, inf->Data); !st) return st;
      } else if (auto st = count(inf->Data.size()); !st) {
        return st;
      }
    }
    // Catches bytes left over between the last entry and the checksum.
    if (pos != end_) return std::unexpected(Error("pack object data does not end at checksum"));
    return {};
  }

  // The entry whose header starts at offset; entries are in offset order.
  std::optional<size_t> atOffset(uint64_t offset) const {
    // Only an exact match counts: an offset that points into the middle of an entry finds nothing.
    auto it = std::lower_bound(entries_.begin(), entries_.end(), offset,
                               [](const Entry& e, uint64_t o) { return e.offset < o; });
    if (it == entries_.end() || it->offset != offset) return std::nullopt;
    return static_cast<size_t>(it - entries_.begin());
  }

  // A base from outside the pack (a thin pack's), cached like the others and asked for again once evicted.
  Result<std::optional<std::pair<BaseCache::Data, uint8_t>>> external(const RawId& id) {
    // Ids the lookup did not have are not asked for again. A later delta can still supply them,
    // because resolve looks in by_id_ first.
    if (missing_.count(id)) return std::nullopt;
    auto known = external_keys_.find(id);
    if (known != external_keys_.end()) {
      if (auto hit = cache_.Get(known->second.first)) return std::pair{hit, known->second.second};
    }
    auto found = lookup_ ? lookup_(id) : Result<std::optional<BaseObject>>(std::nullopt);
    if (!found) return std::unexpected(found.error());
    if (!*found) {
      missing_.insert(id);
      return std::nullopt;
    }
    // Keys start past the entry indexes, which are fixed once scan is done: with 10 entries, the
    // second outside base gets 11. A base fetched again after eviction keeps its old key.
    uint64_t key = entries_.size() + external_keys_.size();
    if (known != external_keys_.end()) key = known->second.first;
    auto type = static_cast<uint8_t>((*found)->Type);
    external_keys_[id] = {key, type};
    auto data = std::make_shared<const std::string>(std::move((*found)->Data));
    cache_.Put(key, data);
    return std::pair{data, type};
  }

  // Resolves entry idx and the deltas it rests on; false when a reference base is not available yet.
  Result<bool> resolve(size_t idx) {
    std::vector<size_t> chain{idx};
    std::unordered_set<size_t> inChain{idx};
    BaseCache::Data base;
    uint8_t baseType = 0;
    size_t cur = idx;
    while (!base) {
      const Entry& e = entries_[cur];
      std::optional<size_t> next;
      if (e.kind == 6) {
        next = atOffset(e.baseOffset);
        if (!next) return std::unexpected(Error("missing ofs-delta base"));
      } else if (auto it = by_id_.find(e.base); it != by_id_.end()) {
        next = it->second;
      } else {
        auto ext = external(e.base);
        if (!ext) return std::unexpected(ext.error());
        // Not an error yet: another pending delta may still produce this base.
        if (!*ext) return false;
        base = (*ext)->first;
        baseType = (*ext)->second;
        break;
      }
      // Without this test, entries that rest on each other would keep the loop going forever.
      if (inChain.count(*next)) return std::unexpected(Error("cyclic pack delta"));
      const Entry& b = entries_[*next];
      if (auto hit = b.resolved ? cache_.Get(*next) : nullptr) {
        base = hit;
        baseType = b.type;
      } else if (b.kind <= 4) {
        // Also taken for a blob that scan only streamed; as a base it is needed in full.
        auto inf = inflateAt(b);
        if (!inf) return std::unexpected(inf.error());
        base = std::make_shared<const std::string>(std::move(inf->Data));
        baseType = b.kind;
        cache_.Put(*next, base);
      } else {
        // An unresolved delta, or a resolved one whose content was evicted, is rebuilt along with
        // the chain.
        chain.push_back(*next);
        inChain.insert(*next);
        cur = *next;
      }
    }
    for (size_t k = chain.size(); k-- > 0;) {
      size_t i = chain[k];
      auto delta = inflateAt(entries_[i]);
      if (!delta) return std::unexpected(delta.error());
      auto result = repository::ApplyDelta(*base, delta->Data, limits_.MaxObject);
      if (!result) return std::unexpected(result.error());
      base = std::make_shared<const std::string>(std::move(*result));
      // An entry rebuilt only because the cache had dropped it was already given to the sink and
      // must not be given twice.
      if (!entries_[i].resolved) {
        if (auto st = emit(i, baseType, *base); !st) return std::unexpected(st.error());
      }
      cache_.Put(i, base);
    }
    return true;
  }

  Status resolveDeltas() {
    std::vector<size_t> pending;
    for (size_t i = 0; i < entries_.size(); ++i)
      if (!entries_[i].resolved) pending.push_back(i);
    // A reference delta may name a base that a later delta of the same pack produces: retry while that helps.
    while (!pending.empty()) {
      std::vector<size_t> later;
      for (size_t i : pending) {
        // An earlier entry's chain may have resolved this one in passing.
        if (entries_[i].resolved) continue;
        auto done = resolve(i);
        if (!done) return std::unexpected(done.error());
        if (!*done) later.push_back(i);
      }
      // A round that resolves nothing can never succeed later, so the base is truly missing.
      // Otherwise pending shrinks each round, which bounds the loop.
      if (later.size() == pending.size()) {
        return std::unexpected(Errorf("missing ref-delta base {}", firstMissingBase(later.front())));
      }
      pending.swap(later);
    }
    return {};
  }

  // Steps through offset deltas to the reference delta beneath them, whose base id goes into the
  // error. Each offset was already found by resolve, so atOffset has a value here.
  RawId firstMissingBase(size_t idx) const {
    const Entry* e = &entries_[idx];
    while (e->kind == 6) e = &entries_[*atOffset(e->baseOffset)];
    return e->base;
  }

  std::string_view pack_;
  const BaseLookup& lookup_;
  const ObjectSink& sink_;
  const ReceiveLimits& limits_;
  // Where the checksum starts; entries must end exactly here.
  size_t end_ = 0;
  uint64_t inflated_ = 0;
  uint64_t touched_ = 0;
  std::vector<Entry> entries_;
  std::unordered_map<RawId, size_t, RawIdHash> by_id_;
  // Cache key and object type of each outside base found, kept even after its content is evicted.
  std::unordered_map<RawId, std::pair<uint64_t, uint8_t>, RawIdHash> external_keys_;
  std::unordered_set<RawId, RawIdHash> missing_;
  BaseCache cache_;
};

}  // namespace

// The sink gets whole objects in pack order first, then deltas as their bases turn up. It may have
// received objects before an error is returned, so the caller must not treat them as a complete
// pack until this succeeds.
Status DecodeReceivedPack(std::string_view pack, const BaseLookup& lookup, const ObjectSink& sink,
                          const ReceiveLimits& limits) {
  return PackDecoder(pack, lookup, sink, limits).Run();
}

}  // namespace morrowfen::transport
