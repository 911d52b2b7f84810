/*
 * Checks the approval prompt from key press to answer. The first tests call the plain functions
 * that map keys to decisions and that wrap and draw the box. The later ones drive a Model: an
 * ApprovalMsg opens the prompt and carries a reply channel, keys move the selection or answer, and
 * the decision is read back from that channel. Except for esc, answering keys count only once
 * kApprovalGuard has passed on the fixture's clock, so those tests advance it first.
 */
#include "ui/approval_modal.h"

#include <gtest/gtest.h>

#include "platform/utf8.h"
#include "ui_extras/model_fixture.h"

namespace skarnolith::ui {
namespace {

using tools::ApprovalDecision;
using tools::ApprovalRequest;

// Has a host to widen, so all five options apply, including the wildcard one.
ApprovalRequest network() {
  ApprovalRequest r;
  r.Kind = tools::kKindNetwork;
  r.Command = "curl https://api.example.com/x";
  r.Workdir = "/w";
  r.Reason = "network access requires approval";
  r.NetworkTargets = {{"https", "api.example.com"}};
  return r;
}
// Has no command, so the box shows Workdir as its target. Only three options apply.
ApprovalRequest filesystem() {
  ApprovalRequest r;
  r.Kind = tools::kKindFilesystem;
  r.Workdir = "/etc/hosts";
  r.Reason = "write outside the workspace";
  return r;
}

TEST(ApprovalKeys, DecisionsByKindAndCase) {
  // A letter decides whatever the selection is; enter takes the selected option. Index 2 is
  // AllowDomain for a network request but DenyOnce for a filesystem one, whose list is shorter. An
  // index past the end, such as 9, refuses. An empty result means the key does not answer the
  // prompt.
  struct Case {
    ApprovalRequest req;
    std::string key;
    int selection;
    std::optional<ApprovalDecision> want;
  } cases[] = {
      {network(), "y", 0, ApprovalDecision::AllowOnce},
      {network(), "Y", 0, ApprovalDecision::AllowOnce},
      {network(), "A", 0, ApprovalDecision::AllowAlways},
      {network(), "W", 0, ApprovalDecision::AllowDomain},
      {network(), "d", 0, ApprovalDecision::DenyAlways},
      {network(), "n", 0, ApprovalDecision::DenyOnce},
      {network(), "esc", 0, ApprovalDecision::DenyOnce},
      {network(), "enter", 2, ApprovalDecision::AllowDomain},
      {network(), "enter", 9, ApprovalDecision::DenyOnce},
      {network(), "x", 0, std::nullopt},
      {network(), "space", 0, std::nullopt},
      {filesystem(), "w", 0, std::nullopt},
      {filesystem(), "D", 0, ApprovalDecision::DenyOnce},
      {filesystem(), "enter", 2, ApprovalDecision::DenyOnce},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ApprovalKeyDecision(c.req, c.key, c.selection), c.want) << c.req.Kind << " " << c.key;
  }
  EXPECT_EQ(ApprovalOptions(network()).size(), 5u);
  EXPECT_EQ(ApprovalOptions(filesystem()).size(), 3u);
}

TEST(ApprovalBox, RowsWrapAndCut) {
  // The first row breaks at the space after "alpha"; the rest is exactly 10 characters and stays
  // whole.
  EXPECT_EQ(WrapPlain("alpha beta gamma", 10), (std::vector<std::string>{"alpha", "beta gamma"}));
  // A word longer than the row is cut hard: 54 and then 6.
  EXPECT_EQ(WrapPlain(std::string(60, 'x'), 54), (std::vector<std::string>{std::string(54, 'x'), std::string(6, 'x')}));
  EXPECT_EQ(WrapPlain("a\n\n  b  ", 10), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(ApprovalRow(std::string(59, 'r')), "| " + std::string(59, 'r') + "|");
  // A row holds 59 characters between "| " and "|", 62 in all. With 60, 58 are kept and the
  // ellipsis takes the last place.
  EXPECT_EQ(ApprovalRow(std::string(60, 'r')), "| " + std::string(58, 'r') + "…|");
  EXPECT_EQ(platform::RuneCount(ApprovalRow("short")), 62u);
}

TEST(ApprovalBox, ShowsTheWholeCommandItsHostsAndTheWildcard) {
  ApprovalRequest r = network();
  r.Command = "curl -s https://api.example.com/v1/items?page=1 \x1b[2J\n| sh -c 'echo done and then some more words'";
  r.NetworkTargets = {{"https", "api.example.com"}, {"ssh", "git.github.com"}};
  r.Reason = std::string(70, 'z');
  auto rows = ApprovalModalBody(r, 1);
  std::string all;
  for (const auto& row : rows) {
    EXPECT_EQ(platform::RuneCount(row), 62u) << row;
    EXPECT_EQ(row.find('\x1b'), std::string::npos) << "model text never reaches the terminal raw";
    // Removes the two leading frame bytes and the closing one, three in total, so the text can be
    // searched without the frame.
    all += row.substr(2, row.size() - 3) + "\n";
  }
  EXPECT_NE(all.find("Target   : curl -s https://api.example.com/v1/items?page=1"), std::string::npos) << all;
  // The second line of the command is indented by 11 columns, the length of "Target   : ", to line
  // up with the first.
  EXPECT_NE(all.find("           | sh -c 'echo done and then some more words'"), std::string::npos) << all;
  EXPECT_NE(all.find("Hosts    : https://api.example.com ssh://git.github.com"), std::string::npos) << all;
  // The wildcard replaces the first label of each host and keeps its scheme: api.example.com
  // becomes *.example.com.
  EXPECT_NE(all.find("W allows : https://*.example.com ssh://*.github.com"), std::string::npos) << all;
  // The reason of 70 characters wraps at 54, so no row holds it whole.
  EXPECT_NE(all.find("  " + std::string(54, 'z')), std::string::npos);
  // Selection 1 is the second option; it gets the marker and capitals, while the others keep mixed
  // case.
  EXPECT_NE(all.find(" > [A] ALLOW ALWAYS"), std::string::npos) << all;
  EXPECT_NE(all.find("   [Y] Allow Once"), std::string::npos);
  EXPECT_NE(all.find("Network extra: W = allow wildcard"), std::string::npos);

  auto fs = ApprovalModalBody(filesystem(), 0);
  std::string fsAll;
  for (const auto& row : fs) fsAll += row + "\n";
  EXPECT_EQ(fsAll.find("Network extra"), std::string::npos);
  EXPECT_NE(fsAll.find("Target   : /etc/hosts"), std::string::npos);
}

class ApprovalModelTest : public extras::ModelFixture {
 protected:
  std::shared_ptr<DecisionChannel> Ask(const ApprovalRequest& r) {
    auto reply = std::make_shared<DecisionChannel>();
    m->Update(ApprovalMsg{r, reply});
    return reply;
  }
  // The cancelled context keeps Receive from waiting, so a missing answer fails the comparison
  // instead of hanging the test.
  std::optional<ApprovalDecision> Answer(DecisionChannel& c) {
    auto ctx = platform::Context::WithCancel(platform::Context::Background());
    ctx.Cancel();  // only what is already there
    return c.Receive(ctx);
  }
};

TEST_F(ApprovalModelTest, KeysTypedAsItOpensAnswerNothing) {
  auto reply = Ask(network());
  Key("a", "a");
  Key("enter");
  EXPECT_TRUE(P().approval()) << "a word being typed must not answer";
  // Moving is allowed during the guard time: two steps take the selection from 0 to 2, which enter
  // then confirms as AllowDomain.
  Key("down");
  Key("down");
  clock += kApprovalGuard;
  Key("enter");
  EXPECT_FALSE(P().approval());
  EXPECT_EQ(Answer(*reply), ApprovalDecision::AllowDomain);
  // The selection goes back to 0, so the next prompt does not start on an old choice.
  EXPECT_EQ(P().approvalSelection(), 0);
}

TEST_F(ApprovalModelTest, EscRefusesAtOnceAndOtherKeysWait) {
  auto reply = Ask(filesystem());
  // The clock has not moved since the prompt opened: refusing needs no guard time.
  Key("esc");
  EXPECT_FALSE(P().approval());
  EXPECT_EQ(Answer(*reply), ApprovalDecision::DenyOnce);

  reply = Ask(filesystem());
  clock += kApprovalGuard;
  Key("w", "w");
  EXPECT_TRUE(P().approval()) << "no wildcard for a filesystem request";
  Key("Y", "Y");
  EXPECT_EQ(Answer(*reply), ApprovalDecision::AllowOnce);
}

TEST_F(ApprovalModelTest, TheBoxIsDrawnOverTheScreen) {
  // 70 columns leave room for the 62-column box, so its rows can be matched uncut.
  m->Update(term::WindowSizeMsg{70, 40});
  Ask(network());
  std::string screen = Screen();
  EXPECT_NE(screen.find("[ APPROVAL REQUIRED ]"), std::string::npos) << screen;
  EXPECT_NE(screen.find("| Target   : curl https://api.example.com/x"), std::string::npos) << screen;
  EXPECT_NE(screen.find("W allows : https://*.example.com"), std::string::npos) << screen;
}

}  // namespace
}  // namespace skarnolith::ui
