/*
 * Writes the reference advertisement with which Git's upload-pack and receive-pack begin: one
 * packet per ref, the capabilities after a NUL byte in the first, and a flush at the end. The
 * fixed capability lists are built on first use and shared by reference, while the variant for a
 * given HEAD is a changed copy. HeadBranch returns a full ref name, the form that variant takes.
 */
#include "morrowfen/transport/advertise.h"

#include "morrowfen/transport/pktline.h"
#include "morrowfen/store/store.h"
#include "platform/strings.h"

namespace morrowfen::transport {

const std::vector<std::string>& UploadPackCapabilities() {
  static const std::vector<std::string> caps = {
      "multi_ack",   "multi_ack_detailed", "no-done",     "thin-pack",  "side-band",
      "side-band-64k", "ofs-delta",        "no-progress", "include-tag", "allow-tip-sha1-in-want",
      "allow-reachable-sha1-in-want", "symref=HEAD:refs/heads/main", "object-format=sha1", "agent=mfen"};
  return caps;
}

std::vector<std::string> UploadPackCapabilities(const std::string& head) {
  std::vector<std::string> caps = UploadPackCapabilities();
  // Only the symref entry changes, in its place in the list: "refs/heads/dev" gives
  // "symref=HEAD:refs/heads/dev".
  for (auto& cap : caps)
    if (cap.starts_with("symref=HEAD:")) cap = "symref=HEAD:" + head;
  return caps;
}

std::optional<std::string> HeadBranch(const std::map<std::string, std::string>& refs) {
  for (const char* name : {"refs/heads/main", "refs/heads/master"})
    if (refs.count(name)) return name;
  // lower_bound finds the first name not below "refs/heads/", which without branches may be
  // "refs/tags/v1"; hence the second test of the prefix.
  if (auto it = refs.lower_bound("refs/heads/"); it != refs.end() && it->first.starts_with("refs/heads/")) {
    return it->first;
  }
  return std::nullopt;
}

const std::vector<std::string>& ReceivePackCapabilities() {
  static const std::vector<std::string> caps = {"report-status", "report-status-v2", "delete-refs",
                                                "side-band-64k", "quiet",            "atomic",
                                                "ofs-delta",     "push-options",     "object-format=sha1",
                                                "agent=mfen"};
  return caps;
}

const std::vector<std::string>& OfferedReceivePackCapabilities() {
  // Derived from the full list, so that a capability added there is offered here as well.
  static const std::vector<std::string> caps = [] {
    std::vector<std::string> c;
    for (const auto& cap : ReceivePackCapabilities())
      if (cap != "atomic") c.push_back(cap);
    return c;
  }();
  return caps;
}

Status WriteAdvertisedRefs(Writer& out, const std::string& service, const std::map<std::string, std::string>& refs,
                           const std::vector<std::string>& capabilities) {
  if (service != "git-upload-pack" && service != "git-receive-pack") {
    return std::unexpected(skarnolith::platform::Errorf("unsupported service {}", skarnolith::platform::Quote(service)));
  }
  std::vector<std::string> names;
  for (const auto& [name, oid] : refs) {
    // Entries with other names or invalid ids are left out without an error.
    if ((name == "HEAD" || name.starts_with("refs/")) && store::ValidSHA1(oid)) names.push_back(name);
  }
  // The map is sorted; HEAD goes first.
  std::stable_partition(names.begin(), names.end(), [](const std::string& n) { return n == "HEAD"; });
  for (size_t i = 0; i < names.size(); ++i) {
    // ValidSHA1 ignores white space around an id, so it must be trimmed here to keep it out of the
    // packet.
    std::string line = skarnolith::platform::TrimSpaceCopy(refs.at(names[i])) + " " + names[i];
    // The NUL is added as a char; as the string literal "\0" it would count as empty and add
    // nothing.
    if (i == 0) line += '\0' + skarnolith::platform::Join(capabilities, " ");
    line += '\n';
    if (auto st = WritePacket(out, line); !st) return st;
  }
  return WriteFlush(out);
}

Status WriteEmptyReceiveAdvertisement(Writer& out, const std::vector<std::string>& capabilities) {
  std::string line = std::string(40, '0') + " capabilities^{}" + '\0' + skarnolith::platform::Join(capabilities, " ") + "\n";
  if (auto st = WritePacket(out, line); !st) return st;
  return WriteFlush(out);
}

}  // namespace morrowfen::transport
