/*
 * Spools a pack into an unlinked temporary file, completes it and uploads it with its index. The
 * descriptor and size_ are the lasting state; the mapping is a cache that View makes on demand and
 * that WriteAt and Truncate drop, so a view taken before a change must be taken again after it. A
 * caller fills the file with Write or Spool, then calls Finish, then passes its result to Store.
 */
#include "morrowfen/transport/pack_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/sha1.h"
#include "platform/zlib.h"

namespace morrowfen::transport {

namespace sp = skarnolith::platform;
using repository::ObjectId;

namespace {

Error sysError(std::string_view what) { return sp::Errorf("{}: {}", what, std::strerror(errno)); }

// How much of the mapped pack is read before its pages are let go.
constexpr size_t kReleaseEvery = size_t{32} << 20;

// Reads big-endian: bytes 00 00 01 02 give 258. The cast keeps a byte above 0x7f from being
// sign-extended into v. The caller ensures that at + 4 lies within p.
uint32_t be32(std::string_view p, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(p[at + i]);
  return v;
}

}  // namespace

Result<std::unique_ptr<PackFile>> PackFile::Create() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/mfen-pack-XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) return std::unexpected(sysError("create temporary pack file"));
  unlink(path.c_str());  // nothing to clean up on any way out: the file goes with its descriptor
  return std::unique_ptr<PackFile>(new PackFile(fd));
}

PackFile::~PackFile() {
  Unmap();
  close(fd_);
}

void PackFile::Unmap() {
  if (map_) munmap(map_, mapped_);
  map_ = nullptr;
  mapped_ = 0;
}

// The mapping is dropped first, since it keeps the length it was made with. A failure part way
// leaves size_ as it was, so the next Write starts again at the old end.
Status PackFile::WriteAt(uint64_t offset, std::string_view data) {
  Unmap();
  while (!data.empty()) {
    ssize_t n = pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("write temporary pack file"));
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  // Overwriting inside the file leaves the size alone: 4 bytes at offset 8 of a 1000-byte file
  // keep it at 1000, while 24 bytes at 1000 make it 1024.
  size_ = std::max(size_, offset);
  return {};
}

Status PackFile::Write(std::string_view data) { return WriteAt(size_, data); }

Status PackFile::Truncate(uint64_t size) {
  Unmap();
  if (ftruncate(fd_, static_cast<off_t>(size)) != 0) return std::unexpected(sysError("truncate temporary pack file"));
  size_ = size;
  return {};
}

Status PackFile::Spool(BufferedReader& in, uint64_t limit, const Error& tooLarge) {
  std::string buf(1 << 16, '\0');
  for (;;) {
    auto n = in.Read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    // Checked before the write, so Spool does not take the file past limit; bytes already in the
    // file count too.
    if (size_ + *n > limit) return std::unexpected(tooLarge);
    if (auto st = Write(std::string_view(buf.data(), *n)); !st) return st;
  }
}

Result<std::string_view> PackFile::View() {
  // mmap refuses a length of zero.
  if (size_ == 0) return std::string_view();
  if (!map_) {
    void* m = mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
    if (m == MAP_FAILED) return std::unexpected(sysError("map temporary pack file"));
    map_ = m;
    mapped_ = size_;
  }
  return std::string_view(static_cast<const char*>(map_), mapped_);
}

Result<std::string> PackFile::ReadAt(uint64_t offset, size_t n) const {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd_, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(sysError("read temporary pack file"));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

void PackFile::Release() {
  if (map_) (void)madvise(map_, mapped_, MADV_DONTNEED);
}

Result<PackFile::Finished> PackFile::Finish(std::vector<IndexEntry> entries, const std::vector<Base>& bases) {
  auto view = View();
  if (!view) return std::unexpected(view.error());
  // A 12-byte header and a 20-byte trailer are the least a pack has; this also keeps the
  // subtractions of 20 below from wrapping.
  if (view->size() < 32 || !view->starts_with("PACK")) return std::unexpected(Error("invalid pack file"));
  uint64_t count = be32(*view, 8);
  if (!bases.empty()) {
    // The old trailer goes so that the bases follow the last entry directly. This unmaps the file,
    // so view is dead from here until it is taken again; count was read before.
    if (auto st = Truncate(size_ - 20); !st) return std::unexpected(st.error());
    for (const auto& b : bases) {
      auto h = repository::PackObjectHeader(static_cast<int>(b.Type), static_cast<int64_t>(b.Data.size()));
      if (!h) return std::unexpected(h.error());
      entries.push_back({b.Id, size_, 0});
      if (auto st = Write(*h + sp::Deflate(b.Data)); !st) return std::unexpected(st.error());
    }
    count += bases.size();
    if (count > UINT32_MAX) return std::unexpected(Error("too many pack objects"));
    std::string c;
    for (int s = 24; s >= 0; s -= 8) c.push_back(static_cast<char>((count >> s) & 0xff));
    if (auto st = WriteAt(8, c); !st) return std::unexpected(st.error());
    // Hashed only after the count is patched, since the trailer covers the header too.
    sp::Sha1Hasher h;
    auto body = View();
    if (!body) return std::unexpected(body.error());
    for (size_t at = 0; at < body->size(); at += kReleaseEvery) {
      h.Update(body->substr(at, kReleaseEvery));
      Release();
    }
    if (auto st = Write(h.Final()); !st) return std::unexpected(st.error());
  }
  view = View();
  if (!view) return std::unexpected(view.error());
  const std::string_view pack = *view;
  const uint64_t end = pack.size() - 20;
  // Entries carry no length: each one ends where the next begins, the last at the trailer. With
  // offsets 12 and 150 and end at 400, the CRCs cover 12 to 150 and 150 to 400. Duplicates must
  // still be in the list here, or the entry before one would be stretched over it.
  std::sort(entries.begin(), entries.end(), [](const IndexEntry& a, const IndexEntry& b) { return a.Offset < b.Offset; });
  uint64_t read = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const uint64_t from = entries[i].Offset;
    const uint64_t to = i + 1 < entries.size() ? entries[i + 1].Offset : end;
    if (from > to || to > end) return std::unexpected(Error("invalid pack entry offsets"));
    entries[i].Crc32 = repository::Crc32(pack.substr(from, to - from));
    if ((read += to - from) >= kReleaseEvery) {
      Release();
      read = 0;
    }
  }
  // An object the pack holds twice is listed once.
  std::sort(entries.begin(), entries.end(), [](const IndexEntry& a, const IndexEntry& b) {
    // Offset breaks the tie, so the copy nearest the start of the pack is the one std::unique
    // keeps.
    return a.Id != b.Id ? a.Id < b.Id : a.Offset < b.Offset;
  });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const IndexEntry& a, const IndexEntry& b) { return a.Id == b.Id; }),
                entries.end());
  const std::string_view checksum = pack.substr(end);
  Finished f;
  f.Name = "pack-" + ObjectId::FromRaw(checksum).Hex();
  f.Index = repository::EncodePackIndex(std::move(entries), checksum);
  return f;
}

Status PackFile::Store(const skarnolith::platform::Context& ctx, store::Writer& store, const Finished& f) {
  auto view = View();
  if (!view) return std::unexpected(view.error());
  const std::string base = "objects/pack/" + f.Name;
  // A pack's name is its checksum: one already there under the name is this one, and is kept.
  auto* creator = dynamic_cast<store::ObjectCreator*>(&store);
  auto put = [&](const std::string& path, std::string_view data) {
    return creator ? creator->Create(ctx, path, data) : store.Write(ctx, path, data);
  };
  // A store that takes pieces gets the pack read from the file as it is sent: the pack is never held whole.
  if (auto* pieces = dynamic_cast<store::PieceCreator*>(&store)) {
    // ReadAt does not use the mapping, so the pages read so far can go before the upload.
    Release();
    auto st = pieces->CreateFromPieces(ctx, base + ".pack", size_, [this](uint64_t offset, size_t n) {
      return ReadAt(offset, n);
    });
    if (!st) return st;
  } else if (auto st = put(base + ".pack", *view); !st) {
    return st;
  }
  // Reached only once the pack is stored, so a failed pack upload does not go on to write an index
  // for it.
  return put(base + ".idx", f.Index);
}

}  // namespace morrowfen::transport
