// Commit, tree, tag and signature texts: every parser takes any bytes without fault, and the ids it returns are
// valid.
#include <cstdlib>
#include <string_view>

#include "morrowfen/repository/object.h"
#include "morrowfen/store/store.h"

using namespace morrowfen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto c = repository::ParseCommitData(repository::ObjectId(), text)) {
    if (!store::ValidSHA1(c->Tree.Hex())) std::abort();
    for (const auto& p : c->Parents) {
      if (!store::ValidSHA1(p.Hex())) std::abort();
    }
  }
  if (auto t = repository::ParseTree(text)) {
    for (const auto& e : *t) {
      if (e.OID.Hex().size() != 40 || e.Mode.empty()) std::abort();
    }
  }
  if (auto target = repository::TagTarget(text)) {
    if (!store::ValidSHA1(target->Hex())) std::abort();
  }
  (void)repository::ParseSignature(text);
  return 0;
}
