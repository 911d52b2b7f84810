// Any text given as the configuration file either fails to decode with an error, or decodes to a record whose
// written form decodes again to the same written form.
#include <cstdlib>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = skarnolith::config::Decode(text);
  if (!cfg) return 0;
  auto encoded = skarnolith::config::Encode(*cfg);
  if (!encoded) std::abort();
  auto again = skarnolith::config::Decode(*encoded);
  if (!again) std::abort();
  auto encoded_again = skarnolith::config::Encode(*again);
  if (!encoded_again || *encoded_again != *encoded) std::abort();
  return 0;
}
