#include "morrowfen/store/s3/s3_store.h"

namespace morrowfen::store::s3 {

namespace sp = skarnolith::platform;

Result<std::shared_ptr<Store>> Store::New(std::shared_ptr<skarnolith::aws::S3Client> client, std::string_view bucket,
                                          std::string_view prefix) {
  if (!client) return sp::Fail("S3 client is required");
  (void)bucket;
  (void)prefix;
  return sp::Fail("S3 store: not built yet");
}

Result<std::vector<std::string>> Store::List(const Context&, std::string_view) { return sp::Fail("not built yet"); }
Result<std::string> Store::Read(const Context&, std::string_view) { return sp::Fail("not built yet"); }
Result<std::string> Store::ReadRange(const Context&, std::string_view, uint64_t, uint64_t) {
  return sp::Fail("not built yet");
}
Status Store::Write(const Context&, std::string_view, std::string_view) { return sp::Fail("not built yet"); }
Status Store::Delete(const Context&, std::string_view) { return sp::Fail("not built yet"); }
Result<RefMap> Store::ListRefs(const Context& ctx) { return ReadRefs(ctx, *this); }
Status Store::CompareAndSwapRef(const Context&, std::string_view, std::string_view, std::string_view) {
  return sp::Fail("not built yet");
}
Status Store::CompareAndSwap(const Context&, std::string_view, const ExpectedState&, std::string_view) {
  return sp::Fail("not built yet");
}
Result<std::string> Store::ObjectName(std::string_view, bool) const { return sp::Fail("not built yet"); }
Error Store::AccessError(std::string_view, std::string_view, const Error& cause) const { return cause; }

}  // namespace morrowfen::store::s3
