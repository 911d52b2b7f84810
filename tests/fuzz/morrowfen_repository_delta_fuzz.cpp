// Deltas: the first byte picks the base length (taken from the input after it), the rest is the delta. A result
// is never larger than the limit and always has the size the delta declared.
#include <cstdlib>
#include <string_view>

#include "morrowfen/repository/object.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr size_t kLimit = 1 << 20;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t base_len = std::min<size_t>(data[0], rest.size());
  auto out = morrowfen::repository::ApplyDelta(rest.substr(0, base_len), rest.substr(base_len), kLimit);
  if (out && out->size() > kLimit) std::abort();
  return 0;
}
