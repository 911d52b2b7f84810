#include "morrowfen/repository/repository.h"

namespace morrowfen::repository {

namespace sp = skarnolith::platform;

struct Repository::Impl {};

Option WithVerifyObjects(bool verify) {
  return [verify](Options& o) { o.VerifyObjects = verify; };
}
Option WithMaxObjectSize(size_t bytes) {
  return [bytes](Options& o) { o.MaxObjectSize = bytes; };
}

std::shared_ptr<Repository> Repository::Open(std::shared_ptr<store::Reader> objects,
                                             std::shared_ptr<store::RefStore> refs,
                                             std::initializer_list<Option> options) {
  std::shared_ptr<Repository> r(new Repository());
  for (const auto& opt : options) opt(r->opts_);
  r->objects_ = std::move(objects);
  r->refs_ = std::move(refs);
  r->impl_ = std::make_unique<Impl>();
  return r;
}

Repository::~Repository() = default;

Result<repository::Object> Repository::Object(const Context&, std::string_view) {
  return sp::Fail("repository reader: not built yet");
}

Result<repository::Commit> Repository::Commit(const Context&, std::string_view) {
  return sp::Fail("repository reader: not built yet");
}

Result<std::vector<OID>> Repository::ReachableObjects(const Context&, const std::vector<std::string>&,
                                                      const std::vector<std::string>&) {
  return sp::Fail("repository reader: not built yet");
}

}  // namespace morrowfen::repository
