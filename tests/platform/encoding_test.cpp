/*
 * Checks hex and percent coding, ASCII case changes and the ownership of descriptors and pipes.
 * Strict decoders must refuse malformed input as a whole, while lenient percent decoding passes
 * broken escapes through as text. The descriptor tests ask the kernel through fcntl and poll, so a
 * wrapper that merely forgets its descriptor, or a pipe with bytes left over, is noticed.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>

#include "platform/hex.h"
#include "platform/self_pipe.h"
#include "platform/strings.h"
#include "platform/unique_fd.h"
#include "platform/url_escape.h"

namespace skarnolith::platform {
namespace {

TEST(Hex, EncodesAndDecodesEveryByte) {
  std::string all;
  // Covers the zero byte and those above 0x7f, where a signed char could be widened wrongly or a
  // string cut short.
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  std::string hex = HexEncode(all);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
  EXPECT_EQ(HexDecode(hex), all);
  EXPECT_EQ(HexDecode("DEADbeef"), std::string("\xde\xad\xbe\xef"));
}

TEST(Hex, CheckedDecodingRefusesWhatIsNotHex) {
  // A bad digit must never turn into some byte.
  for (std::string_view bad : {"0", "abc", "0g", "g0", " 0", "0x00", "+1", "\xc3\xa9"}) {
    EXPECT_EQ(HexDecode(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(HexDecode(""), std::string());
  struct Case {
    std::string_view text;
    std::optional<uint32_t> value;
  };
  // A number takes one to eight digits and may have an odd count, unlike HexDecode, which wants
  // pairs. Nine digits would not fit 32 bits, and empty text is no number although it decodes to
  // an empty string.
  for (auto [text, value] : {Case{"0", 0u}, Case{"ff", 255u}, Case{"0100", 256u}, Case{"FFFFFFFF", 0xFFFFFFFFu},
                             Case{"", std::nullopt}, Case{"123456789", std::nullopt}, Case{"00x1", std::nullopt},
                             Case{"-1", std::nullopt}}) {
    EXPECT_EQ(HexNumber(text), value) << text;
  }
}

TEST(PercentDecode, StrictAndLenient) {
  struct Case {
    std::string_view in;
    PercentDecoding how;
    std::optional<std::string> out;  // nothing: fails
    // Index of the '%' that begins the broken escape, not of the bad digit: 3 for "%41%zz".
    size_t badAt = 0;
  };
  const PercentDecoding query{.PlusIsSpace = true, .KeepBrokenEscapes = true};
  const Case cases[] = {
      {"a%2Fb%2fc", {}, "a/b/c"},
      {"a+b", {}, "a+b"},
      {"a+b%2B", query, "a b+"},
      {"%00%ff", {}, std::string("\0\xff", 2)},
      {"ab%4", {}, std::nullopt, 2},
      {"ab%", {}, std::nullopt, 2},
      {"%41%zz", {}, std::nullopt, 3},
      {"%41%zz%4", query, "A%zz%4"},
      {"100%", query, "100%"},
  };
  for (const auto& c : cases) {
    auto got = PercentDecode(c.in, c.how);
    if (c.out) {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, *c.out) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error(), c.badAt) << c.in;
    }
  }
}

TEST(Text, AsciiCaseChangesOnlyAsciiLetters) {
  // The two bytes \xc3\xa9 are one UTF-8 letter and must come through untouched, or the text would
  // be damaged.
  EXPECT_EQ(AsciiUpper("bedrock-runtime \xc3\xa9 z9"), "BEDROCK-RUNTIME \xc3\xa9 Z9");
  EXPECT_EQ(AsciiLower("X-Amz-Date \xc3\x89"), "x-amz-date \xc3\x89");
}

TEST(UniqueFd, CloseReportsAndGivesTheDescriptorUp) {
  UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  int raw = fd.get();
  EXPECT_EQ(fd.Close(), 0);
  EXPECT_FALSE(fd.valid());
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed, not merely forgotten
  EXPECT_EQ(fd.Close(), 0);             // nothing held: nothing to report
  // Nothing was opened since the close, so the number is still unused and closing it again must
  // fail.
  UniqueFd stale(raw);                  // a descriptor that is no longer open
  EXPECT_EQ(stale.Close(), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(stale.valid());
}

TEST(SelfPipe, WakesAPollAndCarriesBytes) {
  auto p = SelfPipe::Open();
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->Next(), std::nullopt);  // non-blocking: nothing pending is no wait
  EXPECT_FALSE(p->Drain());
  p->Notify(SIGWINCH);
  SelfPipe::NotifyFd(p->WriteFd(), SIGTERM);
  pollfd fd{p->ReadFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&fd, 1, 0), 1);
  EXPECT_EQ(p->Next(), SIGWINCH);
  EXPECT_EQ(p->Next(), SIGTERM);
  p->Notify();
  p->Notify();
  // One Drain takes both pending bytes, so the poll below finds nothing.
  EXPECT_TRUE(p->Drain());
  EXPECT_EQ(::poll(&fd, 1, 0), 0);
  // A full pipe drops the byte without blocking the writer, and keeps errno as it was.
  while (::write(p->WriteFd(), "x", 1) == 1) {
  }
  // A value that the failing write would not set itself. A signal handler that notifies must not
  // change the errno of the code it interrupted.
  errno = 1234;
  p->Notify();
  EXPECT_EQ(errno, 1234);
  EXPECT_EQ(::fcntl(p->ReadFd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  SelfPipe::NotifyFd(-1);  // no pipe: nothing happens
}

}  // namespace
}  // namespace skarnolith::platform
