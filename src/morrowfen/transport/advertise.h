// The reference advertisement that opens both services, and the capabilities each offers.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "morrowfen/transport/io.h"

namespace morrowfen::transport {

// What upload-pack offers, in order; the symref names refs/heads/main.
const std::vector<std::string>& UploadPackCapabilities();
// The same with the symref naming head (a full ref name).
std::vector<std::string> UploadPackCapabilities(const std::string& head);

// The branch HEAD names: refs/heads/main when it exists, else refs/heads/master, else the first branch in name
// order; nothing without branches.
std::optional<std::string> HeadBranch(const std::map<std::string, std::string>& refs);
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
