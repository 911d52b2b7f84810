// Git's remote-helper dialogue, offering only "connect": Git then speaks its smart protocol directly with the
// service that the resolver opens for the connection.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "morrowfen/transport/io.h"
#include "platform/context.h"

namespace morrowfen::transport {

using skarnolith::platform::Context;

// Serves one connection: the address is the remote URL, the service "git-upload-pack" or "git-receive-pack".
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual Status Serve(const Context& ctx, const std::string& address, const std::string& service,
                       BufferedReader& in, Writer& out) = 0;
};

class ResolverFunc : public Resolver {
 public:
  using Fn = std::function<Status(const Context&, const std::string&, const std::string&, BufferedReader&, Writer&)>;
  explicit ResolverFunc(Fn fn) : fn_(std::move(fn)) {}
  Status Serve(const Context& ctx, const std::string& address, const std::string& service, BufferedReader& in,
               Writer& out) override {
    return fn_(ctx, address, service, in, out);
  }

 private:
  Fn fn_;
};

// The URL among Git's arguments: the second when there are two, else the first, trimmed.
std::string RemoteHelperAddress(const std::vector<std::string>& args);

Status ServeRemoteHelper(const Context& ctx, Resolver* resolver, const std::vector<std::string>& args, Reader& in,
                         Writer& out, Writer& err);

}  // namespace morrowfen::transport
