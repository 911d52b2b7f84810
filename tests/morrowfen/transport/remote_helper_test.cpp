/*
 * Drives the remote helper dialogue from strings and checks the ref advertisement that a service
 * sends first. The run helper feeds the helper its arguments and input, with a resolver that
 * stands for the service: it notes the address and service name, drains its input and answers with
 * an advertisement of no refs. The tests then compare the whole of stdout, stderr and the returned
 * status, so one extra byte in the dialogue fails them. The last test calls the advertisement
 * writers directly.
 */
#include "morrowfen/transport/remote_helper.h"

#include <gtest/gtest.h>

#include "morrowfen/transport/advertise.h"
#include "morrowfen/transport/pktline.h"

namespace morrowfen::transport {
namespace {

struct Run {
  Status status;
  std::string out, err;
  std::vector<std::pair<std::string, std::string>> served;  // address, service
  std::string rest;                                          // what the service found on its input
};

Run run(const std::vector<std::string>& args, std::string input, bool withResolver = true) {
  Run r;
  // The resolver captures r by reference and writes into it while ServeRemoteHelper runs, so r has
  // to be declared before it and outlive that call.
  ResolverFunc resolver([&](const Context&, const std::string& address, const std::string& service,
                            BufferedReader& in, Writer& out) -> Status {
    r.served.emplace_back(address, service);
    // Draining the reader shows which bytes are left for the service after the line dialogue. An
    // input over 1 MiB gives an error, which is recorded as an empty rest.
    auto rest = in.ReadToEnd(1 << 20, Error("too much"));
    r.rest = rest ? *rest : "";
    return WriteAdvertisedRefs(out, service, {}, UploadPackCapabilities());
  });
  StringReader in(std::move(input));
  StringWriter out, err;
  r.status = ServeRemoteHelper(Context::Background(), withResolver ? &resolver : nullptr, args, in, out, err);
  r.out = out.data();
  r.err = err.data();
  return r;
}

TEST(RemoteHelper, AnswersTheDialogueAndHandsOverTheConnection) {
  auto r = run({"origin", " skarnolith://valdra/x/y "},
               "capabilities\noption progress true\nconnect git-upload-pack\n0009want\n");
  ASSERT_TRUE(r.status) << r.status.error().message();
  // "connect" and an empty line answer capabilities, "unsupported" answers the option, the next
  // empty line accepts the connection, and 0000 is the resolver's advertisement without refs.
  EXPECT_EQ(r.out, "connect\n\nunsupported\n\n0000");
  ASSERT_EQ(r.served.size(), 1u);
  EXPECT_EQ(r.served[0], std::make_pair(std::string("skarnolith://valdra/x/y"), std::string("git-upload-pack")));
  EXPECT_EQ(r.rest, "0009want\n");  // bytes read ahead by the line reader reach the service
}

TEST(RemoteHelper, EndsOrFailsAsGitExpects) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string out, error, err;
    bool resolver = true;
  };
  // End of input, an empty line and blanks alone are clean ends. An unknown command is also
  // printed to stderr, while an unknown service is reported through the status alone. Missing
  // arguments or a missing resolver fail before capabilities are answered, so out stays empty.
  const Case cases[] = {
      {{"origin", "u"}, "capabilities\n", "connect\n\n", "", ""},
      {{"origin", "u"}, "capabilities\n\n", "connect\n\n", "", ""},
      {{"origin", "u"}, "  ", "", "", ""},
      {{"origin", "u"}, "connect git-archive\n", "", "unsupported git remote helper service \"git-archive\"", ""},
      {{"origin", "u"}, "list\n", "", "unsupported git remote helper command \"list\"",
       "unsupported git remote helper command \"list\"\n"},
      {{}, "capabilities\n", "", "usage: git-remote-mfen <repository> [<url>]", ""},
      {{"origin", "u"}, "capabilities\n", "", "git remote helper resolver is required", "", false},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, c.input, c.resolver);
    EXPECT_EQ(r.status ? "" : r.status.error().message(), c.error) << c.input;
    EXPECT_EQ(r.out, c.out) << c.input;
    EXPECT_EQ(r.err, c.err) << c.input;
  }
  EXPECT_EQ(RemoteHelperAddress({"only"}), "only");
  EXPECT_EQ(RemoteHelperAddress({}), "");
}

TEST(Advertisement, ListsHeadFirstThenSortedRefsWithCapabilitiesOnTheFirstLine) {
  std::string a(40, 'a'), b(40, 'b');
  StringWriter out;
  // The refs are passed unsorted on purpose. "weird" and the ref whose id is "xyz" must be left
  // out without failing the call.
  ASSERT_TRUE(WriteAdvertisedRefs(out, "git-upload-pack",
                                  {{"refs/tags/v1", b}, {"HEAD", a}, {"refs/heads/main", a}, {"weird", a},
                                   {"refs/heads/bad", "xyz"}},
                                  {"c1", "c2"}));
  std::string want;
  // The NUL is appended as a char because a string literal would end at it.
  want += *EncodePacket(a + " HEAD" + '\0' + "c1 c2\n");
  want += *EncodePacket(a + " refs/heads/main\n");
  want += *EncodePacket(b + " refs/tags/v1\n");
  want += "0000";
  EXPECT_EQ(out.data(), want);

  StringWriter empty;
  ASSERT_TRUE(WriteAdvertisedRefs(empty, "git-receive-pack", {}, {"x"}));
  // With no refs there is no first line to carry the capabilities, so just the flush is written.
  EXPECT_EQ(empty.data(), "0000");
  StringWriter push;
  ASSERT_TRUE(WriteEmptyReceiveAdvertisement(push, OfferedReceivePackCapabilities()));
  EXPECT_NE(push.data().find(std::string(40, '0') + " capabilities^{}" + '\0' + "report-status report-status-v2 "),
            std::string::npos);
  EXPECT_EQ(push.data().find("atomic"), std::string::npos);
  EXPECT_EQ(UploadPackCapabilities().size(), 14u);
  EXPECT_EQ(OfferedReceivePackCapabilities().size(), 9u);
  auto bad = WriteAdvertisedRefs(empty, "git-archive", {}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported service \"git-archive\"");
}

}  // namespace
}  // namespace morrowfen::transport
