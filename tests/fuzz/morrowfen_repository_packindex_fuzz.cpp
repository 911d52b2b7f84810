// Pack indexes (version 2): any bytes parse or fail cleanly; a parsed index holds as many offsets as ids.
#include <cstdlib>
#include <string_view>

#include "morrowfen/repository/pack_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto idx = morrowfen::repository::ParsePackIndex(std::string_view(reinterpret_cast<const char*>(data), size));
  if (idx && idx->IDs.size() != idx->count() * 20) std::abort();
  if (idx && idx->count() > 0) (void)idx->EntryEnd(idx->Offsets[0]);
  return 0;
}
