// git-remote-mfentest: the remote helper over a repository kept in a local directory, for tests that drive real
// git through the transport services. URLs read mfentest://<absolute directory>.
#include <unistd.h>

#include <cstdio>

#include "morrowfen/repository/repository.h"
#include "morrowfen/store/dir_store.h"
#include "morrowfen/transport/remote_helper.h"
#include "morrowfen/transport/services.h"
#include "platform/files.h"

using namespace morrowfen::transport;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  ResolverFunc resolver([](const Context& ctx, const std::string& address, const std::string& service,
                           BufferedReader& in, Writer& out) -> Status {
    std::string root = address.substr(std::string_view("mfentest://").size());
    if (auto st = skarnolith::platform::MkdirAll(root, 0755); !st) return st;
    auto store = std::make_shared<morrowfen::store::DirStore>(root);
    auto repo = morrowfen::repository::Repository::Open(store, store);
    return ServeRepository(ctx, *repo, *store, service, in, out);
  });
  FdReader in(STDIN_FILENO);
  FdWriter out(STDOUT_FILENO);
  FdWriter err(STDERR_FILENO);
  auto st = ServeRemoteHelper(Context::Background(), &resolver, args, in, out, err);
  if (!st) {
    std::fprintf(stderr, "Error: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
