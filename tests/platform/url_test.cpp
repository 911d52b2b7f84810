/*
 * Checks how a URL is split into parts and which message a malformed one gets. Parts mostly keep
 * their spelling, including the case of scheme and host, but percent escapes in the host are
 * decoded. Host keeps the port and the brackets of an IPv6 address; Hostname() and Port() take
 * them apart.
 */
#include "platform/url.h"

#include <gtest/gtest.h>

namespace skarnolith::platform {
namespace {

TEST(ParseURLTest, SplitsComponents) {
  struct Case {
    std::string raw, scheme, user, host, hostname, port, path, query, fragment;
  };
  // The last @ ends the user part, so "u:p@w@[::1]:80" has the user "u:p@w". "host:" keeps its
  // colon in Host although the port is empty.
  const Case cases[] = {
      {"https://API.Alpha.test:8443/x?y=1#z", "https", "", "API.Alpha.test:8443", "API.Alpha.test", "8443", "/x",
       "y=1", "z"},
      {"ssh://git@repo.test/o/r", "ssh", "git", "repo.test", "repo.test", "", "/o/r", "", ""},
      {"http://u:p@w@[::1]:80", "http", "u:p@w", "[::1]:80", "::1", "80", "", "", ""},
      {"HTTPS://*.Alpha.test/path", "HTTPS", "", "*.Alpha.test", "*.Alpha.test", "", "/path", "", ""},
      {"http://a%2Eb.test/", "http", "", "a.b.test", "a.b.test", "", "/", "", ""},
      {"http://host:/p", "http", "", "host:", "host", "", "/p", "", ""},
      {"/only/a/path", "", "", "", "", "", "/only/a/path", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseURL(c.raw);
    ASSERT_TRUE(u.has_value()) << u.error().message();
    EXPECT_EQ(u->Scheme, c.scheme);
    EXPECT_EQ(u->User, c.user);
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->Path, c.path);
    EXPECT_EQ(u->RawQuery, c.query);
    EXPECT_EQ(u->Fragment, c.fragment);
  }
}

TEST(ParseURLTest, OpaqueAndAuthority) {
  // With no slash after the scheme, the rest stays whole in Opaque and the @ does not produce a
  // host.
  auto mail = ParseURL("mailto:someone@example.test");
  ASSERT_TRUE(mail.has_value());
  EXPECT_EQ(mail->Opaque, "someone@example.test");
  EXPECT_EQ(mail->Host, "");

  auto u = ParseURL("https://*.x@host.test/");
  ASSERT_TRUE(u.has_value());
  // Authority() puts the user back in front of the host, so a wildcard there is visible, while
  // Host alone would be host.test.
  EXPECT_EQ(u->Authority(), "*.x@host.test");
}

TEST(ParseURLTest, RejectsMalformed) {
  struct Case {
    std::string raw, reason;
  };
  // A scheme cannot start with a digit, so "1a:b/c" is taken as a path and refused for the colon
  // in its first segment.
  const Case cases[] = {
      {"://host", "missing protocol scheme"},
      {"http://a.test:80x/", "invalid port \":80x\" after host"},
      {"http://[::1/", "missing ']' in host"},
      {"http://[::1]x/", "invalid port \"x\" after host"},
      {"https://evil.test|sh", "invalid character \"|\" in host name"},
      {"http://a%zz.test/", "invalid URL escape \"%zz\""},
      {"http://a b@c/", "invalid userinfo"},
      {std::string("http://a.test/\x01", 15), "invalid control character in URL"},
      {"1a:b/c", "first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseURL(c.raw);
    ASSERT_FALSE(u.has_value());
    // Only the reason is matched, as the message opens with the quoted URL.
    EXPECT_NE(u.error().message().find(c.reason), std::string::npos) << u.error().message();
    EXPECT_TRUE(u.error().message().starts_with("parse \"")) << u.error().message();
  }
}

}  // namespace
}  // namespace skarnolith::platform
