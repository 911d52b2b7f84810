// Any parsed JSON text is written as valid JSON that parses back to the same value.
#include <cstdlib>
#include <string_view>

#include "platform/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = skarnolith::platform::ParseJSON(text);
  if (!v) return 0;
  std::string out = skarnolith::platform::WriteJSON(*v);
  auto back = skarnolith::platform::ParseJSON(out);
  if (!back || *back != *v) std::abort();
  if (skarnolith::platform::WriteJSON(*back) != out) std::abort();
  return 0;
}
