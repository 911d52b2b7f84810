// A pack on local disk: the pack a push sends, spooled as it arrives, or the pack a repacking writes. Kept in an
// unnamed temporary file and read through a read-only mapping, so that a pack larger than memory is checked and
// stored without being held whole.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "morrowfen/repository/object.h"
#include "morrowfen/repository/pack_entry.h"
#include "morrowfen/repository/pack_index.h"
#include "morrowfen/store/store.h"
#include "morrowfen/transport/io.h"

namespace morrowfen::transport {

using repository::IndexEntry;

class PackFile : public Writer {
 public:
  // An unnamed file in the temporary directory ($TMPDIR, else /tmp).
  static Result<std::unique_ptr<PackFile>> Create();
  ~PackFile() override;
  PackFile(const PackFile&) = delete;
  PackFile& operator=(const PackFile&) = delete;

  // Appends at the end.
  Status Write(std::string_view data) override;
  // The rest of in, failing with tooLarge once more than limit bytes arrive.
  Status Spool(BufferedReader& in, uint64_t limit, const Error& tooLarge);
  uint64_t size() const { return size_; }
  // The whole file, mapped; valid until the file next changes.
  Result<std::string_view> View();
  // Lets go of the mapped pages read so far (the view stays valid; what is read again comes back from the file),
  // so that reading a large pack through the view does not hold it in memory.
  void Release();
  // Bytes [offset, offset + n) read from the file (fewer at its end), not through the mapping.
  Result<std::string> ReadAt(uint64_t offset, size_t n) const;

  // What the pack is stored as: "pack-" and the hexadecimal checksum, and its version 2 index.
  struct Finished {
    std::string Name;
    std::string Index;
  };
  // Makes a complete pack of the received one: appends each base as a whole object (a thin pack's outside
  // bases, so that the stored pack stands alone), sets the object count, computes every entry's CRC-32 and the
  // trailing checksum anew, and builds the index. entries lists the pack's objects (their offsets).
  struct Base {
    repository::ObjectId Id;
    repository::ObjectType Type;
    std::string Data;
  };
  Result<Finished> Finish(std::vector<IndexEntry> entries, const std::vector<Base>& bases);

  // Uploads the pack and then its index (the index makes the pack visible to readers) under objects/pack/.
  Status Store(const skarnolith::platform::Context& ctx, store::Writer& store, const Finished& f);

 private:
  explicit PackFile(int fd) : fd_(fd) {}
  void Unmap();
  Status Truncate(uint64_t size);
  Status WriteAt(uint64_t offset, std::string_view data);
  int fd_;
  uint64_t size_ = 0;
  void* map_ = nullptr;
  uint64_t mapped_ = 0;
};

}  // namespace morrowfen::transport
