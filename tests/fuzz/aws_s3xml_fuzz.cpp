// S3's XML answers: listings and error bodies of any bytes parse or fail cleanly.
#include <string_view>

#include "aws/s3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  (void)skarnolith::aws::ParseListObjectsV2(xml);
  (void)skarnolith::aws::ParseS3Error(xml);
  return 0;
}
