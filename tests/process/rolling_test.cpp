#include "process/rolling.h"

#include <gtest/gtest.h>

#include <vector>

namespace skarnolith::process {
namespace {

// The buffer as the rule states it: append, and when over capacity keep the first and last halves.
struct Model {
  std::string b;
  uint64_t omitted = 0;
  void Write(std::string_view p) {
    b.append(p);
    if (b.size() > Rolling::kCapacity) {
      omitted += b.size() - Rolling::kCapacity;
      b = b.substr(0, Rolling::kHead) + b.substr(b.size() - Rolling::kTail);
    }
  }
};

// n bytes from position start of a sequence whose bytes differ from position to position, so that any misplaced
// byte shows.
std::string_view Pattern(size_t start, size_t n) {
  static const std::string bytes = [] {
    std::string s(4 << 20, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 7 + i / 251) % 256);
    return s;
  }();
  return std::string_view(bytes).substr(start, n);
}

TEST(RollingTest, MatchesTheKeepFirstAndLastRuleForAnySequenceOfWrites) {
  const size_t K = 1024;
  const std::vector<std::vector<size_t>> cases = {
      {5, 0, 17},                                    // well under capacity
      {Rolling::kCapacity},                          // exactly full: nothing dropped
      {Rolling::kCapacity, 1},                       // one byte over
      {3 * Rolling::kCapacity},                      // 3 MiB in one go
      std::vector<size_t>(48, 64 * K),               // 3 MiB in pipe-sized pieces
      {100000, 700000, 300001, 5, 1048577, 3, 524287, 524289},  // odd sizes across every boundary
      {Rolling::kHead, Rolling::kTail - 1, 2, Rolling::kTail, 1},
  };
  for (const auto& sizes : cases) {
    Rolling r;
    // Two rounds: after a drain the buffer starts over.
    for (int round = 0; round < 2; ++round) {
      Model m;
      size_t pos = 0;
      for (size_t n : sizes) {
        std::string_view p = Pattern(pos + round, n);
        pos += n;
        EXPECT_EQ(r.Write(p), n);
        m.Write(p);
        ASSERT_EQ(r.size(), m.b.size());
      }
      Rolling::Drained d = r.Drain();
      EXPECT_EQ(d.Omitted, m.omitted) << "first write " << sizes[0];
      EXPECT_TRUE(d.Bytes == m.b) << "first write " << sizes[0];
      EXPECT_EQ(r.size(), 0u);
    }
  }
}

TEST(RollingTest, SinceTreatsOutOfRangeOffsetsAsZero) {
  Rolling r;
  r.Write("hello");
  struct Case {
    int64_t offset;
    std::string want;
  } cases[] = {{0, "hello"}, {2, "llo"}, {5, ""}, {-1, "hello"}, {6, "hello"}};
  for (const auto& c : cases) {
    auto [text, len] = r.Since(c.offset);
    EXPECT_EQ(text, c.want) << c.offset;
    EXPECT_EQ(len, 5u);
  }
}

}  // namespace
}  // namespace skarnolith::process
