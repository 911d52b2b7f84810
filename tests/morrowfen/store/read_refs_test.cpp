#include <gtest/gtest.h>

#include <map>

#include "morrowfen/store/store.h"

namespace morrowfen::store {
namespace {

// A listing that can name files a later read no longer finds, and reads that fail.
class ListedReader : public Reader {
 public:
  std::vector<std::string> listed;
  std::map<std::string, Result<std::string>> files;

  Result<std::vector<std::string>> List(const Context&, std::string_view dir) override {
    std::vector<std::string> out;
    for (const auto& name : listed) {
      if (name.starts_with(dir)) out.push_back(name);
    }
    return out;
  }
  Result<std::string> Read(const Context&, std::string_view path) override {
    auto it = files.find(std::string(path));
    if (it == files.end()) return std::unexpected(NotFoundError());
    return it->second;
  }
};

TEST(ReadRefs, ARefDeletedAfterTheListingIsAbsent) {
  const std::string a(40, 'a'), b(40, 'B');
  ListedReader r;
  r.listed = {"refs/heads/gone", "refs/heads/main", "refs/tags/v1"};
  r.files.emplace("refs/heads/main", b + "\n");
  r.files.emplace("refs/tags/v1", "garbage\n");
  r.files.emplace("packed-refs", "# comment\n" + a + " refs/heads/gone\n" + a + " refs/heads/main\n^" + a + "\n" + a +
                                     " HEAD\n" + a + " refs/tags/v1 extra\n");
  auto refs = ReadRefs(Context::Background(), r);
  ASSERT_TRUE(refs.has_value()) << refs.error().message();
  // The vanished loose ref falls back to its packed value; ids are given in lower case.
  EXPECT_EQ(*refs, (RefMap{{"refs/heads/gone", a}, {"refs/heads/main", std::string(40, 'b')}}));

  r.files.emplace("refs/heads/gone", std::unexpected(Error("read s3://b/refs/heads/gone: access denied")));
  auto failed = ReadRefs(Context::Background(), r);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "read s3://b/refs/heads/gone: access denied");
}

}  // namespace
}  // namespace morrowfen::store
