// Small hand-made repositories for the reader tests: an in-memory store, packs and pack indexes built entry by
// entry (also broken ones), and deltas.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "morrowfen/repository/object.h"
#include "morrowfen/store/store.h"
#include "platform/crypto.h"
#include "platform/zlib.h"

namespace morrowfen::testing {

// The id of a 40-digit hexadecimal text (a test's literal: it must parse).
inline repository::ObjectId Id(std::string_view hex) { return *repository::ObjectId::Parse(hex); }
// The raw bytes of an id given as hexadecimal.
inline std::string RawOf(std::string_view hex) { return std::string(Id(hex).Raw()); }

// Files in memory; counts reads so that tests can see what was fetched. Reads may come from several threads.
class MemStore : public store::Reader {
 public:
  MemStore() = default;
  MemStore(const MemStore& o) : files(o.files), reads(o.reads) {}
  std::map<std::string, std::string> files;
  // Every read, in order: the path, and for a ranged read " offset+length" (length 0: to the end).
  std::vector<std::string> reads;
  std::mutex reads_mu;

  store::Result<std::vector<std::string>> List(const store::Context&, std::string_view dir) override {
    std::string prefix(dir);
    if (!prefix.empty() && !prefix.ends_with('/')) prefix += '/';
    std::vector<std::string> out;
    for (const auto& [k, v] : files) {
      if (k.starts_with(prefix)) out.push_back(k);
    }
    return out;
  }
  store::Result<std::string> Read(const store::Context&, std::string_view path) override {
    {
      std::lock_guard lock(reads_mu);
      reads.emplace_back(path);
    }
    return Find(path);
  }
  store::Result<std::string> ReadRange(const store::Context&, std::string_view path, uint64_t offset,
                                       uint64_t length) override {
    {
      std::lock_guard lock(reads_mu);
      reads.push_back(std::string(path) + " " + std::to_string(offset) + "+" + std::to_string(length));
    }
    auto whole = Find(path);
    if (!whole || offset >= whole->size()) return whole ? std::string() : whole;
    return whole->substr(offset, length == 0 ? std::string::npos : length);
  }
  store::Result<std::string> Find(std::string_view path) const {
    auto it = files.find(std::string(path));
    if (it == files.end()) return std::unexpected(store::NotFoundError());
    return it->second;
  }
  // The reads of files whose path ends with suffix.
  std::vector<std::string> ReadsOf(std::string_view suffix) const {
    std::vector<std::string> out;
    for (const auto& r : reads) {
      if (std::string_view(r).substr(0, r.find(' ')).ends_with(suffix)) out.push_back(r);
    }
    return out;
  }
  void PutLoose(repository::ObjectType type, const std::string& data, std::string id = "") {
    if (id.empty()) id = repository::HashObject(type, data).Hex();
    files[repository::LooseObjectPath(Id(id))] = repository::EncodeLooseObject(type, data);
  }
};

inline std::string DeltaVarint(uint64_t v) {
  std::string out;
  do {
    unsigned char b = v & 0x7f;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v != 0);
  return out;
}

struct PackEntrySpec {
  unsigned type;                 // 1-4 whole objects, 6 offset delta, 7 reference delta
  std::string payload{};         // object data or delta
  uint64_t base_distance = 0;    // type 6
  std::string base_id{};         // type 7, hexadecimal
  std::string id{};              // the id the index lists for this entry (empty: not listed)
};

struct BuiltPack {
  std::string pack;
  std::string index;
  std::vector<uint64_t> offsets;
};

inline void PutBe32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

inline BuiltPack BuildPack(const std::vector<PackEntrySpec>& entries) {
  BuiltPack b;
  b.pack = "PACK";
  PutBe32(b.pack, 2);
  PutBe32(b.pack, static_cast<uint32_t>(entries.size()));
  std::vector<std::pair<std::string, uint64_t>> listed;
  for (const auto& e : entries) {
    uint64_t offset = b.pack.size();
    b.offsets.push_back(offset);
    uint64_t size = e.payload.size();
    unsigned char c = static_cast<unsigned char>((e.type << 4) | (size & 15));
    size >>= 4;
    while (size != 0) {
      b.pack.push_back(static_cast<char>(c | 0x80));
      c = size & 0x7f;
      size >>= 7;
    }
    b.pack.push_back(static_cast<char>(c));
    if (e.type == 6) {
      uint64_t ofs = e.base_distance;
      std::string enc(1, static_cast<char>(ofs & 127));
      while (ofs >>= 7) enc.insert(enc.begin(), static_cast<char>(128 | (--ofs & 127)));
      b.pack += enc;
    } else if (e.type == 7) {
      b.pack += RawOf(e.base_id);
    }
    b.pack += skarnolith::platform::Deflate(e.payload);
    if (!e.id.empty()) listed.emplace_back(RawOf(e.id), offset);
  }
  b.pack += skarnolith::platform::Sha1(b.pack);

  std::sort(listed.begin(), listed.end());
  b.index = std::string("\xff\x74\x4f\x63", 4);
  PutBe32(b.index, 2);
  for (int i = 0; i < 256; ++i) {
    uint32_t n = 0;
    for (const auto& [raw, off] : listed) n += static_cast<unsigned char>(raw[0]) <= i;
    PutBe32(b.index, n);
  }
  for (const auto& [raw, off] : listed) b.index += raw;
  for (size_t i = 0; i < listed.size(); ++i) PutBe32(b.index, 0);
  for (const auto& [raw, off] : listed) PutBe32(b.index, static_cast<uint32_t>(off));
  b.index += std::string(40, '\0');
  return b;
}

inline void AddPack(MemStore& s, const std::string& name, const BuiltPack& b) {
  s.files["objects/pack/" + name + ".pack"] = b.pack;
  s.files["objects/pack/" + name + ".idx"] = b.index;
}

}  // namespace morrowfen::testing
