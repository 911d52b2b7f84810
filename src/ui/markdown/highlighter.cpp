/*
 * Splits source text into classified tokens, one line per call. A shared highlighter is looked up
 * by language name; its line scanner hands diffs and markup to their own routines and runs
 * everything else through an ordered chain of rules, where the first match wins. Words are looked
 * up in a table built from the language spec and otherwise classed by their surroundings. An
 * integer owned by the caller carries an open comment or string to the next line, so lines must be
 * passed in order, starting from zero. Tokens are views into the line, which must outlive them.
 */
#include "ui/markdown/highlighter.h"

#include <memory>

#include "ui/markdown/languages.h"

namespace skarnolith::ui::markdown {

namespace {

// What the caller's state integer can hold between lines. Markup uses only the first two values,
// and diffs leave the state alone.
enum OpenState { kNone = 0, kBlockComment = 1, kTripleDouble = 2, kTripleSingle = 3, kBacktick = 4 };

// Bytes from 0x80 up count as letters, so a UTF-8 character is never cut in the middle of a word.
bool isIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\t'; }
bool isOperator(char c) { return std::string_view("+-*/%=<>!&|^~?:").find(c) != std::string_view::npos; }
bool isPunctuation(char c) { return std::string_view("()[]{},;.").find(c) != std::string_view::npos; }

// Digits and underscores are allowed, but at least one capital and two bytes are needed: "MAX_2"
// passes, "T" and "_1" do not.
bool allCaps(std::string_view w) {
  if (w.size() < 2) return false;
  bool letter = false;
  for (char c : w) {
    if (c >= 'a' && c <= 'z') return false;
    letter |= c >= 'A' && c <= 'Z';
  }
  return letter;
}

// Tokens of one line, merging neighbours of the same class.
struct Out {
  std::string_view line;
  std::vector<Token>& tokens;
  // Empty ranges are dropped, so callers need not test for them. The merge compares addresses,
  // which works because each token points into this same line: String 0-3 followed by String 3-5
  // becomes one token of five bytes.
  void Add(TokenClass cls, size_t from, size_t to) {
    if (to <= from) return;
    if (!tokens.empty() && tokens.back().Cls == cls && tokens.back().Text.data() + tokens.back().Text.size() ==
                                                           line.data() + from) {
      tokens.back().Text = std::string_view(tokens.back().Text.data(), tokens.back().Text.size() + (to - from));
      return;
    }
    tokens.push_back({cls, line.substr(from, to - from)});
  }
};

// The end of a string that started before from (the closing quote included), or npos; escapes are added as such.
size_t stringEnd(std::string_view line, size_t from, std::string_view close, bool escapes, Out& out, size_t start) {
  // The search begins at from, but the token begins at start, so an opening quote is coloured too.
  // For "a\n" in double quotes, with start 0 and from 1, this adds String 0-2, StringEscape 2-4
  // and String 4-5, and returns 5.
  size_t i = from;
  size_t run = start;
  while (i < line.size()) {
    // A backslash that ends the line has nothing to escape and stays part of the string.
    if (escapes && line[i] == '\\' && i + 1 < line.size()) {
      out.Add(TokenClass::String, run, i);
      out.Add(TokenClass::StringEscape, i, i + 2);
      i += 2;
      run = i;
      continue;
    }
    if (line.compare(i, close.size(), close) == 0) {
      out.Add(TokenClass::String, run, i + close.size());
      return i + close.size();
    }
    ++i;
  }
  // The rest of the line is coloured even when the string stays open; npos tells the caller to
  // decide whether the state carries over.
  out.Add(TokenClass::String, run, line.size());
  return std::string_view::npos;
}

void diffLine(std::string_view line, Out& out) {
  TokenClass cls = TokenClass::Text;
  // The three-character headers must be tested before the single "+" and "-", or file headers
  // would be coloured as inserted and deleted lines.
  if (line.starts_with("+++") || line.starts_with("---") || line.starts_with("diff ") || line.starts_with("index ")) {
    cls = TokenClass::GenericStrong;
  } else if (line.starts_with("@@")) {
    cls = TokenClass::GenericSubheading;
  } else if (line.starts_with("+")) {
    cls = TokenClass::Inserted;
  } else if (line.starts_with("-")) {
    cls = TokenClass::Deleted;
  }
  out.Add(cls, 0, line.size());
}

// HTML and XML: tags and their attributes; text between tags stays plain. A comment may span lines (state).
void markupLine(std::string_view line, int& state, Out& out) {
  size_t i = 0;
  bool inTag = false;
  while (i < line.size()) {
    size_t start = i;
    if (state == kBlockComment || line.compare(i, 4, "<!--") == 0) {
      // For a comment that opens here the search skips the four opening characters, so their
      // dashes cannot serve as part of the closing mark. A comment carried over from an earlier
      // line is searched from the current position.
      size_t end = line.find("-->", state == kBlockComment ? i : i + 4);
      if (end == std::string_view::npos) {
        out.Add(TokenClass::Comment, i, line.size());
        state = kBlockComment;
        return;
      }
      state = kNone;
      i = end + 3;
      out.Add(TokenClass::Comment, start, i);
      continue;
    }
    char c = line[i];
    if (!inTag && c == '<') {
      ++i;
      while (i < line.size() && (line[i] == '/' || line[i] == '?' || line[i] == '!')) ++i;
      out.Add(TokenClass::Punctuation, start, i);
      size_t name = i;
      while (i < line.size() && (isIdentChar(line[i]) || line[i] == '-' || line[i] == ':' || line[i] == '.')) ++i;
      out.Add(TokenClass::TagName, name, i);
      inTag = true;
      continue;
    }
    if (inTag) {
      if (c == '>' || (c == '/' && i + 1 < line.size() && line[i + 1] == '>')) {
        i += c == '>' ? 1 : 2;
        out.Add(TokenClass::Punctuation, start, i);
        inTag = false;
      } else if (c == '"' || c == '\'') {
        // An attribute value without its closing quote is coloured to the end of the line and is
        // not carried to the next one.
        size_t end = line.find(c, i + 1);
        i = end == std::string_view::npos ? line.size() : end + 1;
        out.Add(TokenClass::String, start, i);
      } else if (isIdentStart(c)) {
        while (i < line.size() && (isIdentChar(line[i]) || line[i] == '-' || line[i] == ':')) ++i;
        out.Add(TokenClass::AttributeName, start, i);
      } else {
        ++i;
        out.Add(c == '=' ? TokenClass::Operator : TokenClass::Text, start, i);
      }
      continue;
    }
    if (c == '&') {  // an entity
      size_t end = line.find(';', i);
      // The semicolon must be near: "&amp;" has a distance of 4 and passes, while a bare "&" with
      // a semicolon further than 10 bytes away falls through to plain text.
      if (end != std::string_view::npos && end - i <= 10) {
        i = end + 1;
        out.Add(TokenClass::StringEscape, start, i);
        continue;
      }
    }
    // Steps over the current character before looking for a stop, so a bare "&" cannot hold the
    // loop in place.
    ++i;
    while (i < line.size() && line[i] != '<' && line[i] != '&') ++i;
    out.Add(TokenClass::Text, start, i);
  }
}

}  // namespace

Highlighter::Highlighter(const LanguageSpec& spec) : spec_(spec) {
  auto add = [&](std::initializer_list<std::string_view> words, TokenClass cls) {
    // Inserting does not replace an existing word, so the order of the calls below is a priority:
    // a word listed under both Keywords and Types stays a Keyword.
    for (auto w : words) words_.emplace(w, cls);
  };
  add(spec.Keywords, TokenClass::Keyword);
  add(spec.Reserved, TokenClass::ReservedKeyword);
  add(spec.Namespaces, TokenClass::NamespaceKeyword);
  add(spec.Types, TokenClass::TypeKeyword);
  add(spec.Constants, TokenClass::ConstantName);
  add(spec.Builtins, TokenClass::BuiltinName);
}

// Builds the highlighters for all languages on the first call and never frees them, so returned
// pointers stay valid for the rest of the program. An unknown language gives a null pointer, which
// the caller must handle.
const Highlighter* Highlighter::For(std::string_view language) {
  static const auto* all = [] {
    auto* v = new std::vector<std::unique_ptr<Highlighter>>();
    size_t n = 0;
    const LanguageSpec* specs = Languages(n);
    for (size_t i = 0; i < n; ++i) v->push_back(std::make_unique<Highlighter>(specs[i]));
    return v;
  }();
  std::string lower;
  // Only the requested name is lowered, so the names in the table must be lower case to be found.
  for (char c : language) lower.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  for (const auto& h : *all) {
    for (std::string_view n : h->spec_.Names) {
      if (n == lower) return h.get();
    }
  }
  return nullptr;
}

// The tests run from certain to guessed: the word table, then the declaring word before it, then
// the shape of the word and what follows it.
TokenClass Highlighter::ClassifyWord(std::string_view word, std::string_view rest, std::string_view declaring) const {
  if (auto it = words_.find(word); it != words_.end()) return it->second;
  // SQL words are tried again in lower case, so "SELECT" finds an entry "select".
  if (spec_.Family == Family::Sql) {
    std::string lower(word);
    for (char& ch : lower) ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    if (auto it = words_.find(lower); it != words_.end()) return it->second;
  }
  if (!declaring.empty()) {
    if (declaring == "def" || declaring == "func" || declaring == "fn" || declaring == "function") {
      return TokenClass::FunctionName;
    }
    return TokenClass::ClassName;
  }
  if (spec_.Family == Family::Shell) return TokenClass::Text;  // arguments
  // Blanks before the parenthesis are ignored, so "f (x)" is still a call. This test precedes the
  // suffix test below: "ValueError(" is coloured as a function, "ValueError" alone as an
  // exception.
  size_t k = 0;
  while (k < rest.size() && isSpace(rest[k])) ++k;
  if (k < rest.size() && rest[k] == '(') return TokenClass::FunctionName;
  if (spec_.Family == Family::Rust && k < rest.size() && rest[k] == '!') return TokenClass::FunctionName;  // macro
  if (word.ends_with("Error") || word.ends_with("Exception")) return TokenClass::ExceptionName;
  if (allCaps(word)) return TokenClass::ConstantName;
  return TokenClass::Name;
}

// In every family the tokens cover the line from start to end without gaps, so joining their texts
// gives the line back; an empty line gives none. Each new rule must therefore add all the bytes it
// steps over.
std::vector<Token> Highlighter::Line(std::string_view line, int& state) const {
  std::vector<Token> tokens;
  Out out{line, tokens};
  if (spec_.Family == Family::Diff) {
    diffLine(line, out);
    return tokens;
  }
  if (spec_.Family == Family::Markup) {
    markupLine(line, state, out);
    return tokens;
  }
  size_t i = 0;
  // What a previous line left open.
  if (state == kBlockComment) {
    size_t end = line.find(spec_.BlockClose);
    if (end == std::string_view::npos) {
      out.Add(TokenClass::Comment, 0, line.size());
      return tokens;
    }
    // The text after the closing mark goes through the normal rules below.
    i = end + spec_.BlockClose.size();
    out.Add(TokenClass::Comment, 0, i);
    state = kNone;
  } else if (state != kNone) {
    std::string_view close = state == kTripleDouble ? "\"\"\"" : state == kTripleSingle ? "'''" : "`";
    bool escapes = !(state == kBacktick && spec_.Family == Family::Go);  // Go's raw strings have none
    // Both offsets are 0 because the opening quote was on an earlier line. If the string does not
    // close here either, the state is left as it is and the next line continues it.
    size_t end = stringEnd(line, 0, close, escapes, out, 0);
    if (end == std::string_view::npos) return tokens;
    i = end;
    state = kNone;
  }

  const bool keyed = spec_.Family == Family::Yaml;
  // Leading blanks do not clear this flag, so an indented "#" still starts a directive, while one
  // after other text does not.
  bool lineStart = true;  // only blanks so far
  std::string_view declaring;
  while (i < line.size()) {
    char c = line[i];
    size_t start = i;
    if (isSpace(c)) {
      while (i < line.size() && isSpace(line[i])) ++i;
      out.Add(TokenClass::Text, start, i);
      continue;
    }
    std::string_view rest = line.substr(i);
    if (spec_.Preprocessor && lineStart && c == '#') {
      out.Add(TokenClass::PreprocComment, i, line.size());
      break;
    }
    bool comment = false;
    for (std::string_view lc : spec_.LineComments) {
      // In shell-like languages '#' starts a comment only as a word of its own ($#, a#b are not comments).
      if (rest.starts_with(lc) && (lc != "#" || i == 0 || isSpace(line[i - 1]))) comment = true;
    }
    if (comment) {
      out.Add(TokenClass::Comment, i, line.size());
      break;
    }
    lineStart = false;
    if (!spec_.BlockOpen.empty() && rest.starts_with(spec_.BlockOpen)) {
      size_t end = line.find(spec_.BlockClose, i + spec_.BlockOpen.size());
      if (end == std::string_view::npos) {
        out.Add(TokenClass::Comment, i, line.size());
        state = kBlockComment;
        break;
      }
      i = end + spec_.BlockClose.size();
      out.Add(TokenClass::Comment, start, i);
      continue;
    }
    if (keyed && start == line.find_first_not_of(" \t-") && (c == '[')) {  // [section] of INI and TOML
      out.Add(TokenClass::GenericSubheading, i, line.size());
      break;
    }
    // Must come before the single-quote rule, which would read the first two quotes as an empty
    // string.
    if (spec_.TripleQuotes && (rest.starts_with("\"\"\"") || rest.starts_with("'''"))) {
      std::string_view close = rest.substr(0, 3);
      size_t end = stringEnd(line, i + 3, close, true, out, i);
      if (end == std::string_view::npos) {
        state = close[0] == '"' ? kTripleDouble : kTripleSingle;
        break;
      }
      i = end;
      continue;
    }
    if (spec_.MultilineBacktick && c == '`') {
      size_t end = stringEnd(line, i + 1, "`", spec_.Family != Family::Go, out, i);
      if (end == std::string_view::npos) {
        state = kBacktick;
        break;
      }
      i = end;
      continue;
    }
    if (spec_.Quotes.find(c) != std::string_view::npos) {
      // Looks ahead for the closing quote, stepping over a backslash together with the character
      // after it.
      size_t close = i + 1;
      while (close < line.size() && line[close] != c) close += (line[close] == '\\' && close + 1 < line.size()) ? 2 : 1;
      // An unclosed double quote does not stop here; it is coloured as a string to the end of the
      // line.
      if (close >= line.size() && c == '\'') {  // an apostrophe or a lifetime, not a string
        out.Add(TokenClass::Operator, i, i + 1);
        ++i;
        continue;
      }
      size_t after = std::min(close + 1, line.size());
      size_t k = after;
      while (k < line.size() && isSpace(line[k])) ++k;
      // A quoted text followed by a colon, with blanks allowed between, is a key: in {"a" : 1} the
      // "a" becomes an attribute name instead of a string.
      bool key = (spec_.Family == Family::Json || keyed) && k < line.size() && line[k] == ':';
      if (key) {
        out.Add(spec_.Family == Family::Json ? TokenClass::AttributeName : TokenClass::TagName, i, after);
        i = after;
      } else {
        size_t end = stringEnd(line, i + 1, std::string_view(&line[i], 1), c != '\'' || spec_.Family != Family::Shell,
                               out, i);
        i = end == std::string_view::npos ? line.size() : end;
      }
      continue;
    }
    if (isDigit(c) || (c == '.' && i + 1 < line.size() && isDigit(line[i + 1]))) {
      // A sign after "e" belongs to a decimal exponent, but "e" is also a hex digit: "1e-5" is one
      // number, while "0x1E-2" is 0x1E, an operator and 2.
      bool hex = rest.starts_with("0x") || rest.starts_with("0X");
      ++i;
      while (i < line.size()) {
        char d = line[i];
        if (isIdentChar(d) || d == '.' || d == '\'') {
          ++i;
        } else if ((d == '+' || d == '-') && !hex && (line[i - 1] == 'e' || line[i - 1] == 'E')) {
          ++i;
        } else {
          break;
        }
      }
      out.Add(TokenClass::Number, start, i);
      continue;
    }
    if (spec_.Variables && c == '$') {
      ++i;
      if (i < line.size() && line[i] == '{') {
        size_t end = line.find('}', i);
        // A brace that is not closed on this line takes the rest of it.
        i = end == std::string_view::npos ? line.size() : end + 1;
      } else if (i < line.size() && isIdentStart(line[i])) {
        while (i < line.size() && isIdentChar(line[i])) ++i;
      } else if (i < line.size() && line[i] != ' ') {
        ++i;  // $1, $?, $@, ...
      }
      out.Add(TokenClass::Name, start, i);
      continue;
    }
    if (spec_.Decorators && c == '@' && i + 1 < line.size() && isIdentStart(line[i + 1])) {
      ++i;
      while (i < line.size() && (isIdentChar(line[i]) || line[i] == '.')) ++i;
      out.Add(TokenClass::DecoratorName, start, i);
      continue;
    }
    if (isIdentStart(c)) {
      while (i < line.size() && (isIdentChar(line[i]) || (spec_.Family == Family::Shell && line[i] == '-'))) ++i;
      std::string_view word = line.substr(start, i - start);
      if (keyed) {
        // Keys may hold dashes and dots that ordinary words do not, so the end is searched again:
        // "build-dir.name: x" has the single key "build-dir.name".
        size_t k = i;
        while (k < line.size() && (isIdentChar(line[k]) || line[k] == '-' || line[k] == '.')) ++k;
        size_t colon = k;
        while (colon < line.size() && isSpace(line[colon])) ++colon;
        // Only the first word of a line can be a key; leading dashes are skipped, so in "- name:
        // x" the key is "name".
        if (start == line.find_first_not_of(" \t-") && colon < line.size() && (line[colon] == ':' || line[colon] == '=')) {
          out.Add(TokenClass::TagName, start, k);
          i = k;
          continue;
        }
      }
      TokenClass cls = ClassifyWord(word, line.substr(i), declaring);
      // The declaring word applies to the next word only. With "def" listed as Reserved, "def
      // run(x)" makes "run" a function name, which clears it, and "x" is classed as usual.
      declaring = cls == TokenClass::ReservedKeyword ? word : std::string_view();
      if (keyed && cls == TokenClass::Name) cls = TokenClass::Text;  // plain values
      out.Add(cls, start, i);
      continue;
    }
    if (isOperator(c)) {
      while (i < line.size() && isOperator(line[i])) ++i;
      out.Add(TokenClass::Operator, start, i);
      continue;
    }
    if (isPunctuation(c)) {
      // Added one at a time; neighbours such as "()" are joined into one token by the merge.
      out.Add(TokenClass::Punctuation, i, i + 1);
      ++i;
      continue;
    }
    // A character that no rule claimed, such as a backslash, becomes plain text. Advancing here is
    // what guarantees that the loop ends.
    ++i;
    while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) ++i;
    out.Add(TokenClass::Text, start, i);
  }
  return tokens;
}

}  // namespace skarnolith::ui::markdown
