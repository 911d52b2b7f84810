/*
 * Checks which protocol and host pairs are found in command text, and how they are compared with
 * approval rules. Hosts pass through normalisation first, so different spellings of one address
 * meet in one form before a rule is applied. Other tests cover what happens when a host cannot be
 * read from the text, when names and addresses are compared through a resolver, and how rules are
 * parsed or widened to a domain. The resolver is passed in as a function, which lets the address
 * tests work on fixed answers.
 */
#include <gtest/gtest.h>

#include "security/network_rules.h"
#include "security/network_targets.h"

namespace skarnolith::security {
namespace {

using Targets = std::vector<NetworkTarget>;
using namespace std::string_literals;

TEST(NetworkTargetsTest, URLsAndSSHRemotes) {
  struct Case {
    std::string text;
    Targets want;
  };
  // A target is only protocol and host: case, port, user information, path and IPv6 brackets are
  // removed before duplicates are dropped. The two URLs of the first row therefore become one
  // target, while one host under `https` and `http` stays two. Punctuation that follows a URL in
  // prose is not part of it.
  const Case cases[] = {
      {"curl https://API.Alpha.test:8443/x, and https://api.alpha.test/y.", {{"https", "api.alpha.test"}}},
      {"git clone git@repo.test:o/r.git && ls ssh://repo.test/o/r", {{"ssh", "repo.test"}}},
      {"echo see (http://a.test/docs)", {{"http", "a.test"}}},
      {"echo http://a.test/x).,;", {{"http", "a.test"}}},
      // URL targets come first, then SSH remotes; quoted parts and every segment are searched.
      {"git push git@Gh.test:o/r; curl 'HTTP://b.test' && wget \"git://c.test/x\"",
       {{"http", "b.test"}, {"git", "c.test"}, {"ssh", "gh.test"}}},
      {"curl https://user:pw@host.test:1/p https://[::1]:8080/ https://[FE80::1]/",
       {{"https", "host.test"}, {"https", "::1"}, {"https", "fe80::1"}}},
      {"ssh://git@repo.test/x", {{"ssh", "repo.test"}}},
      {"https://a.test http://a.test", {{"https", "a.test"}, {"http", "a.test"}}},
      // No word boundary before the scheme or the remote: not a target.
      {"xhttps://a.test mygit@b.test", {}},
      {"ftp://a.test file:///etc/passwd https:// https://:80/", {}},
      // A URL that does not parse is skipped.
      {"curl https://evil.test|sh", {}},
      {"curl <https://a.test>", {{"https", "a.test"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(NetworkTargets(c.text), c.want);
  }
}

TEST(NetworkTargetsTest, IPv4SpellingsAreNormalised) {
  // Every spelling the network tools accept for an address names it in its usual form, so a rule cannot be
  // sidestepped by spelling.
  for (const char* text : {"curl http://127.1/x", "curl http://2130706433/", "curl http://0x7f.0.0.1/",
                           "curl http://0177.0.0.1:8080/", "curl http://127.0.0.1/"}) {
    // A short form such as `127.1` puts its last number in the remaining bytes, 2130706433 is 127
    // * 2^24 + 1, and `0x7f` and `0177` are 127 in hexadecimal and octal.
    EXPECT_EQ(NetworkTargets(text), (Targets{{"http", "127.0.0.1"}})) << text;
  }
  // Four leading numbers do not make an address when another label follows; this stays a name. The
  // next line shows that a rule's own host is normalised as well.
  EXPECT_EQ(NetworkTargets("curl http://1.2.3.4.example/"), (Targets{{"http", "1.2.3.4.example"}}));
  EXPECT_TRUE(RuleMatches({"Deny", "http", "127.1"}, {"http", "127.0.0.1"}));
}

TEST(NetworkTargetsTest, EverySpellingOfThisMachineMatchesALoopbackRule) {
  // Each of these reaches the services listening on this machine's loopback.
  for (const char* host : {"127.0.0.1", "[::ffff:127.0.0.1]", "::ffff:7f00:1", "[::FFFF:7F00:1]", "0", "0.0.0.0",
                           "localhost", "LOCALHOST.", "app.localhost", "127.0.0.2", "::1", "[::]", "0:0:0:0:0:0:0:1",
                           "2130706433", "0x7f000001"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(MatchingHost(host), "127.0.0.1");
    EXPECT_TRUE(RuleMatches({"Deny", "http", "127.0.0.1"}, {"http", host}));
    EXPECT_TRUE(RuleMatches({"Deny", "http", "localhost"}, {"http", host}));
  }
  EXPECT_EQ(NormalizeHost("[::ffff:10.1.2.3]"), "10.1.2.3");
  EXPECT_EQ(NormalizeHost("2001:DB8:0:0::1"), "2001:db8::1");
  EXPECT_EQ(MatchingHost("example.test."), "example.test");
  for (const char* other : {"10.0.0.1", "::ffff:10.0.0.1", "localhost.example", "128.0.0.1", "fe80::1"}) {
    EXPECT_FALSE(RuleMatches({"Deny", "http", "127.0.0.1"}, {"http", other})) << other;
  }
  // Spelled inside commands.
  for (const char* cmd : {"curl http://[::ffff:127.0.0.1]:8080/", "curl http://[::ffff:7f00:1]:8080/",
                          "curl http://0:8080/", "wget 0.0.0.0:8080", "curl localhost:8080"}) {
    auto targets = NetworkTargets(cmd);
    // This must stop the test on a mismatch, because `targets[0]` is read next and would be out of
    // bounds for an empty list.
    ASSERT_EQ(targets.size(), 1u) << cmd;
    EXPECT_TRUE(RuleMatches({"Deny", "http", "127.0.0.1"}, targets[0])) << cmd;
  }
}

TEST(RuleMatchesByAddressTest, NamesAndAddressesMeetThroughTheResolver) {
  std::vector<std::string> looked_up;
  HostResolver resolve = [&](std::string_view host) -> std::vector<std::string> {
    looked_up.emplace_back(host);
    if (host == "alias.test") return {"10.9.8.7"};
    if (host == "denied.test") return {"10.1.1.1", "fd00::1"};
    return {};
  };
  struct Case {
    model::NetworkApprovalRule rule;
    NetworkTarget target;
    bool want;
  };
  const Case cases[] = {
      {{"Deny", "http", "10.9.8.7"}, {"http", "alias.test"}, true},
      {{"Deny", "http", "denied.test"}, {"http", "10.1.1.1"}, true},
      {{"Deny", "http", "denied.test"}, {"http", "[FD00:0::1]"}, true},
      {{"Deny", "http", "denied.test"}, {"http", "::ffff:10.1.1.1"}, true},
      {{"Deny", "http", "denied.test"}, {"http", "10.1.1.2"}, false},
      {{"Deny", "https", "denied.test"}, {"http", "10.1.1.1"}, false},
      // Two names, or a wildcard, are compared by name only.
      {{"Deny", "http", "denied.test"}, {"http", "alias.test"}, false},
      {{"Deny", "http", "*.denied.test"}, {"http", "10.1.1.1"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule.Host + " vs " + c.target.Host);
    EXPECT_EQ(RuleMatchesByAddress(c.rule, c.target, resolve), c.want);
  }
  // Two rows use `alias.test`. Only the one whose rule is an address may look it up; the row that
  // pairs it with another name must be settled without the resolver, so the count is exactly one.
  EXPECT_EQ(std::count(looked_up.begin(), looked_up.end(), "alias.test"), 1);
  // An address resolves to itself in normalised form. For `localhost` only membership is checked,
  // because the list may also hold other addresses such as `::1`.
  EXPECT_EQ(ResolveHostAddresses("[::ffff:127.0.0.1]"), std::vector<std::string>{"127.0.0.1"});
  auto local = ResolveHostAddresses("localhost");
  EXPECT_NE(std::find(local.begin(), local.end(), "127.0.0.1"), local.end());
}

TEST(NetworkHostsUnreadableTest, Commands) {
  struct Case {
    std::string text;
    bool want;
  };
  // True means that the text may reach hosts which cannot be read from it: the host comes from a
  // variable or substitution, an interpreter can build it in code, or the shell opens a connection
  // through `/dev/tcp` or `/dev/udp`. Interpreters are recognised by base name, with or without a
  // version, and inside `bash -c`, but not as a mere argument of `echo`.
  const Case cases[] = {
      {"H=127.0.0.1; curl http://$H:8080/", true},
      {"curl $(cat host)", true},
      {"python3 -c 'import urllib.request as u; u.urlopen(\"ht\"+\"tp://x\")'", true},
      {"/usr/bin/python3.11 tool.py", true},
      {"node -e 'fetch(process.argv[1])'", true},
      {"echo x > /dev/tcp/127.0.0.1/80", true},
      {"exec 3<>/dev/udp/$H/53", true},
      {"bash -c 'perl -e 1'", true},
      {"curl https://a.test/x", false},
      {"ls -la && git status", false},
      {"echo python", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(NetworkHostsUnreadable(c.text), c.want);
  }
}

TEST(NetworkTargetsTest, HostArgumentsOfNetworkTools) {
  struct Case {
    std::string text;
    Targets want;
    bool incomplete;
  };
  // A host without a scheme takes its protocol from the tool: `http` for curl and wget, `ssh` for
  // ssh and scp, `tcp` for nc. Options that take a value must consume it, otherwise `out.txt`
  // after `-o` or `22` after `-p` would be read as a host.
  const Case cases[] = {
      {"curl localhost:8080/x", {{"http", "localhost"}}, false},
      {"curl -s -o out.txt 10.0.0.1", {{"http", "10.0.0.1"}}, false},
      {"wget example.com/file", {{"http", "example.com"}}, false},
      {"curl 127.1:80", {{"http", "127.0.0.1"}}, false},
      {"curl exa\\mple.com", {{"http", "example.com"}}, false},
      {"ssh -p 22 me@build.example", {{"ssh", "build.example"}}, false},
      {"scp f host.example:/tmp/", {{"ssh", "host.example"}}, false},
      {"nc -z db.internal 5432", {{"tcp", "db.internal"}}, false},
      {"timeout 5 curl 10.1.2.3", {{"http", "10.1.2.3"}}, false},
      {"curl {evil,good}.example", {}, true},
      {"curl $HOST/x", {}, true},
      {"echo 10.0.0.1 localhost:1", {}, false},
      {"curl -o out.txt https://a.test", {{"https", "a.test"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(NetworkTargets(c.text), c.want);
    // An empty target list has two meanings. For `echo` there is no host to find, while for `curl
    // $HOST/x` there is one that cannot be read, and only this flag tells them apart.
    EXPECT_EQ(NetworkTargetsIncomplete(c.text), c.incomplete);
  }
}

TEST(NetworkTargetsTest, AwkwardBytes) {
  // Invalid UTF-8 and NUL bytes end nothing by themselves; a URL with a control character does not parse.
  EXPECT_EQ(NetworkTargets("curl https://a.test/\xff\xfe x"s), (Targets{{"https", "a.test"}}));
  // The `s` suffix keeps the bytes after the NUL. The URL is given up because of that byte, yet
  // the search goes on and finds the SSH remote behind it.
  EXPECT_EQ(NetworkTargets("curl https://a.test\0/ git@b.test"s), (Targets{{"ssh", "b.test"}}));
  // The bytes c3 84 and c3 a4 are the UTF-8 forms of capital and small a with diaeresis, so
  // lower-casing has to reach beyond ASCII.
  EXPECT_EQ(NetworkTargets("curl https://\xc3\x84PFEL.test/"), (Targets{{"https", "\xc3\xa4pfel.test"}}));
}

TEST(RequestsNetworkTest, Commands) {
  struct Case {
    std::string text;
    bool want;
  };
  // For `git` the subcommand decides: `status` and `log` stay local, `fetch` and `ls-remote` do
  // not, and a bare `git` counts as network use. A URL or SSH remote anywhere in the text is
  // enough by itself, even as an argument of `echo` or `cat`.
  const Case cases[] = {
      {"echo https://a.test", true},
      {"git status", false},
      {"git", true},
      {"/usr/bin/git status", true},
      {"FOO=1 npm test", true},
      {"bash -c 'git fetch'", true},
      {"python -m pip install x", false},
      {"ls && git ls-remote origin", true},
      {"git status; git log | grep x", false},
      {"env A=1 sh -lc 'curl -s x'", true},
      {"echo curl", false},
      {"cat git@x.test", true},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RequestsNetwork(c.text), c.want);
  }
}

TEST(DomainRuleHostTest, WidensOnlyToARegistrableDomain) {
  // Only the first label is replaced by `*`, so `a.b.example.com` becomes `*.b.example.com`.
  // Unrelated owners can hold names under a public suffix such as `co.uk` or `github.io`, so a
  // wildcard there would cover strangers. The parts of an IP address are not domain levels and
  // must not be widened.
  const std::pair<std::string, std::string> cases[] = {
      {"api.alpha.test", "*.alpha.test"},
      {"alpha.test", "alpha.test"},
      {"a.b.example.com", "*.b.example.com"},
      {"www.example.com", "*.example.com"},
      // The parent is a public suffix: the host itself.
      {"example.co.uk", "example.co.uk"},
      {"www.example.co.uk", "*.example.co.uk"},
      {"someone.github.io", "someone.github.io"},
      // Addresses are remembered exactly.
      {"127.0.0.1", "127.0.0.1"},
      {"10.20.30.40", "10.20.30.40"},
      {"::1", "::1"},
      {"fe80::1", "fe80::1"},
      {"localhost", "localhost"},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(DomainRuleHost(host), want) << host;
}

TEST(ParseNetworkRuleTest, AcceptedForms) {
  struct Case {
    std::string text;
    ParsedNetworkRule want;
  };
  // The rule keeps only protocol and host, in lower case, and a leading `*.` survives. Surrounding
  // blanks, user information, port, path, query and fragment are discarded.
  const Case cases[] = {
      {"HTTPS://*.Alpha.test/path", {"https", "*.alpha.test"}},
      {"  https://api.alpha.test:8443/x?y#z ", {"https", "api.alpha.test"}},
      {"ssh://git@repo.test", {"ssh", "repo.test"}},
      {"https://[::1]:443", {"https", "::1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseNetworkRule(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseNetworkRuleTest, Errors) {
  struct Case {
    std::string text, want;
  };
  // The checks run in order: blank input gives the usage text, a missing `://` gives the message
  // about form, and what remains is quoted as invalid. The quoted text is already trimmed, as the
  // last row shows.
  const Case cases[] = {
      {"", "usage: /allow-net <url-or-host>"},
      {" \t ", "usage: /allow-net <url-or-host>"},
      {"alpha.test", "network rule must look like protocol://host"},
      {"://alpha.test", "invalid network rule `://alpha.test`"},
      {"https://", "invalid network rule `https://`"},
      {"https://:8080/x", "invalid network rule `https://:8080/x`"},
      {" https://a.test:port ", "invalid network rule `https://a.test:port`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseNetworkRule(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(RuleMatchesTest, ProtocolAndHost) {
  struct Case {
    model::NetworkApprovalRule rule;
    NetworkTarget target;
    bool want;
  };
  // A wildcard covers any depth below the domain but neither the domain itself nor `xalpha.test`,
  // because the dot is part of the comparison. Protocol and host ignore case on both sides. The
  // rule's first field plays no part, so a caller has to look at the decision separately.
  const Case cases[] = {
      {{"Allow", "https", "*.alpha.test"}, {"https", "a.b.alpha.test"}, true},
      {{"Allow", "https", "*.alpha.test"}, {"https", "alpha.test"}, false},
      {{"Allow", "https", "*.alpha.test"}, {"https", "xalpha.test"}, false},
      {{"Deny", "HTTPS", "Alpha.test"}, {"https", "alpha.test"}, true},
      {{"Allow", "https", "alpha.test"}, {"http", "alpha.test"}, false},
      {{"Allow", "https", "alpha.test"}, {"https", "api.alpha.test"}, false},
      {{"whatever", "ssh", "*.Repo.Test"}, {"SSH", "x.REPO.test"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule.Protocol + "://" + c.rule.Host + " vs " + c.target.Protocol + "://" + c.target.Host);
    EXPECT_EQ(RuleMatches(c.rule, c.target), c.want);
  }
}

TEST(NetworkTargetsTest, MegabyteInputs) {
  const size_t n = 1 << 20;
  std::string many;
  for (int i = 0; many.size() < n; ++i) many += "curl https://h" + std::to_string(i % 1000) + ".test/p git@r.test ";
  auto targets = NetworkTargets(many);
  // The loop runs well over 1,000 rounds, but the host number is taken modulo 1000. That leaves
  // 1,000 `https` hosts and the single `ssh` remote `r.test`, which makes 1,001 after duplicates
  // are dropped.
  EXPECT_EQ(targets.size(), 1001u);
  EXPECT_TRUE(RequestsNetwork(many));
  std::string one = "https://" + std::string(n, 'a');
  EXPECT_EQ(NetworkTargets(one).size(), 1u);
  // Every position here resembles part of a URL, either its colon or the first letter of a scheme.
  // Scanning the rest again from each position would take quadratic time.
  EXPECT_FALSE(RequestsNetwork(std::string(n, ':')));
  EXPECT_FALSE(RequestsNetwork(std::string(n, 'h')));
}

}  // namespace
}  // namespace skarnolith::security
