/*
 * Checks the text rules that store paths, object ids and ref updates must meet, by calling plain
 * functions on strings with no store behind them. Path validation is driven by a table whose rows
 * either give the accepted path or the reason for refusal. The remaining tests cover the lexical
 * cleaning of paths, the forms of an id, and the combined check of a ref name with its old and new
 * ids.
 */
#include <gtest/gtest.h>

#include "platform/files.h"
#include "morrowfen/store/store.h"

namespace morrowfen::store {
namespace {

// A null reason marks a row that must succeed, and then want must be set; in the refusal rows want
// is null and is never read.
struct PathCase {
  const char* path;
  bool allow_directory;
  const char* want;    // clean path on success
  const char* reason;  // failure reason after "morrowfen invalid store path: "
};

TEST(ValidatePath, AcceptsCleanPathsAndRefusesEscapes) {
  // Encoded rows are judged by what they decode to: a%2F%2Fb would become a//b. An encoded
  // trailing slash is refused even where a directory is allowed, although the plain refs/heads/
  // passes with the same flag.
  const PathCase cases[] = {
      {"refs/heads/main", false, "refs/heads/main", nullptr},
      {"  refs/heads/main \t", false, "refs/heads/main", nullptr},
      {"refs/heads/feature/x", false, "refs/heads/feature/x", nullptr},
      {"", true, "", nullptr},
      {"refs/heads/", true, "refs/heads/", nullptr},
      {".", true, "", nullptr},
      {"", false, nullptr, "path is empty"},
      {"   ", false, nullptr, "path is empty"},
      {".", false, nullptr, "path is empty"},
      {"/etc/passwd", false, nullptr, "path must be relative"},
      {"refs//heads", false, nullptr, "path is not canonical"},
      {"refs/./heads", false, nullptr, "path is not canonical"},
      {"refs/heads/../tags", false, nullptr, "path is not canonical"},
      {"refs/heads/", false, nullptr, "path is not canonical"},
      {"refs/heads//", true, nullptr, "path is not canonical"},
      {"..", false, nullptr, "path escapes store root"},
      {"../other/x", false, nullptr, "path escapes store root"},
      {"a\\b", false, nullptr, "backslashes are not allowed"},
      {"a%zz", false, nullptr, "invalid percent encoding"},
      {"a%2", false, nullptr, "invalid percent encoding"},
      {"%2e%2e/x", false, nullptr, "encoded path escapes store root"},
      {"%2E%2E", false, nullptr, "encoded path escapes store root"},
      {"a%2F%2Fb", false, nullptr, "encoded path escapes store root"},
      {"%2Fetc", false, nullptr, "encoded path escapes store root"},
      {"a%5C..%5Cb", false, nullptr, "encoded path escapes store root"},
      {"refs%2Fheads%2F", true, nullptr, "encoded path escapes store root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ValidatePath(c.path, c.allow_directory);
    if (c.reason == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
      // Skips the refusal checks below, which need a result that holds an error.
      continue;
    }
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().message(), std::string("morrowfen invalid store path: ") + c.reason);
    EXPECT_TRUE(got.error().Is(ErrInvalidPath));
  }
}

TEST(ValidatePath, KeepsAHarmlessEncodingAsGiven) {
  // Keys are the paths as given; decoding only judges whether the path could mean something else.
  auto got = ValidatePath("a%20b", false);
  ASSERT_TRUE(got.has_value());
  // Decoding would give "a b"; the returned path still holds the three characters %20.
  EXPECT_EQ(*got, "a%20b");
}

TEST(CleanPath, MatchesLexicalCleaningOfStorePaths) {
  // In a/../.. the first .. cancels a and the second has nothing left to cancel, so it stays;
  // after a leading slash, as in /../a, it is dropped instead.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},       {"a/b/", "a/b"},    {"a//b", "a/b"},   {"./a", "a"},  {"a/../..", ".."},
      {"/../a", "/a"}, {"a/./b/../c", "a/c"}, {"/", "/"},     {"../../a", "../../a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(skarnolith::platform::CleanPath(in), want) << in;
}

TEST(RefText, ValidSHA1AndZero) {
  // Forty hex digits of mixed case, with a space before and a newline after that are ignored. The
  // refused texts are 39 digits long, or 40 characters with a g among them.
  EXPECT_TRUE(ValidSHA1(" 0123456789abcdefABCDEF0123456789abcdef01\n"));
  EXPECT_FALSE(ValidSHA1("0123456789abcdef0123456789abcdef0123456"));
  EXPECT_FALSE(ValidSHA1("g123456789abcdef0123456789abcdef01234567"));
  // An empty id and forty zeros both mean "no object", which is why either can stand as the old id
  // when a ref is created.
  EXPECT_TRUE(IsZeroOID(""));
  EXPECT_TRUE(IsZeroOID(std::string(40, '0')));
  EXPECT_FALSE(IsZeroOID(std::string(39, '0')));
}

TEST(ValidateRefUpdate, RefusesNamesOutsideRefsAndBadIds) {
  const std::string id(40, 'a');
  EXPECT_TRUE(ValidateRefUpdate("refs/heads/main", "", id).has_value());
  EXPECT_TRUE(ValidateRefUpdate("refs/tags/v1", std::string(40, '0'), id).has_value());
  // Each row breaks one rule: a name outside refs/, a path that climbs, a trailing slash, a
  // malformed old id, and a new id of 41 characters.
  for (auto [ref, old_id, new_id] : {std::tuple<std::string, std::string, std::string>{"HEAD", "", id},
                                     {"refs/../x", "", id},
                                     {"refs/heads/", "", id},
                                     {"refs/heads/main", "xyz", id},
                                     {"refs/heads/main", "", id + "0"}}) {
    auto st = ValidateRefUpdate(ref, old_id, new_id);
    ASSERT_FALSE(st.has_value()) << ref;
    EXPECT_TRUE(st.error().Is(ErrInvalidPath));
    // The message is the bare error text, without the reason that ValidatePath appends.
    EXPECT_EQ(st.error().message(), "morrowfen invalid store path");
  }
}

}  // namespace
}  // namespace morrowfen::store
