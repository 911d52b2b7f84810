/*
 * Pins the JSON text that EncodeGoal writes and the values and errors that DecodeGoal gives back.
 * Encoding is compared as whole text, so member order, left-out members and escapes all count.
 * Decoding is checked through the fields it fills and through full error messages. A JSON null
 * decodes to a successful result holding an empty optional, which is not the same as a failed
 * decode.
 */
#include "goal/state.h"

#include <gtest/gtest.h>

#include <limits>

namespace skarnolith::goal {
namespace {

TEST(GoalState, JsonKeepsMemberOrderAndOmitsZeroBudget) {
  // The values follow the field order of State: budget 0, tokens used 12, milliseconds -5, turns
  // 3, updated 1700000000.
  State s{"id-1", "fix <b> & c", "active", 0, 12, -5, 3, 1700000000};
  EXPECT_EQ(EncodeGoal(s),
            R"({"id":"id-1","objective":"fix \u003cb\u003e \u0026 c","status":"active","tokens_used":12,)"
            R"("time_used_millis":-5,"turns":3,"updated_at":1700000000})");
  s.TokenBudget = 5000;
  EXPECT_EQ(EncodeGoal(s),
            R"({"id":"id-1","objective":"fix \u003cb\u003e \u0026 c","status":"active","token_budget":5000,)"
            R"("tokens_used":12,"time_used_millis":-5,"turns":3,"updated_at":1700000000})");
  EXPECT_EQ(EncodeGoal(std::nullopt), "null");
}

TEST(GoalState, RoundTripsIncludingExtremeCounters) {
  // A detour through double would round 18446744073709551615 to 2^64, so equality here needs
  // integers all the way.
  State s{"id", "o", "budget_limited", std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max(),
          std::numeric_limits<int64_t>::min(), 7, std::numeric_limits<int64_t>::max()};
  auto back = DecodeGoal(EncodeGoal(s));
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, s);

  auto none = DecodeGoal(" null ");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(GoalState, DecodingIgnoresUnknownAndNullMembers) {
  auto g = DecodeGoal(R"({"id":"x","status":null,"extra":[1,2],"tokens_used":4})");
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ((*g)->ID, "x");
  // A null member leaves the field at its default, as if it were absent.
  EXPECT_EQ((*g)->Status, "");
  EXPECT_EQ((*g)->TokensUsed, 4u);
}

TEST(GoalState, DecodingRefusesWrongTypes) {
  // 9223372036854775808 is one more than int64_t can hold, so it is refused rather than wrapped to
  // a negative number.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"id":5})", "goal member `id`: expected a string, found number"},
      {R"({"tokens_used":-1})", "goal member `tokens_used`: expected an unsigned integer, found number"},
      {R"({"turns":1.5})", "goal member `turns`: expected an unsigned integer, found number"},
      {R"({"token_budget":"10"})", "goal member `token_budget`: expected an unsigned integer, found string"},
      {R"({"time_used_millis":9223372036854775808})", "goal member `time_used_millis`: expected an integer, found number"},
      {R"([1])", "goal: expected an object, found array"},
  };
  for (const auto& c : cases) {
    auto g = DecodeGoal(c.text);
    ASSERT_FALSE(g) << c.text;
    EXPECT_EQ(g.error().message(), c.error) << c.text;
  }
  EXPECT_FALSE(DecodeGoal(R"({"id":"x")"));
  EXPECT_FALSE(DecodeGoal(""));
}

}  // namespace
}  // namespace skarnolith::goal
