// The program's resolver for the remote helper: a capability from the controller per connection, an S3 store and
// repository reader from it, the advertisement, then the service.
#include <unistd.h>

#include <cstdio>

#include "aws/s3.h"
#include "gitremote/client.h"
#include "morrowfen/repository/repository.h"
#include "morrowfen/store/s3/s3_store.h"
#include "morrowfen/transport/remote_helper.h"
#include "morrowfen/transport/repack.h"
#include "morrowfen/transport/services.h"

namespace skarnolith::gitremote {

using platform::Error;
using platform::Fail;
namespace mt = morrowfen::transport;

namespace {

struct Opened {
  std::shared_ptr<morrowfen::store::s3::Store> store;
  std::shared_ptr<morrowfen::repository::Repository> repo;
};

// The repository behind a logical name, with the S3 credentials the controller grants for reading or writing it.
Result<Opened> openRepository(const Client& client, const Context& ctx, const std::string& logical, bool write) {
  Json capability;
  if (auto st = client.Call(ctx, {{"action", "capability"}, {"repo", logical}, {"write", write}}, &capability); !st) {
    return Fail(st.error());
  }
  aws::Credentials creds;
  creds.AccessKeyID = platform::JsonString(capability, "accessKey").value_or("");
  creds.SecretAccessKey = platform::JsonString(capability, "secretKey").value_or("");
  creds.SessionToken = platform::JsonString(capability, "token").value_or("");
  aws::S3ClientOptions opts;
  opts.Region = platform::JsonString(capability, "region").value_or("");
  opts.Credentials = std::make_shared<aws::CredentialsCache>(std::make_shared<aws::StaticCredentialsProvider>(creds));
  auto s3 = std::make_shared<aws::S3Client>(opts);
  auto store = morrowfen::store::s3::Store::New(s3, platform::JsonString(capability, "bucket").value_or(""),
                                                 platform::JsonString(capability, "prefix").value_or(""));
  if (!store) return Fail(store.error());
  auto repo = morrowfen::repository::Repository::Open(*store, *store);
  return Opened{*store, repo};
}

Status serveConnection(const Client& client, const Context& ctx, const std::string& address,
                       const std::string& service, mt::BufferedReader& in, mt::Writer& out) {
  auto logical = Logical(address);
  if (!logical) return Fail(logical.error());
  auto opened = openRepository(client, ctx, *logical, service == "git-receive-pack");
  if (!opened) return Fail(opened.error());
  return mt::ServeRepository(ctx, *opened->repo, *opened->store, service, in, out);
}

}  // namespace

Status Client::Remote(const Context& ctx, const std::vector<std::string>& args) const {
  mt::ResolverFunc resolver([this](const Context& c, const std::string& address, const std::string& service,
                                   mt::BufferedReader& in, mt::Writer& out) {
    return serveConnection(*this, c, address, service, in, out);
  });
  mt::FdReader in(STDIN_FILENO);
  mt::FdWriter out(STDOUT_FILENO);
  mt::FdWriter err(STDERR_FILENO);
  return mt::ServeRemoteHelper(ctx, &resolver, args, in, out, err);
}

Status Client::Repack(const Context& ctx, const std::string& logical, bool prune) const {
  auto opened = openRepository(*this, ctx, logical, true);
  if (!opened) return Fail(opened.error());
  auto done = mt::Repack(ctx, *opened->repo, *opened->store, {.PruneUnreachable = prune});
  if (!done) return Fail(done.error());
  std::string msg = done->Pack.empty() ? std::string("Nothing reachable to pack")
                                       : fmt::format("Packed {} objects into {}", done->Objects, done->Pack);
  msg += fmt::format("; removed {} packs and {} loose objects.\n", done->PacksRemoved, done->LooseRemoved);
  std::fwrite(msg.data(), 1, msg.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace skarnolith::gitremote
