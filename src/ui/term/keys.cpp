/*
 * Turns the bytes a terminal sends into key and paste messages. Feed adds bytes to buf_ and Flush
 * adds none; both run Decode, which walks the buffer through DecodeOne, or through TakePaste while
 * in_paste_ is set. DecodeOne hands ESC to DecodeEscape, which goes on to DecodeCSI or
 * DecodeString, or back to DecodeOne for a key with alt. A decoder that returns 0 leaves its bytes
 * in buf_ for the next call, while the final pass settles a cut-off input outside a paste.
 */
#include "ui/term/keys.h"

#include "platform/utf8.h"

namespace skarnolith::ui::term {

namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";
// Longest control or string sequence waited for; a longer one is dropped in pieces of this size.
constexpr size_t kMaxSequence = 4096;

KeyMsg Key(std::string key, std::string text = {}) { return KeyMsg{std::move(key), std::move(text)}; }

// Modifier prefix from an xterm modifier parameter (1 + bits: 1 shift, 2 alt, 4 ctrl, 8 meta).
std::string Prefix(int mod, bool alt) {
  // A parameter of 0 or 1 gives no modifiers; 6 gives bits 5, so "ctrl+shift+". The order ctrl,
  // alt, shift is fixed, and addAlt and the test for "shift+" in codeKey rely on it.
  int bits = mod > 1 ? mod - 1 : 0;
  std::string p;
  if (bits & 4) p += "ctrl+";
  if ((bits & 2) || (bits & 8) || alt) p += "alt+";
  if (bits & 1) p += "shift+";
  return p;
}

// Puts alt where Prefix would: "ctrl+c" becomes "ctrl+alt+c" and "shift+tab" becomes
// "alt+shift+tab". A key that already has alt stays as it is, so alt is not doubled when DecodeCSI
// has added it.
std::string addAlt(const std::string& key) {
  if (key.find("alt+") != std::string::npos) return key;
  if (key.starts_with("ctrl+")) return "ctrl+alt+" + key.substr(5);
  return "alt+" + key;
}

KeyMsg controlKey(unsigned char c) {
  switch (c) {
    case 0x00: return Key("ctrl+space");
    case 0x08: return Key("backspace");
    case 0x09: return Key("tab");
    case 0x0A: return Key("ctrl+j");
    case 0x0D: return Key("enter");
    case 0x1B: return Key("esc");
    case 0x1C: return Key("ctrl+\\");
    case 0x1D: return Key("ctrl+]");
    case 0x1E: return Key("ctrl+^");
    case 0x1F: return Key("ctrl+_");
    case 0x7F: return Key("backspace");
    // The codes left are 0x01 to 0x1A, so 0x03 gives 'a' + 2, "ctrl+c".
    default: return Key(std::string("ctrl+") + static_cast<char>('a' + c - 1));
  }
}

// Bytes needed by the UTF-8 character that starts with lead (1 for an invalid lead).
size_t utf8Length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// A key given by its character code and modifiers (CSI u and xterm's modifyOtherKeys).
std::optional<KeyMsg> codeKey(long code, int mod, bool alt) {
  std::string prefix = Prefix(mod, alt);
  switch (code) {
    case 13: return Key(prefix + "enter");
    case 9: return Key(prefix + "tab");
    case 27: return Key(prefix + "esc");
    case 8:
    case 127: return Key(prefix + "backspace");
    case 32: return prefix.empty() ? Key("space", " ") : Key(prefix + "space");
    default: break;
  }
  // A missing number arrives as -1 and an oversized one as 0x110000, so both are refused here,
  // along with control codes and surrogates.
  if (code < 0x20 || (code >= 0x7F && code < 0xA0) || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return std::nullopt;
  }
  std::string ch;
  platform::AppendRune(ch, static_cast<char32_t>(code));
  if (prefix.empty()) return Key(ch, ch);
  // Shift with a letter is the typed capital: code 97 with modifier 2 gives "A" and its text.
  // Other modified keys get a name but no text.
  if (prefix == "shift+" && code >= 'a' && code <= 'z') {
    std::string up(1, static_cast<char>(code - 'a' + 'A'));
    return Key(up, up);
  }
  return Key(prefix + ch);
}

struct CsiKeyName {
  int code;
  const char* name;
};
constexpr CsiKeyName kTildeKeys[] = {
    {1, "home"}, {2, "insert"}, {3, "delete"}, {4, "end"}, {5, "pgup"}, {6, "pgdown"}, {7, "home"},
    {8, "end"},  {11, "f1"},    {12, "f2"},    {13, "f3"}, {14, "f4"},  {15, "f5"},   {17, "f6"},
    {18, "f7"},  {19, "f8"},    {20, "f9"},    {21, "f10"}, {23, "f11"}, {24, "f12"},
};

// Shared by ESC O and CSI sequences; on null the callers add no key.
const char* letterKey(char final) {
  switch (final) {
    case 'A': return "up";
    case 'B': return "down";
    case 'C': return "right";
    case 'D': return "left";
    case 'H': return "home";
    case 'F': return "end";
    case 'P': return "f1";
    case 'Q': return "f2";
    case 'R': return "f3";
    case 'S': return "f4";
    default: return nullptr;
  }
}

std::string normalizeLineEnds(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<Msg> KeyDecoder::Feed(std::string_view bytes) {
  buf_.append(bytes);
  std::vector<Msg> out;
  Decode(out, false);
  return out;
}

std::vector<Msg> KeyDecoder::Flush() {
  std::vector<Msg> out;
  Decode(out, true);
  return out;
}

void KeyDecoder::Decode(std::vector<Msg>& out, bool final) {
  size_t pos = 0;
  while (pos < buf_.size()) {
    // in_paste_ is looked at anew for each step, because a start marker in the middle of the
    // buffer turns the bytes right after it into paste text.
    size_t n = in_paste_ ? TakePaste(pos, out) : DecodeOne(pos, out, final);
    if (n == 0) break;
    pos += n;
  }
  buf_.erase(0, pos);
}

size_t KeyDecoder::TakePaste(size_t pos, std::vector<Msg>& out) {
  size_t end = buf_.find(kPasteEnd, pos);
  if (end != std::string::npos) {
    paste_.append(buf_, pos, end - pos);
    // Line ends are converted only once the paste is whole, so a CR LF pair split between two
    // reads still becomes one line feed.
    out.emplace_back(PasteMsg{normalizeLineEnds(paste_)});
    paste_.clear();
    paste_.shrink_to_fit();
    in_paste_ = false;
    return end - pos + kPasteEnd.size();
  }
  // Keep back a tail that may be the start of the end marker.
  size_t keep = 0;
  // The longest match is tried first: for "abc" ESC "[20" the last four bytes are kept and only
  // "abc" is taken. Otherwise a marker split between reads would land in the paste text and the
  // paste would not end there.
  for (size_t k = std::min(kPasteEnd.size() - 1, buf_.size() - pos); k > 0; --k) {
    if (std::string_view(buf_).substr(buf_.size() - k) == kPasteEnd.substr(0, k)) {
      keep = k;
      break;
    }
  }
  size_t take = buf_.size() - pos - keep;
  paste_.append(buf_, pos, take);
  return take;
}

size_t KeyDecoder::DecodeOne(size_t pos, std::vector<Msg>& out, bool final) {
  unsigned char c = static_cast<unsigned char>(buf_[pos]);
  if (c == 0x1b) return DecodeEscape(pos, out, final);
  if (c < 0x20 || c == 0x7F) {
    out.emplace_back(controlKey(c));
    return 1;
  }
  if (c == ' ') {
    out.emplace_back(Key("space", " "));
    return 1;
  }
  if (c < 0x80) {
    std::string ch(1, static_cast<char>(c));
    out.emplace_back(Key(ch, ch));
    return 1;
  }
  size_t need = utf8Length(c);
  if (need > 1 && pos + need > buf_.size() && !final) {
    // Wait for the rest of the character unless what came already cannot belong to it.
    bool prefixOk = true;
    // After 0xE2 0x82 the third byte may still come, so both wait; after 0xE2 0x41 it cannot, so
    // 0xE2 is not held back.
    for (size_t i = pos + 1; i < buf_.size(); ++i) prefixOk &= (static_cast<unsigned char>(buf_[i]) & 0xC0) == 0x80;
    if (prefixOk) return 0;
  }
  platform::Rune r = platform::DecodeRune(buf_, pos);
  if (r.Value == platform::kRuneError && r.Size == 1) return 1;  // an invalid byte types nothing
  if (r.Value < 0xA0) return r.Size;                             // C1 controls type nothing either
  std::string ch = buf_.substr(pos, r.Size);
  out.emplace_back(Key(ch, ch));
  return r.Size;
}

size_t KeyDecoder::DecodeString(size_t pos, bool final) {
  size_t limit = std::min(buf_.size(), pos + kMaxSequence);
  for (size_t i = pos + 2; i < limit; ++i) {
    if (buf_[i] == '\a') return i + 1 - pos;
    if (buf_[i] == '\x1b') {
      if (i + 1 >= buf_.size()) return final ? buf_.size() - pos : 0;
      // An ESC without a backslash breaks the string off: the length stops before that ESC, which
      // then starts the next input.
      return (buf_[i + 1] == '\\' ? i + 2 : i) - pos;
    }
  }
  if (limit == pos + kMaxSequence) return kMaxSequence;
  return final ? buf_.size() - pos : 0;
}

size_t KeyDecoder::DecodeEscape(size_t pos, std::vector<Msg>& out, bool final) {
  if (pos + 1 >= buf_.size()) {
    // A lone ESC may be the esc key or the start of a sequence; only the final pass decides for
    // the key.
    if (!final) return 0;
    out.emplace_back(Key("esc"));
    return 1;
  }
  char next = buf_[pos + 1];
  if (next == '[') return DecodeCSI(pos, out, final, false);
  if (next == ']' || next == 'P' || next == '_' || next == '^' || next == 'X') {
    // Terminal reports (colours, titles, device strings) are never keys.
    if (pos + 2 >= buf_.size() && final) {
      out.emplace_back(Key(std::string("alt+") + next));
      return 2;
    }
    return DecodeString(pos, final);
  }
  if (next == 'O') {
    if (pos + 2 >= buf_.size()) {
      if (!final) return 0;
      out.emplace_back(Key("alt+O"));
      return 2;
    }
    char f = buf_[pos + 2];
    if (f == 'M') {
      out.emplace_back(Key("enter"));
    } else if (const char* name = letterKey(f)) {
      out.emplace_back(Key(name));
    }
    // An unknown letter is used up as well, so that it is not typed as text.
    return 3;
  }
  if (next == '\x1b' && pos + 2 < buf_.size() && (buf_[pos + 2] == '[' || buf_[pos + 2] == 'O')) {
    // ESC before a key sequence: the key with alt.
    std::vector<Msg> inner;
    // The inner decoder starts at the second ESC, so its length lacks the first. A 0 is passed on
    // as it is, since 1 + 0 would use up the first ESC and lose the alt.
    size_t n = buf_[pos + 2] == '[' ? DecodeCSI(pos + 1, inner, final, true) : DecodeEscape(pos + 1, inner, final);
    if (n == 0) return 0;
    for (auto& m : inner) {
      if (auto* k = std::any_cast<KeyMsg>(&m)) out.emplace_back(Key(addAlt(k->Key)));
      else out.push_back(std::move(m));
    }
    return 1 + n;
  }
  if (next == '\x1b') {
    // ESC ESC that starts no sequence (known once the byte after it came, or nothing more comes).
    if (pos + 2 >= buf_.size() && !final) return 0;
    out.emplace_back(Key("alt+esc"));
    return 2;
  }
  // ESC before any other key: that key with alt.
  std::vector<Msg> inner;
  size_t n = DecodeOne(pos + 1, inner, final);
  if (n == 0) return 0;
  for (auto& m : inner) {
    // The key is rebuilt from its name alone, which drops the text: ESC "a" gives "alt+a" with no
    // text.
    if (auto* k = std::any_cast<KeyMsg>(&m)) out.emplace_back(Key(addAlt(k->Key)));
  }
  return 1 + n;
}

size_t KeyDecoder::DecodeCSI(size_t pos, std::vector<Msg>& out, bool final, bool alt) {
  size_t i = pos + 2;
  size_t limit = std::min(buf_.size(), pos + kMaxSequence);
  while (i < limit) {
    unsigned char b = static_cast<unsigned char>(buf_[i]);
    if (b >= 0x40 && b <= 0x7E) break;
    if (b < 0x20 || b > 0x3F) {
      if (b >= 0x20 && b <= 0x2F) {  // intermediate byte
        ++i;
        continue;
      }
      return i - pos;  // broken sequence: drop what came so far, decode the stray byte as typed
    }
    ++i;
  }
  if (i >= limit) {
    if (limit == pos + kMaxSequence) return kMaxSequence;
    if (!final) return 0;
    if (i == pos + 2) {
      out.emplace_back(Key("alt+["));
      return 2;
    }
    // A sequence that has parameters but no final byte is dropped whole, so that its digits are
    // not typed.
    return buf_.size() - pos;
  }
  char fin = buf_[i];
  size_t len = i + 1 - pos;
  std::string_view params(buf_.data() + pos + 2, i - pos - 2);
  if (!params.empty() && (params[0] == '<' || params[0] == '?' || params[0] == '>' || params[0] == '=')) return len;
  // Numbers separated by ';' (of ':'-separated sub-parameters only the first counts).
  std::vector<long> p;
  {
    // -1 marks a number left out, which param replaces with its default: ";5" gives {-1, 5}.
    // Digits after ':' are skipped, so "97:65;5" gives {97, 5}.
    long cur = -1;
    bool sub = false;
    for (char ch : params) {
      if (ch == ';') {
        p.push_back(cur);
        cur = -1;
        sub = false;
      } else if (ch == ':') {
        sub = true;
      } else if (ch >= '0' && ch <= '9' && !sub) {
        cur = (cur < 0 ? 0 : cur) * 10 + (ch - '0');
        // The cap keeps a long run of digits from overflowing and lies just above the last code
        // point, so that codeKey refuses it.
        if (cur > 0x10FFFF) cur = 0x110000;
      } else if (ch < '0' || ch > '9') {
        return len;  // intermediates or unknown parameter bytes
      }
    }
    if (!params.empty()) p.push_back(cur);
  }
  auto param = [&](size_t k, long def) { return k < p.size() && p[k] >= 0 ? p[k] : def; };
  int mod = static_cast<int>(std::min<long>(param(1, 1), 256));
  if (fin == '~') {
    long code = param(0, -1);
    if (code == 200) {
      in_paste_ = true;
      paste_.clear();
      return len;
    }
    if (code == 27) {
      // The character code is the third number here: "27;5;13~" is ctrl+enter.
      if (auto k = codeKey(param(2, -1), mod, alt)) out.emplace_back(*k);
      return len;
    }
    for (const auto& t : kTildeKeys) {
      if (t.code == code) {
        out.emplace_back(Key(Prefix(mod, alt) + t.name));
        break;
      }
    }
    return len;
  }
  if (fin == 'u') {
    if (auto k = codeKey(param(0, -1), mod, alt)) out.emplace_back(*k);
    return len;
  }
  if (fin == 'Z') {
    std::string prefix = Prefix(mod, alt);
    // CSI Z is shift+tab even without a modifier, so shift is added when the parameter lacks it;
    // modifier 5 gives "ctrl+shift+tab".
    if (prefix.find("shift+") == std::string::npos) prefix += "shift+";
    out.emplace_back(Key(prefix + "tab"));
    return len;
  }
  if (const char* name = letterKey(fin)) {
    // CSI R with two numbers is a cursor position report, never a key.
    if (fin == 'R' && param(0, 1) != 1) return len;
    out.emplace_back(Key(Prefix(mod, alt) + name));
  }
  return len;
}

}  // namespace skarnolith::ui::term
