// The reference advertisement that opens both services, and the capabilities each offers.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "morrowfen/transport/io.h"

namespace morrowfen::transport {

// What upload-pack offers, in order.
const std::vector<std::string>& UploadPackCapabilities();
// The library's receive-pack capabilities ("atomic" included) and the list offered to Git, without "atomic".
const std::vector<std::string>& ReceivePackCapabilities();
const std::vector<std::string>& OfferedReceivePackCapabilities();

// HEAD first, then the "refs/" names with valid ids in ascending order; the first line carries the capabilities.
// With no reference only the flush packet is written.
Status WriteAdvertisedRefs(Writer& out, const std::string& service, const std::map<std::string, std::string>& refs,
                           const std::vector<std::string>& capabilities);

// The form an empty push target advertises: one "capabilities^{}" line with the zero id, then a flush.
Status WriteEmptyReceiveAdvertisement(Writer& out, const std::vector<std::string>& capabilities);

}  // namespace morrowfen::transport
