#include "morrowfen/store/dir_store.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/test_support.h"

namespace morrowfen::store {
namespace {

using skarnolith::testing::TempDir;

// Received objects are created, never replaced: a second write of an existing object keeps the first content and
// still succeeds, and no temporary file is left beside it.
TEST(DirStore, CreateKeepsAnExistingFile) {
  TempDir tmp;
  DirStore store(tmp.path());
  auto ctx = Context::Background();
  ASSERT_TRUE(store.Create(ctx, "objects/ab/cdef", "first"));
  ASSERT_TRUE(store.Create(ctx, "objects/ab/cdef", "second"));
  EXPECT_EQ(store.Read(ctx, "objects/ab/cdef").value_or(""), "first");
  auto names = store.List(ctx, "objects/");
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, std::vector<std::string>{"objects/ab/cdef"});
  EXPECT_FALSE(store.Create(ctx, "../outside", "x"));
}

}  // namespace
}  // namespace morrowfen::store
