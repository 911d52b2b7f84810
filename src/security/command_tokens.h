// A small shell-like reader of command texts. The program never runs a shell to understand a command; these
// functions split the text into words and simple commands so that the policy can ask questions about it.
// All of them are pure, never fail and run in time linear in the text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace skarnolith::security {

using TokenList = std::vector<std::string>;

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
TokenList stripAssignments(TokenList tokens);

// The inner command's tokens when the list is bash/sh/zsh -c/-lc TEXT, else the list unchanged.
TokenList unwrap(TokenList tokens);

// The command with leading assignments, an `env` word and a shell wrapper removed.
TokenList normalized(TokenList tokens);

// The last path element of a command word ("/usr/bin/git" gives "git").
std::string_view CommandName(std::string_view token);

}  // namespace skarnolith::security
