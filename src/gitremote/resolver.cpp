// The program's resolver for the remote helper: a capability from the controller per connection, an S3 store and
// repository reader from it, the advertisement, then the service.
#include <unistd.h>

#include "aws/s3.h"
#include "gitremote/client.h"
#include "morrowfen/repository/repository.h"
#include "morrowfen/store/s3/s3_store.h"
#include "morrowfen/transport/remote_helper.h"
#include "morrowfen/transport/services.h"

namespace skarnolith::gitremote {

using platform::Error;
using platform::Fail;
namespace mt = morrowfen::transport;

namespace {

Status serveConnection(const Client& client, const Context& ctx, const std::string& address,
                       const std::string& service, mt::BufferedReader& in, mt::Writer& out) {
  auto logical = Logical(address);
  if (!logical) return Fail(logical.error());
  bool write = service == "git-receive-pack";
  Json capability;
  if (auto st = client.Call(ctx, {{"action", "capability"}, {"repo", *logical}, {"write", write}}, &capability); !st) {
    return st;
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
  return mt::ServeRepository(ctx, *repo, **store, service, in, out);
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

}  // namespace skarnolith::gitremote
