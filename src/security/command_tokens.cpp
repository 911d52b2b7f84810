#include "security/command_tokens.h"

#include <utf8proc.h>

#include "platform/strings.h"
#include "platform/utf8.h"

namespace skarnolith::security {

namespace {

using platform::DecodeRune;

bool IsOperator(char32_t c) { return c == ';' || c == '|' || c == '&'; }

bool IsLetter(char32_t r) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool IsDecimalDigit(char32_t r) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_ND;
}

bool IsSeparator(const std::string& token) {
  return token == ";" || token == "&&" || token == "||" || token == "|";
}

}  // namespace

TokenList Tokens(std::string_view text) {
  TokenList out;
  std::string current;
  char32_t quote = 0;
  bool escaped = false;
  auto finish = [&] {
    if (current.empty()) return;
    out.push_back(std::move(current));
    current.clear();
  };
  for (size_t i = 0; i < text.size();) {
    platform::Rune r = DecodeRune(text, i);
    i += static_cast<size_t>(r.size);
    char32_t c = r.value;
    if (escaped) {
      platform::AppendRune(current, c);
      escaped = false;
      continue;
    }
    if (c == '\\' && quote != '\'') {
      escaped = true;
      continue;
    }
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        platform::AppendRune(current, c);
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (platform::IsSpace(c)) {
      finish();
    } else if (!IsOperator(c)) {
      platform::AppendRune(current, c);
    } else {
      finish();
      // Operators are ASCII, so the next character equals c exactly when the next byte does.
      if (c != ';' && i < text.size() && static_cast<char32_t>(text[i]) == c) {
        out.emplace_back(2, static_cast<char>(c));
        ++i;
      } else {
        out.emplace_back(1, static_cast<char>(c));
      }
    }
  }
  finish();
  return out;
}

std::vector<TokenList> Segments(std::string_view text) {
  std::vector<TokenList> out;
  TokenList current;
  for (std::string& token : Tokens(text)) {
    if (IsSeparator(token)) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
      continue;
    }
    current.push_back(std::move(token));
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

bool IsAssignment(std::string_view token) {
  size_t eq = token.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (size_t i = 0; i < eq;) {
    platform::Rune r = DecodeRune(token, i);
    bool ok = r.value == '_' || IsLetter(r.value) || (i > 0 && IsDecimalDigit(r.value));
    if (!ok) return false;
    i += static_cast<size_t>(r.size);
  }
  return true;
}

TokenList stripAssignments(TokenList tokens) {
  size_t n = 0;
  while (n < tokens.size() && IsAssignment(tokens[n])) ++n;
  // One erase of the whole prefix: dropping the words one by one would be quadratic in their number.
  tokens.erase(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(n));
  return tokens;
}

TokenList unwrap(TokenList tokens) {
  if (tokens.size() <= 2) return tokens;
  const std::string& shell = tokens[0];
  const std::string& flag = tokens[1];
  if (shell != "bash" && shell != "sh" && shell != "zsh") return tokens;
  if (flag != "-c" && flag != "-lc") return tokens;
  return Tokens(tokens[2]);
}

TokenList normalized(TokenList tokens) {
  tokens = stripAssignments(std::move(tokens));
  if (!tokens.empty() && tokens.front() == "env") {
    tokens.erase(tokens.begin());
    tokens = stripAssignments(std::move(tokens));
  }
  tokens = unwrap(std::move(tokens));
  return stripAssignments(std::move(tokens));
}

std::string_view CommandName(std::string_view token) {
  while (token.size() > 1 && token.back() == '/') token.remove_suffix(1);
  size_t slash = token.rfind('/');
  if (slash == std::string_view::npos || token.size() == 1) return token;
  return token.substr(slash + 1);
}

}  // namespace skarnolith::security
