// Pack files through the reader: the input is up to eight 2-byte entry offsets (after a count byte) and then the
// pack. An index lists ids 01..., 02..., ... at those offsets, and each id is read, whole pack and entry by entry,
// so that headers, both delta kinds, chains, loops (reference deltas name the listed ids) and limits are reached.
#include <cstdlib>
#include <map>
#include <string>

#include "morrowfen/repository/repository.h"

using namespace morrowfen;

namespace {

class MemReader : public store::Reader {
 public:
  std::map<std::string, std::string> files;
  store::Result<std::vector<std::string>> List(const store::Context&, std::string_view dir) override {
    std::vector<std::string> out;
    for (const auto& [k, v] : files) {
      if (k.starts_with(std::string(dir) + "/")) out.push_back(k);
    }
    return out;
  }
  store::Result<std::string> Read(const store::Context&, std::string_view path) override {
    auto it = files.find(std::string(path));
    if (it == files.end()) return std::unexpected(store::NotFoundError());
    return it->second;
  }
};

void Be32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t n = std::min<size_t>(data[0] % 9, (size - 1) / 2);
  std::vector<uint32_t> offsets;
  for (size_t i = 0; i < n; ++i) offsets.push_back(static_cast<uint32_t>(data[1 + 2 * i]) << 8 | data[2 + 2 * i]);
  std::string pack(reinterpret_cast<const char*>(data) + 1 + 2 * n, size - 1 - 2 * n);

  // Ids 0101..., 0202..., sorted by construction.
  std::string index("\xff\x74\x4f\x63", 4);
  Be32(index, 2);
  for (int i = 0; i < 256; ++i) Be32(index, static_cast<uint32_t>(std::min<size_t>(n, static_cast<size_t>(i))));
  for (size_t i = 0; i < n; ++i) index += std::string(20, static_cast<char>(i + 1));
  for (size_t i = 0; i < n; ++i) Be32(index, 0);
  for (auto o : offsets) Be32(index, o);
  index += std::string(40, '\0');

  auto mem = std::make_shared<MemReader>();
  mem->files["objects/pack/f.idx"] = index;
  mem->files["objects/pack/f.pack"] = pack;
  for (size_t whole : {size_t{1} << 20, size_t{0}}) {
    auto repo = repository::Repository::Open(mem, nullptr, {repository::WithVerifyObjects(false), repository::WithMaxObjectSize(1 << 16),
                                                            [whole](repository::Options& o) {
                                                              o.PackWholeBytes = whole;
                                                              o.MaxDeltaDepth = 64;
                                                            }});
    for (size_t i = 0; i < n; ++i) {
      std::string id;
      for (int k = 0; k < 20; ++k) id += fmt::format("{:02x}", i + 1);
      auto obj = repo->Object(store::Context::Background(), *repository::ObjectId::Parse(id));
      if (obj && obj->Data.size() > (1 << 16)) std::abort();
    }
  }
  return 0;
}
