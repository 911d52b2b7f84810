#include "security/command_tokens.h"

#include <utf8proc.h>

#include <algorithm>
#include <span>

#include "platform/strings.h"
#include "platform/utf8.h"

namespace skarnolith::security {

namespace {

using platform::DecodeRune;

bool isOperator(char32_t c) { return c == ';' || c == '|' || c == '&'; }

bool isLetter(char32_t r) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool isDecimalDigit(char32_t r) {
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
    pos_ += static_cast<size_t>(r.Size);
    char32_t c = r.Value;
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
    if (!isOperator(c)) {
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
  return Normalized(std::move(first));
}

bool IsAssignment(std::string_view token) {
  size_t eq = token.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (size_t i = 0; i < eq;) {
    platform::Rune r = DecodeRune(token, i);
    bool ok = r.Value == '_' || isLetter(r.Value) || (i > 0 && isDecimalDigit(r.Value));
    if (!ok) return false;
    i += static_cast<size_t>(r.Size);
  }
  return true;
}

TokenList StripAssignments(TokenList tokens) {
  size_t n = 0;
  while (n < tokens.size() && IsAssignment(tokens[n])) ++n;
  // One erase of the whole prefix: dropping the words one by one would be quadratic in their number.
  tokens.erase(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(n));
  return tokens;
}

TokenList Unwrap(TokenList tokens) {
  if (tokens.size() <= 2) return tokens;
  const std::string& shell = tokens[0];
  const std::string& flag = tokens[1];
  if (shell != "bash" && shell != "sh" && shell != "zsh") return tokens;
  if (flag != "-c" && flag != "-lc") return tokens;
  return Tokens(tokens[2]);
}

TokenList Normalized(TokenList tokens) {
  tokens = StripAssignments(std::move(tokens));
  if (!tokens.empty() && tokens.front() == "env") {
    tokens.erase(tokens.begin());
    tokens = StripAssignments(std::move(tokens));
  }
  tokens = Unwrap(std::move(tokens));
  return StripAssignments(std::move(tokens));
}

namespace {

constexpr std::string_view kReservedWords[] = {"if", "then", "else", "elif", "do", "while", "until", "!", "{", "}",
                                               "time", "fi", "done"};
// Commands that run their remaining arguments as a command, after their own options.
constexpr std::string_view kWrappers[] = {"timeout", "nohup", "nice", "sudo", "doas", "xargs", "exec", "command",
                                          "stdbuf", "setsid", "ionice", "chrt", "taskset", "unbuffer", "watch",
                                          "builtin", "eval", "busybox", "flock"};
// Wrappers whose first argument after the options is not the command (a duration, a priority, a lock file...).
constexpr std::string_view kWrappersWithArgument[] = {"timeout", "chrt", "taskset", "flock"};

bool listed(std::span<const std::string_view> list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The text with every place where the shell may start another command turned into ";", and the bodies of command
// substitutions written inside double quotes (which stay words of the outer text) collected in inner.
std::string flattenSeparators(std::string_view text, std::vector<std::string>& inner) {
  std::string out;
  out.reserve(text.size());
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && quote != '\'') {
      out.push_back(c);
      if (i + 1 < text.size()) out.push_back(text[++i]);
      continue;
    }
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      out.push_back(c);
      continue;
    }
    if (quote == '"') {
      bool dollar = c == '$' && i + 1 < text.size() && text[i + 1] == '(';
      if (dollar || c == '`') {
        // The body up to the matching close: parentheses counted, or the next back-quote.
        size_t start = i + (dollar ? 2 : 1), j = start;
        int depth = 1;
        for (; j < text.size(); ++j) {
          if (c == '`' ? text[j] == '`' : (text[j] == '(' ? (++depth, false) : text[j] == ')' && --depth == 0)) break;
        }
        inner.emplace_back(text.substr(start, j - start));
        // The body stays a word of this text; substitutions nested in it are found when it is taken apart, so each
        // byte is scanned once per level.
        out.append(text.substr(i, j - i + (j < text.size() ? 1 : 0)));
        i = j;
        continue;
      }
      if (c == '"') quote = 0;
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\'':
      case '"':
        quote = c;
        out.push_back(c);
        break;
      case '\n': case '(': case ')': case '`': case '{': case '}': case '&':
        out.append(" ; ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Leading reserved words and command wrappers (with their options) removed.
TokenList stripWrappers(TokenList tokens) {
  size_t n = 0;
  for (bool changed = true; changed && n < tokens.size();) {
    changed = false;
    while (n < tokens.size() && (listed(kReservedWords, tokens[n]) || IsAssignment(tokens[n]))) {
      ++n;
      changed = true;
    }
    if (n < tokens.size() && (listed(kWrappers, CommandName(tokens[n])) || tokens[n] == "env")) {
      bool with_argument = listed(kWrappersWithArgument, CommandName(tokens[n]));
      ++n;
      while (n < tokens.size() && tokens[n].starts_with("-")) {
        // "-n 5", "-u user", "-o L": an option that takes the next word.
        bool takes = tokens[n].size() == 2 && std::string_view("nuogsicpkw").find(tokens[n][1]) != std::string_view::npos;
        n += takes ? 2 : 1;
      }
      if (with_argument && n < tokens.size()) ++n;
      changed = true;
    }
  }
  tokens.erase(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(std::min(n, tokens.size())));
  return tokens;
}

bool forEachCommandDepth(std::string_view text, const std::function<bool(TokenList&)>& fn, int depth) {
  // Deeper nesting than this is not written by hand; the kernel's confinement holds for it anyway.
  if (depth > 8) return true;
  std::vector<std::string> inner;
  std::string flat = flattenSeparators(text, inner);
  bool go_on = true;
  ForEachSegment(flat, [&](TokenList& seg) {
    TokenList tokens = stripWrappers(std::move(seg));
    if (tokens.size() > 2 && (tokens[0] == "bash" || tokens[0] == "sh" || tokens[0] == "zsh" ||
                              CommandName(tokens[0]) == "bash" || CommandName(tokens[0]) == "sh") &&
        (tokens[1] == "-c" || tokens[1] == "-lc")) {
      go_on = forEachCommandDepth(tokens[2], fn, depth + 1);
      return go_on;
    }
    if (tokens.empty()) return true;
    go_on = fn(tokens);
    return go_on;
  });
  for (const auto& body : inner) {
    if (!go_on) break;
    go_on = forEachCommandDepth(body, fn, depth + 1);
  }
  return go_on;
}

}  // namespace

void ForEachCommand(std::string_view text, const std::function<bool(TokenList&)>& fn) {
  forEachCommandDepth(text, fn, 0);
}

std::string_view CommandName(std::string_view token) {
  while (token.size() > 1 && token.back() == '/') token.remove_suffix(1);
  size_t slash = token.rfind('/');
  if (slash == std::string_view::npos || token.size() == 1) return token;
  return token.substr(slash + 1);
}

}  // namespace skarnolith::security
