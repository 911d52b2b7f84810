#include "ui/term/keys.h"

#include <gtest/gtest.h>

namespace skarnolith::ui::term {
namespace {

// Messages as text, to compare whole sequences: "key|text" for keys, "paste:" + text for pastes.
std::vector<std::string> Describe(const std::vector<Msg>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) {
    if (auto* k = std::any_cast<KeyMsg>(&m)) out.push_back(k->Key + "|" + k->Text);
    else if (auto* p = std::any_cast<PasteMsg>(&m)) out.push_back("paste:" + p->Text);
    else out.push_back("?");
  }
  return out;
}

std::vector<std::string> DecodeInPieces(std::string_view bytes, const std::vector<size_t>& cuts) {
  KeyDecoder d;
  std::vector<Msg> all;
  size_t from = 0;
  for (size_t cut : cuts) {
    for (auto& m : d.Feed(bytes.substr(from, cut - from))) all.push_back(std::move(m));
    from = cut;
  }
  for (auto& m : d.Feed(bytes.substr(from))) all.push_back(std::move(m));
  for (auto& m : d.Flush()) all.push_back(std::move(m));
  return Describe(all);
}

struct Case {
  std::string bytes;
  std::vector<std::string> msgs;
};

const Case kCases[] = {
    {"a", {"a|a"}},
    {"A", {"A|A"}},
    {" ", {"space| "}},
    {"\xc3\xa9", {"é|é"}},
    {"\xe6\x97\xa5", {"日|日"}},
    {"\r", {"enter|"}},
    {"\n", {"ctrl+j|"}},
    {"\t", {"tab|"}},
    {"\x7f", {"backspace|"}},
    {"\x08", {"backspace|"}},
    {"\x03", {"ctrl+c|"}},
    {"\x1a", {"ctrl+z|"}},
    {"\x01", {"ctrl+a|"}},
    {"\x1b", {"esc|"}},
    {"\x1b[A\x1b[B\x1b[C\x1b[D", {"up|", "down|", "right|", "left|"}},
    {"\x1bOA\x1bOH\x1bOF", {"up|", "home|", "end|"}},
    {"\x1b[H\x1b[F\x1b[1~\x1b[4~", {"home|", "end|", "home|", "end|"}},
    {"\x1b[5~\x1b[6~\x1b[3~\x1b[2~", {"pgup|", "pgdown|", "delete|", "insert|"}},
    {"\x1b[Z", {"shift+tab|"}},
    {"\x1b[1;3D\x1b[1;5H\x1b[1;2A\x1b[1;7C", {"alt+left|", "ctrl+home|", "shift+up|", "ctrl+alt+right|"}},
    {"\x1b[3;5~", {"ctrl+delete|"}},
    {"\x1b[13;2u\x1b[27;2;13~", {"shift+enter|", "shift+enter|"}},
    {"\x1b[99;5u\x1b[97u", {"ctrl+c|", "a|a"}},
    {"\x1b\r\x1b" "b\x1b\x7f", {"alt+enter|", "alt+b|", "alt+backspace|"}},
    {"\x1b\x1b[A", {"alt+up|"}},
    {"\x1b\x1bx", {"alt+esc|", "x|x"}},
    {"\x1b\x1b", {"alt+esc|"}},
    {"\x1b\x03", {"ctrl+alt+c|"}},
    {"\x1bOP\x1b[15~\x1b[24~", {"f1|", "f5|", "f12|"}},
    // Bracketed paste: escapes and controls inside are text; line ends become "\n".
    {"\x1b[200~hi\r\nthere\x1b[A\rend\x1b[201~x", {"paste:hi\nthere\x1b[A\nend", "x|x"}},
    {"\x1b[200~\x1b[201~", {"paste:"}},
    // Unknown or foreign sequences are dropped whole; what follows decodes.
    {"\x1b[<0;10;5Mx", {"x|x"}},                     // mouse report
    {"\x1b]11;rgb:0000/0000/0000\x07y", {"y|y"}},    // colour answer
    {"\x1b]11;rgb:0/0/0\x1b\\y", {"y|y"}},
    {"\x1b[?1;2cz", {"z|z"}},                        // device attributes
    {"\x1b[12;40Rz", {"z|z"}},                       // cursor position report
    {"\x1b[I\x1b[Oq", {"q|q"}},                      // focus
    {"\x1b[99~\x1b[1;2Xq", {"q|q"}},                 // unknown keys
    {"\x1b[201~q", {"q|q"}},                         // stray paste end
    {"\xff\xc3q", {"q|q"}},                          // invalid UTF-8
    {"\xc2\x85q", {"q|q"}},                          // a C1 control types nothing
};

TEST(KeyDecoderTest, DecodesEveryCaseWholeAndSplitAtEveryPoint) {
  for (const auto& c : kCases) {
    EXPECT_EQ(DecodeInPieces(c.bytes, {}), c.msgs) << "whole: " << testing::PrintToString(c.bytes);
    for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
      EXPECT_EQ(DecodeInPieces(c.bytes, {cut}), c.msgs)
          << "split at " << cut << ": " << testing::PrintToString(c.bytes);
    }
  }
}

TEST(KeyDecoderTest, WaitsForTheRestOfACutSequence) {
  KeyDecoder d;
  EXPECT_TRUE(d.Feed("\x1b").empty());
  EXPECT_TRUE(d.Pending());
  EXPECT_EQ(Describe(d.Feed("[A")), (std::vector<std::string>{"up|"}));
  EXPECT_FALSE(d.Pending());

  // A paste end marker split over three reads; nothing is given early, nothing is lost.
  EXPECT_TRUE(d.Feed("\x1b[200~abc\x1b[2").empty());
  EXPECT_TRUE(d.Feed("0").empty());
  EXPECT_TRUE(d.Flush().empty());  // a pause inside a paste does not end it
  EXPECT_EQ(Describe(d.Feed("1~")), (std::vector<std::string>{"paste:abc"}));

  // Text that only looks like the start of the marker stays in the paste.
  EXPECT_TRUE(d.Feed("\x1b[200~a\x1b[20").empty());
  EXPECT_EQ(Describe(d.Feed("0x\x1b[201~")), (std::vector<std::string>{"paste:a\x1b[200x"}));
}

TEST(KeyDecoderTest, LargePasteInManyReads) {
  KeyDecoder d;
  std::string body;
  for (int i = 0; i < 200000; ++i) body += static_cast<char>('a' + i % 26);
  std::vector<Msg> got = d.Feed("\x1b[200~");
  for (size_t i = 0; i < body.size(); i += 4093) {
    auto part = d.Feed(std::string_view(body).substr(i, 4093));
    got.insert(got.end(), part.begin(), part.end());
  }
  auto end = d.Feed("\x1b[201~");
  got.insert(got.end(), end.begin(), end.end());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::any_cast<PasteMsg>(got[0]).Text, body);
}

TEST(KeyDecoderTest, OverlongSequencesAreDroppedNotHoarded) {
  KeyDecoder d;
  std::string junk = "\x1b]" + std::string(10000, 'x');
  auto msgs = d.Feed(junk);
  // Only the first stretch is a sequence; the bytes after it decode as typed text.
  EXPECT_FALSE(msgs.empty());
  EXPECT_LT(msgs.size(), 10000u);
}

}  // namespace
}  // namespace skarnolith::ui::term
