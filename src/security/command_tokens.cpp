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

}  // namespace

bool Tokenizer::Next(std::string& token) {
  auto emit = [&](std::string& from) {
    token = std::move(from);
    from.clear();
    return true;
  };
  if (!pending_.empty()) return emit(pending_);
  while (pos_ < text_.size()) {
    platform::Rune r = DecodeRune(text_, pos_);
    pos_ += static_cast<size_t>(r.size);
    char32_t c = r.value;
    if (escaped_) {
      platform::AppendRune(current_, c);
      escaped_ = false;
      continue;
    }
    if (c == '\\' && quote_ != '\'') {
      escaped_ = true;
      continue;
    }
    if (quote_ != 0) {
      if (c == quote_) {
        quote_ = 0;
      } else {
        platform::AppendRune(current_, c);
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote_ = c;
      continue;
    }
    if (platform::IsSpace(c)) {
      if (!current_.empty()) return emit(current_);
      continue;
    }
    if (!IsOperator(c)) {
      platform::AppendRune(current_, c);
      continue;
    }
    // Operators are ASCII, so the next character equals c exactly when the next byte does.
    std::string op(1, static_cast<char>(c));
    if (c != ';' && pos_ < text_.size() && static_cast<char32_t>(text_[pos_]) == c) {
      op.push_back(static_cast<char>(c));
      ++pos_;
    }
    if (current_.empty()) return emit(op);
    pending_ = std::move(op);
    return emit(current_);
  }
  if (!current_.empty()) return emit(current_);
  return false;
}

bool IsSeparatorToken(std::string_view token) {
  return token == ";" || token == "&&" || token == "||" || token == "|";
}

TokenList Tokens(std::string_view text) {
  TokenList out;
  Tokenizer tokens(text);
  for (std::string token; tokens.Next(token);) out.push_back(std::move(token));
  return out;
}

std::vector<TokenList> Segments(std::string_view text) {
  std::vector<TokenList> out;
  ForEachSegment(text, [&](TokenList& seg) {
    out.push_back(std::move(seg));
    return true;
  });
  return out;
}

TokenList NormalizedFirstSegment(std::string_view text) {
  TokenList first;
  ForEachSegment(text, [&](TokenList& seg) {
    first = std::move(seg);
    return false;
  });
  return normalized(std::move(first));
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
