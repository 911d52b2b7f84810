#include "morrowfen/transport/advertise.h"
#include "morrowfen/transport/services.h"

namespace morrowfen::transport {

Status ServeRepository(const Context& ctx, repository::Repository& repo, store::ReceiveStore& store,
                       const std::string& service, BufferedReader& in, Writer& out) {
  auto refs = store::ReadRefs(ctx, store);
  if (!refs) return std::unexpected(refs.error());
  auto head = HeadBranch(*refs);
  if (head) (*refs)["HEAD"] = refs->at(*head);
  if (service == "git-upload-pack") {
    auto caps = head ? UploadPackCapabilities(*head) : UploadPackCapabilities();
    if (auto st = WriteAdvertisedRefs(out, service, *refs, caps); !st) return st;
    return ServeUploadPack(ctx, repo, in, out, &*refs);
  }
  auto st = refs->empty() ? WriteEmptyReceiveAdvertisement(out, OfferedReceivePackCapabilities())
                          : WriteAdvertisedRefs(out, service, *refs, OfferedReceivePackCapabilities());
  if (!st) return st;
  auto served = ServeReceivePack(ctx, repo, store, in, out, &*refs);
  if (!served && served.error().Is(ErrReported)) return {};
  return served;
}

}  // namespace morrowfen::transport
