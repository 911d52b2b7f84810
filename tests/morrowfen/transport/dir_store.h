// A repository store in a local directory, with the same contract as the S3 store: conditional ref updates
// (serialised across processes by a lock file) and create-only object writes.
#pragma once
#include <string>

#include "morrowfen/store/store.h"
#include "morrowfen/transport/services.h"

namespace morrowfen::transport::testing {

class DirStore : public store::ReceiveStore, public ObjectCreator {
 public:
  explicit DirStore(std::string root) : root_(std::move(root)) {}
  Result<std::vector<std::string>> List(const Context& ctx, std::string_view dir) override;
  Result<std::string> Read(const Context& ctx, std::string_view path) override;
  Status Write(const Context& ctx, std::string_view path, std::string_view data) override;
  Status Delete(const Context& ctx, std::string_view path) override;
  Result<store::RefMap> ListRefs(const Context& ctx) override;
  Status CompareAndSwapRef(const Context& ctx, std::string_view ref, std::string_view old_id,
                           std::string_view new_id) override;
  Status Create(const Context& ctx, std::string_view path, std::string_view data) override;

  // Counts of calls, for tests that check what a service asked of the store.
  int writes = 0;
  int creates = 0;

 private:
  Result<std::string> file(std::string_view path) const;
  std::string root_;
};

}  // namespace morrowfen::transport::testing
