/*
 * Checks how command text is read in layers: it is split into words and operators, cut into
 * segments, stripped of assignments and shell wrappers, and then judged for file changes, network
 * use and approval prefixes. The tests follow the same order, so a failing token test near the top
 * can explain failures further down. Most are tables run in one loop, where SCOPED_TRACE names the
 * row that failed. The last test feeds megabyte texts through the same functions to hold them to
 * roughly linear work.
 */
#include <gtest/gtest.h>

#include "security/command_rules.h"
#include "security/command_tokens.h"
#include "security/network_targets.h"

namespace skarnolith::security {
namespace {

using Toks = std::vector<std::string>;

TEST(TokensTest, QuotesEscapesAndOperators) {
  struct Case {
    std::string text;
    Toks want;
  };
  // Operators are taken longest first from the left, so `a&&&b` gives `&&` and then `&`, while
  // `;;` gives two tokens. An empty quoted word leaves no token at all. An unclosed quote runs to
  // the end of the text and keeps separators such as `;` inside its word, and a lone backslash at
  // the end is dropped.
  const Case cases[] = {
      {"a'b c'd", {"ab cd"}},
      {R"('g\h' e\ f)", {R"(g\h)", "e f"}},
      {"echo '' x", {"echo", "x"}},
      {R"(echo "a 'b' \"c\"")", {"echo", R"(a 'b' "c")"}},
      {"a;;b", {"a", ";", ";", "b"}},
      {"a&&&b", {"a", "&&", "&", "b"}},
      {"a|||b", {"a", "||", "|", "b"}},
      {"ls 2>&1", {"ls", "2>", "&", "1"}},
      {"x\\;y 'p|q'", {"x;y", "p|q"}},
      {"echo 'unclosed quote; rm -rf x", {"echo", "unclosed quote; rm -rf x"}},
      {"trailing\\", {"trailing"}},
      {"a\u00a0b\u3000c\td\ne", {"a", "b", "c", "d", "e"}},  // Unicode white space separates
      {"caf\u00e9 \"\u00fcber\"", {"caf\u00e9", "\u00fcber"}},
      {"", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Tokens(c.text), c.want);
  }
}

TEST(TokensTest, InvalidBytesAndNulAreOrdinaryCharacters) {
  // An invalid byte reads as U+FFFD; a NUL byte is kept inside its word.
  EXPECT_EQ(Tokens(std::string("a\xff" "b c", 5)), (Toks{"a\uFFFDb", "c"}));
  // The length is passed because building a string from a bare literal would stop at the NUL. The
  // 6 bytes are `rm`, NUL, `x`, a space and `y`, so the first word is 4 bytes long.
  EXPECT_EQ(Tokens(std::string("rm\0x y", 6)), (Toks{std::string("rm\0x", 4), "y"}));
  // An escaped invalid byte stays one character.
  EXPECT_EQ(Tokens(std::string("\\\xfe", 2)), (Toks{"\uFFFD"}));
}

TEST(SegmentsTest, CutsAtSeparators) {
  using Segs = std::vector<Toks>;
  struct Case {
    std::string text;
    Segs want;
  };
  // A single `&` does not cut here: `e & f` stays one segment with `&` as a token inside it. Empty
  // segments are dropped, so text made only of separators contributes none.
  const Case cases[] = {
      {"a && b || c; d | e & f", {{"a"}, {"b"}, {"c"}, {"d"}, {"e", "&", "f"}}},
      {";; && ls -l ||", {{"ls", "-l"}}},
      {"bash -c 'a && b'", {{"bash", "-c", "a && b"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Segments(c.text), c.want);
  }
}

TEST(NormalizeTest, AssignmentsEnvAndShellWrappers) {
  struct Case {
    std::string text;  // normalised as its first segment
    Toks want;
  };
  // Stripping repeats at each layer. In the first row `FOO=1`, `env` and `BAR=2` go, then the
  // script of `bash -lc` is split into words and loses its own `X=3`, which leaves `git push`.
  // Words after the script are dropped.
  const Case cases[] = {
      {"FOO=1 env BAR=2 bash -lc 'X=3 git push'", {"git", "push"}},
      {"/bin/bash -c x", {"/bin/bash", "-c", "x"}},
      {"bash -c", {"bash", "-c"}},
      {"sh -c 'a; b' ignored words", {"a", ";", "b"}},  // inner separators stay as tokens
      {"zsh -x 'ls'", {"zsh", "-x", "ls"}},
      {"env", {}},
      {"A=1 B=2", {}},
      {"_x9=1 \u00e9t\u00e9=2 ls", {"ls"}},
      {"9X=1 ls", {"9X=1", "ls"}},  // a name cannot begin with a digit
      {"=1 ls", {"=1", "ls"}},
      {"A-B=1 ls", {"A-B=1", "ls"}},
      {"X\u0663=1 ls", {"ls"}},  // Unicode decimal digits count after the first position
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // `front()` needs at least one segment, so every row must hold a word. `env` and `A=1 B=2` do
    // have a segment; it is its normalised form that is empty.
    EXPECT_EQ(Normalized(Segments(c.text).front()), c.want);
  }
  EXPECT_EQ(Unwrap({"bash", "-lc", "echo hi", "extra"}), (Toks{"echo", "hi"}));
  // Stripping ends at the first word that is not an assignment, so the later `B=2` remains as an
  // argument of `ls`.
  EXPECT_EQ(StripAssignments({"A=1", "ls", "B=2"}), (Toks{"ls", "B=2"}));
}

TEST(PlanMutationReasonTest, Rows) {
  struct Case {
    std::string text, want;
  };
  // An empty result means that no reason was found. `sed -i.bak` counts as `sed -i` because a
  // suffix may be attached to that option, whereas `--fix-dry-run` must not be mistaken for
  // `--fix`. Quoted text is data, so `echo "rm x"` gives nothing, but a substitution inside double
  // quotes still runs and is therefore examined.
  const Case cases[] = {
      {"ls > out.txt", "shell redirection can write files"},
      {"ls >> out.txt", "shell redirection can write files"},
      {"  echo hi >  \n", "shell redirection can write files"},
      {"ls >out.txt", ""},
      {"cat x | apply_patch", "applying patches edits files"},
      {"cat x | tee y", "`tee` commonly changes files"},
      {"ls && rm -rf build", "`rm` commonly changes files"},
      {"truncate -s0 f", "`truncate` commonly changes files"},
      {"/bin/rm x", ""},  // the raw first word is compared
      {"git status", ""},
      {"git", ""},
      {"git status; git cherry-pick abc", "git cherry-pick changes repository state"},
      {"sed -n p f", ""},
      {"sed -i.bak s/a/b/ f", "sed -i rewrites files"},
      {"eslint --fix .", "eslint --fix rewrites files"},
      {"eslint --fix-dry-run .", ""},
      {"prettier -w x", "prettier --write rewrites files"},
      {"prettier --check x", ""},
      // A listed command whose condition fails is passed over; the next segment still counts.
      {"git log && mkdir out", "`mkdir` commonly changes files"},
      // Wrapped and substituted commands, and every way of starting another command, are seen.
      {"bash -c 'rm x'", "`rm` commonly changes files"},
      {"echo plan\ntouch f", "`touch` commonly changes files"},
      {"true & touch f", "`touch` commonly changes files"},
      {"{ touch f; }", "`touch` commonly changes files"},
      {"(cd x && rm y)", "`rm` commonly changes files"},
      {"sh <<EOF\ntouch f\nEOF", "`touch` commonly changes files"},
      {"x=$(touch f)", "`touch` commonly changes files"},
      {"echo \"$(mkdir d)\"", "`mkdir` commonly changes files"},
      {"echo \"`mv a b`\"", "`mv` commonly changes files"},
      {"echo `cp a b`", "`cp` commonly changes files"},
      {"timeout 5 touch f", "`touch` commonly changes files"},
      {"nice -n 5 nohup rm x", "`rm` commonly changes files"},
      {"if true; then git commit -m x; fi", "git commit changes repository state"},
      {"find . | xargs -0 rm", "`rm` commonly changes files"},
      {"sudo -u me sed -i s/a/b/ f", "sed -i rewrites files"},
      {"echo 'touch f; rm x'", ""},
      {"echo \"rm x\"", ""},
      {"git log 2>&1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PlanMutationReason(c.text), c.want);
  }
}

TEST(RequestsNetworkTest, EveryWayOfStartingACommand) {
  for (const char* text : {"{ curl -s x; }", "x=$(curl -s x)", "timeout 5 curl x", "echo hi\nwget x",
                           "true & nc -z h 80", "sh <<EOF\ncurl x\nEOF", "echo \"$(ssh h id)\"", "(git fetch)",
                           "nohup npm install &"}) {
    EXPECT_TRUE(RequestsNetwork(text)) << text;
  }
  // Here `curl x` is only an argument of `echo`, the open parenthesis has no command after it, and
  // the `&` in `2>&1` belongs to a redirection and does not start a command.
  for (const char* text : {"echo 'curl x'", "ls (", "git status 2>&1"}) EXPECT_FALSE(RequestsNetwork(text)) << text;
}

TEST(ApprovalPrefixTest, FirstCommandWords) {
  struct Case {
    std::string text;
    Toks want;
  };
  // Only the first segment counts. `git` and `go` keep their subcommand while `npm` is kept alone.
  // The program is recognised by its base name but returned as written, so `/usr/bin/go test`
  // keeps its full path.
  const Case cases[] = {
      {"CI=1 git push origin", {"git", "push"}},
      {"/usr/bin/go test ./...", {"/usr/bin/go", "test"}},
      {"npm install left-pad", {"npm"}},
      {"git", {"git"}},
      {"bash -c 'go build && ls'", {"go", "build"}},
      {"ls; git push", {"ls"}},
      {"", {}},
      {"A=1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ApprovalPrefix(c.text), c.want);
  }
}

TEST(CommandRuleMatchesTest, PrefixOfFirstCommand) {
  struct Case {
    Toks prefix;
    std::string text;
    bool want;
  };
  // The prefix is compared word by word and case-sensitively with the first command after
  // normalisation. Text shorter than the prefix fails, and an empty prefix matches even empty
  // text.
  const Case cases[] = {
      {{"git", "status"}, "git status && rm x", true},
      {{"git", "status"}, "git", false},
      {{"git", "status"}, "ls && git status", false},
      {{"git", "status"}, "Git status", false},
      {{"git", "push"}, "FOO=1 sh -c 'git push --force'", true},
      {{}, "", true},
      {{}, "anything", true},
      {{"ls"}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CommandRuleMatches({c.prefix, std::string("auto_review")}, c.text), c.want);
    // The rule's optional second field has no influence on matching, so both forms must give the
    // same answer.
    EXPECT_EQ(CommandRuleMatches({c.prefix, std::nullopt}, c.text), c.want);
  }
}

TEST(CommandAnalysisTest, MegabyteInputs) {
  // Large texts of every awkward shape are read in one pass; a quadratic step would not finish here.
  const size_t n = 1 << 20;
  const std::string shapes[] = {
      std::string(n, 'a'),                 // one huge word
      std::string(n, '&'),                 // operators only
      std::string(n, '\''),                // quotes opening and closing
      std::string(n, '\\'),                // escapes
      std::string(n, '\xff'),              // invalid bytes
      "\"" + [&] {                          // substitutions nested in double quotes
        // Three characters a round make about 350,000 nested levels in a megabyte, so a reader
        // that called itself once per level could exhaust the stack.
        std::string s;
        while (s.size() < n) s += "$(\"";
        return s;
      }(),
      std::string(n, '('),                 // separators only
  };
  // None of the shapes contains a command the rules know, so both answers must be negative. The
  // prefix differs between shapes, so that call only has to finish.
  for (const auto& text : shapes) {
    EXPECT_EQ(PlanMutationReason(text), "");
    EXPECT_FALSE(RequestsNetwork(text));
    (void)ApprovalPrefix(text);
  }
  std::string assignments;
  while (assignments.size() < n) assignments += "A=1 ";
  // This is 262,144 assignments ahead of one command. Erasing them one at a time from the front of
  // the list would move the rest each time and make the work quadratic.
  EXPECT_TRUE(Normalized(Tokens(assignments + "ls")) == Toks{"ls"});
  // The script's first command is a single word of a million characters, and the `&&` after it
  // must end the prefix, hence a size of 1.
  std::string wrapped = "bash -c '" + std::string(n, 'x') + " && rm y'";
  EXPECT_EQ(ApprovalPrefix(wrapped).size(), 1u);
}

}  // namespace
}  // namespace skarnolith::security
