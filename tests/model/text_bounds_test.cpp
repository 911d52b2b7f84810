#include "model/text_bounds.h"

#include <gtest/gtest.h>

#include "platform/json.h"
#include "platform/utf8.h"

namespace skarnolith::model {
namespace {

using platform::Json;

Json J(std::string_view text) { return *platform::ParseJSON(text); }

TEST(BoundTextTest, HeadMarkerTail) {
  std::string text(100, 'a');
  for (int i = 0; i < 100; ++i) text[static_cast<size_t>(i)] = static_cast<char>('0' + i % 10);
  EXPECT_EQ(BoundText(text, 100), text);
  EXPECT_EQ(BoundText(text, 1000), text);
  std::string bounded = BoundText(text, 99);
  EXPECT_EQ(bounded, text.substr(0, 19) + std::string(kTruncationMarker) + text.substr(80));
  EXPECT_EQ(bounded.size(), 99u);
  EXPECT_EQ(BoundText(text, 60), std::string(kTruncationMarker));
  EXPECT_EQ(BoundText(text, 59), "");
  EXPECT_EQ(BoundText("", 0), "");
}

TEST(BoundTextTest, NeverSplitsACharacter) {
  // "é" is two bytes, "€" three, "𝄞" four: every limit gives valid UTF-8 within the limit.
  std::string text;
  for (int i = 0; i < 40; ++i) text += "é€𝄞a";
  for (size_t limit = 60; limit < text.size(); ++limit) {
    std::string b = BoundText(text, limit);
    EXPECT_LE(b.size(), limit) << limit;
    EXPECT_TRUE(platform::ValidUTF8(b)) << limit;
    EXPECT_NE(b.find(kTruncationMarker), std::string::npos) << limit;
  }
  // With room for 3 head bytes the two-byte "é" fits but the "€" after it does not.
  std::string b = BoundText(text, 66);
  EXPECT_TRUE(b.starts_with(std::string("é") + std::string(kTruncationMarker))) << b;
}

TEST(BoundToolOutputTest, WrapsLongOutputs) {
  std::string exact(40000, 'x');
  EXPECT_EQ(BoundToolOutput(exact), exact);

  std::string failing = R"({"ok":false,"output":")" + std::string(50000 - 24, 'y') + R"("})";
  ASSERT_EQ(failing.size(), 50000u);
  std::string wrapped = BoundToolOutput(failing);
  EXPECT_LE(wrapped.size(), 40000u);
  Json w = J(wrapped);
  EXPECT_EQ(w["ok"], false);
  EXPECT_EQ(w["truncated"], true);
  EXPECT_EQ(w["original_bytes"], 50000);
  EXPECT_TRUE(w["output"].get<std::string>().starts_with(R"({"ok":false,"output":"yyy)"));
  EXPECT_TRUE(wrapped.starts_with(R"({"ok":false,"original_bytes":50000,"output":)"));

  // Text that escapes to twice its size is halved until the wrapper fits.
  std::string escaping(60000, '<');
  std::string w2 = BoundToolOutput(escaping);
  EXPECT_LE(w2.size(), 40000u);
  EXPECT_EQ(J(w2)["ok"], true);
  EXPECT_EQ(J(w2)["output"].get<std::string>().size(), 4968u);
}

}  // namespace
}  // namespace skarnolith::model
