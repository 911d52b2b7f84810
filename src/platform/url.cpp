/*
 * Splits a URL by cutting pieces off a shrinking view in a fixed order: fragment, scheme, query,
 * then either opaque text or authority and path. The order matters, because a '?' behind '#'
 * belongs to the fragment and a '/' behind '?' to the query. The host is checked and
 * percent-decoded by parseHost, while the other pieces are copied as written. The first problem
 * ends the parse with an error that quotes the whole input. Hostname and Port take the stored Host
 * apart again with the same port test.
 */
#include "platform/url.h"

#include "platform/strings.h"
#include "platform/url_escape.h"

namespace skarnolith::platform {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }

Error parseError(std::string_view raw, std::string_view reason) {
  return Errorf("parse {}: {}", Quote(raw), reason);
}

// Characters a host may carry besides letters, digits and bytes of non-ASCII characters: the unreserved marks,
// the sub-delimiters, ':' before a port and the brackets of an IPv6 literal.
bool hostChar(char c) {
  if (isAlnum(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case ':': case '[': case ']': case '%':
      return true;
    default:
      return false;
  }
}

// Differs from hostChar in allowing '@' and refusing brackets. An '@' can occur because ParseURL
// splits at the last one: "a@b@host" has the user "a@b".
bool userChar(char c) {
  if (isAlnum(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case ':': case '%': case '@':
      return true;
    default:
      return false;
  }
}

// ":digits" or empty.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  // A ':' with no digits behind it passes too, so "host:" is accepted with an empty port.
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

Result<std::string> parseHost(std::string_view raw, std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(parseError(raw, "missing ']' in host"));
    // Only a port may follow the bracket: "[::1]:80" leaves ":80" to test. The colons inside the
    // brackets are not looked at.
    if (!validOptionalPort(host.substr(close + 1))) {
      return Fail(parseError(raw, fmt::format("invalid port {} after host", Quote(host.substr(close + 1)))));
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) {
      return Fail(parseError(raw, fmt::format("invalid port {} after host", Quote(host.substr(colon)))));
    }
  }
  auto out = PercentDecode(host);
  // What comes first in the host is reported: a bad character before a broken escape, or the escape.
  for (char c : host.substr(0, out ? host.size() : out.error())) {
    if (!hostChar(c)) return Fail(parseError(raw, fmt::format("invalid character {} in host name", Quote({&c, 1}))));
  }
  // Shows the '%' and up to two characters behind it; substr stops at the end of the host when the
  // escape is cut short.
  if (!out) return Fail(parseError(raw, fmt::format("invalid URL escape {}", Quote(host.substr(out.error(), 3)))));
  return *out;
}

}  // namespace

Result<URL> ParseURL(std::string_view raw) {
  for (char c : raw) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed, and would be
    // refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Fail(parseError(raw, "invalid control character in URL"));
    }
  }
  URL u;
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }

  // A scheme is a letter followed by letters, digits, '+', '-' or '.', ended by ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (c == ':') {
      if (i == 0) return Fail(parseError(raw, "missing protocol scheme"));
      u.Scheme = std::string(rest.substr(0, i));
      rest = rest.substr(i + 1);
      break;
    }
    if (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.')) continue;
    break;
  }

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // "mailto:joe?x=1" ends here with the opaque text "joe"; its query was cut off above.
  if (!u.Scheme.empty() && !rest.empty() && rest.front() != '/') {
    u.Opaque = std::string(rest);
    return u;
  }
  if (u.Scheme.empty()) {
    // Without a scheme a colon in the first segment would be read as one later on.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return Fail(parseError(raw, "first path segment in URL cannot contain colon"));
    }
  }

  if (rest.starts_with("//") && (!u.Scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : authority.substr(slash);
    // When there is no slash, slash is npos and the authority stays whole.
    authority = authority.substr(0, slash);
    std::string_view host = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      for (char c : user) {
        if (!userChar(c)) return Fail(parseError(raw, "invalid userinfo"));
      }
      u.HasUser = true;
      u.User = std::string(user);
      host = authority.substr(at + 1);
    }
    auto parsed = parseHost(raw, host);
    if (!parsed) return Fail(parsed.error());
    u.Host = std::move(*parsed);
  }
  u.Path = std::string(rest);
  return u;
}

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    // For "[::1]:80" the closing bracket is at 4, so three characters from offset 1 are taken:
    // "::1".
    return std::string(close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1));
  }
  size_t colon = h.rfind(':');
  // A colon whose tail is not a port stays part of the name.
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = Host;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    h = close == std::string_view::npos ? std::string_view{} : h.substr(close + 1);
  } else {
    size_t colon = h.rfind(':');
    h = colon == std::string_view::npos ? std::string_view{} : h.substr(colon);
  }
  // An invalid port counts as absent, and a lone ':' also gives an empty string.
  if (h.empty() || !validOptionalPort(h)) return {};
  return std::string(h.substr(1));
}

std::string URL::Authority() const { return HasUser ? User + "@" + Host : Host; }

}  // namespace skarnolith::platform
