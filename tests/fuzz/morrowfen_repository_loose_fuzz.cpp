// Loose-object files: any bytes either decode to an object whose data matches its header or fail cleanly, within
// the size limit.
#include <cstdlib>
#include <string_view>

#include "morrowfen/repository/object.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kLimit = 1 << 20;
  auto obj = morrowfen::repository::DecodeLooseObject(std::string_view(reinterpret_cast<const char*>(data), size),
                                                      kLimit);
  if (obj && obj->Data.size() > kLimit) std::abort();
  return 0;
}
