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

// The S3 store with create-only object writes: stored history is never replaced.
class CreatingStore : public morrowfen::store::ReceiveStore, public mt::ObjectCreator {
 public:
  CreatingStore(std::shared_ptr<aws::S3Client> client, std::shared_ptr<morrowfen::store::s3::Store> store)
      : client_(std::move(client)), store_(std::move(store)) {}
  Result<std::vector<std::string>> List(const Context& ctx, std::string_view dir) override {
    return store_->List(ctx, dir);
  }
  Result<std::string> Read(const Context& ctx, std::string_view path) override { return store_->Read(ctx, path); }
  Result<std::string> ReadRange(const Context& ctx, std::string_view path, uint64_t offset,
                                uint64_t length) override {
    return store_->ReadRange(ctx, path, offset, length);
  }
  Status Write(const Context& ctx, std::string_view path, std::string_view data) override {
    return store_->Write(ctx, path, data);
  }
  Status Delete(const Context& ctx, std::string_view path) override { return store_->Delete(ctx, path); }
  Result<morrowfen::store::RefMap> ListRefs(const Context& ctx) override { return store_->ListRefs(ctx); }
  Status CompareAndSwapRef(const Context& ctx, std::string_view ref, std::string_view old_id,
                           std::string_view new_id) override {
    return store_->CompareAndSwapRef(ctx, ref, old_id, new_id);
  }
  Status Create(const Context& ctx, std::string_view path, std::string_view data) override {
    auto key = store_->ObjectName(path);
    if (!key) return Fail(key.error());
    aws::PutObjectInput in;
    in.Bucket = store_->bucket();
    in.Key = *key;
    in.Body = std::string(data);
    in.IfNoneMatch = "*";
    // 412: the object exists and is kept. 409: a concurrent write of the same key is under way; asking again
    // either creates the object or finds it.
    for (int attempt = 1;; ++attempt) {
      auto put = client_->PutObject(ctx, in);
      if (put) return {};
      bool conflict = put.error().message().find("ConditionalRequestConflict") != std::string::npos;
      if (put.error().Is(aws::kS3PreconditionFailed) && !conflict) return {};
      if (!conflict || attempt == 4) return Fail(put.error().Wrap(fmt::format("write s3://{}/{}", in.Bucket, in.Key)));
    }
  }

 private:
  std::shared_ptr<aws::S3Client> client_;
  std::shared_ptr<morrowfen::store::s3::Store> store_;
};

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
  auto receive = std::make_shared<CreatingStore>(s3, *store);
  auto repo = morrowfen::repository::Repository::Open(receive, receive);
  return mt::ServeRepository(ctx, *repo, *receive, service, in, out);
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
