// The local-directory store for tests that run real git: reference updates serialised across processes (two
// pushes race through two helper processes) and create-only object writes, as the S3 store gives them.
#pragma once
#include <string>

#include "morrowfen/store/dir_store.h"
#include "morrowfen/transport/services.h"

namespace morrowfen::transport::testing {

class SharedDirStore : public store::DirStore, public ObjectCreator {
 public:
  using store::DirStore::DirStore;
  Status CompareAndSwapRef(const Context& ctx, std::string_view ref, std::string_view old_id,
                           std::string_view new_id) override;
  Status Create(const Context& ctx, std::string_view path, std::string_view data) override;
};

}  // namespace morrowfen::transport::testing
