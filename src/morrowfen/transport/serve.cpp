#include "morrowfen/transport/advertise.h"
#include "morrowfen/transport/services.h"

namespace morrowfen::transport {

Status ServeRepository(const Context& ctx, repository::Repository& repo, store::ReceiveStore& store,
                       const std::string& service, BufferedReader& in, Writer& out) {
  auto refs = store::ReadRefs(ctx, store);
  if (!refs) return std::unexpected(refs.error());
  if (auto main = refs->find("refs/heads/main"); main != refs->end()) (*refs)["HEAD"] = main->second;
  if (service == "git-upload-pack") {
    if (auto st = WriteAdvertisedRefs(out, service, *refs, UploadPackCapabilities()); !st) return st;
    return ServeUploadPack(ctx, repo, in, out, &*refs);
  }
  auto st = refs->empty() ? WriteEmptyReceiveAdvertisement(out, OfferedReceivePackCapabilities())
                          : WriteAdvertisedRefs(out, service, *refs, OfferedReceivePackCapabilities());
  if (!st) return st;
  return ServeReceivePack(ctx, repo, store, in, out);
}

}  // namespace morrowfen::transport
