// A small shell-like reader of command texts. The program never runs a shell to understand a command; these
// functions split the text into words and simple commands so that the policy can ask questions about it.
// All of them are pure, never fail and run in time linear in the text.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace skarnolith::security {

using TokenList = std::vector<std::string>;

// Reads the words of a command text one at a time (the rules of Tokens), so that a caller looking at one simple
// command at a time, or stopping early, never holds the token list of the whole text.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : text_(text) {}
  // Stores the next token and returns true, or returns false at the end of the text.
  bool Next(std::string& token);

 private:
  std::string_view text_;
  size_t pos_ = 0;
  std::string current_;
  std::string pending_;  // an operator read right after a word
  char32_t quote_ = 0;
  bool escaped_ = false;
};

// True for the tokens that separate simple commands: ";", "&&", "||" and "|".
bool IsSeparatorToken(std::string_view token);

// Calls fn(TokenList&) with each segment of the text in order (fn may move from it) until fn returns false.
template <typename Fn>
void ForEachSegment(std::string_view text, Fn&& fn) {
  Tokenizer tokens(text);
  TokenList seg;
  std::string token;
  while (tokens.Next(token)) {
    if (!IsSeparatorToken(token)) {
      seg.push_back(std::move(token));
      continue;
    }
    if (!seg.empty() && !fn(seg)) return;
    seg.clear();
  }
  if (!seg.empty()) fn(seg);
}

// The first segment of the text normalised; empty when the text has no segment.
TokenList NormalizedFirstSegment(std::string_view text);

// Splits a command text into words: single and double quotes group (and are dropped), a backslash outside single
// quotes escapes the next character, white space separates, and ";", "|", "&", "||", "&&" are operator tokens.
// Invalid UTF-8 bytes are read as U+FFFD.
TokenList Tokens(std::string_view text);

// The simple commands of a text: the tokens cut at ";", "&&", "||" and "|" (dropped), empty ones left out.
// A lone "&" stays inside its segment.
std::vector<TokenList> Segments(std::string_view text);

// True for a NAME=value word: "=" after the first character, and a name of letters, "_" and (not first) digits.
bool IsAssignment(std::string_view token);

// The list without its leading assignments.
TokenList StripAssignments(TokenList tokens);

// The inner command's tokens when the list is bash/sh/zsh -c/-lc TEXT, else the list unchanged.
TokenList Unwrap(TokenList tokens);

// The command with leading assignments, an `env` word and a shell wrapper removed.
TokenList Normalized(TokenList tokens);

// Every simple command the shell could run for the text, each normalised (see normalized) and with leading
// reserved words ("if", "then", "do", "!", ...) and wrappers that run their arguments as a command ("timeout 5",
// "nohup", "nice -n 5", "sudo", "xargs", "exec", ...) removed. Beyond Segments, commands are also cut at line breaks,
// "&", "(", ")", "{", "}", back-quotes and "$(", and the texts of shell wrappers (bash -c TEXT) and of command
// substitutions inside double quotes are taken apart the same way. Calls fn(TokenList&) with each until it returns
// false. For analysis only: it errs toward seeing more commands than the shell would.
void ForEachCommand(std::string_view text, const std::function<bool(TokenList&)>& fn);

// The last path element of a command word ("/usr/bin/git" gives "git").
std::string_view CommandName(std::string_view token);

}  // namespace skarnolith::security
