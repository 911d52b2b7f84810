// The object store in a local directory (a bare repository as Git writes it): for tests, benchmarks and local
// mirrors. Reference updates are compare-and-swap under a lock file, so pushes racing through separate processes
// are serialised; objects can be created without replacing one already there.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "morrowfen/store/store.h"

namespace morrowfen::store {

class DirStore : public ReceiveStore, public ObjectCreator {
 public:
  explicit DirStore(std::string root) : root_(std::move(root)) {}

  Result<std::vector<std::string>> List(const Context& ctx, std::string_view dir) override;
  Result<std::string> Read(const Context& ctx, std::string_view path) override;
  Result<std::string> ReadRange(const Context& ctx, std::string_view path, uint64_t offset,
                                uint64_t length) override;
  Status Write(const Context& ctx, std::string_view path, std::string_view data) override;
  Status Delete(const Context& ctx, std::string_view path) override;
  Result<RefMap> ListRefs(const Context& ctx) override;
  // A packed-only ref has its packed value; a move writes the ref's own file, a delete also drops its packed line.
  Status CompareAndSwapRef(const Context& ctx, std::string_view ref, std::string_view old_id,
                           std::string_view new_id) override;
  // Create-only: an existing file is kept, even when another process creates it at the same moment.
  Status Create(const Context& ctx, std::string_view path, std::string_view data) override;

  const std::string& root() const { return root_; }

 private:
  Result<std::string> FilePath(std::string_view path, bool allow_directory = false) const;
  std::string root_;
  std::mutex refs_mu_;
};

}  // namespace morrowfen::store
