#include <thread>

#include "morrowfen/transport/advertise.h"
#include "morrowfen/transport/services.h"

namespace morrowfen::transport {

Status ServeRepository(const Context& ctx, repository::Repository& repo, store::ReceiveStore& store,
                       const std::string& service, BufferedReader& in, Writer& out) {
  // The packs are listed and read while the refs are, and while the client looks at the advertisement: a fetch
  // then finds what its negotiation and pack need already there, instead of a round trip at a time. A push only
  // needs the indexes (to find the bases and history it builds on). Whatever fails here fails again, reported,
  // where it is needed; and it stops when the service ends (a client that only listed the refs needs none of it).
  const Context warmCtx = Context::WithCancel(ctx);
  std::jthread warm([&warmCtx, &repo, fetch = service == "git-upload-pack"] { (void)repo.Warm(warmCtx, fetch); });
  struct StopWarm {
    const Context& ctx;
    ~StopWarm() { ctx.Cancel(); }
  } stopWarm{warmCtx};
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
