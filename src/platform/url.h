// URL parsing: splits a URL text into scheme, user information, host, path, query and fragment.
//
// The parser follows the generic syntax scheme://user@host:port/path?query#fragment. It rejects control
// characters, a colon at the very start (no scheme), a port that is not decimal, an unclosed IPv6 bracket,
// user information or host characters that a URL cannot carry, and malformed percent escapes. Percent escapes
// in the host are decoded; the path, query and fragment are kept as written.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace skarnolith::platform {

struct URL {
  std::string Scheme;     // as written (not lower-cased)
  std::string Opaque;     // the rest of scheme:rest when it does not begin with '/'
  bool HasUser = false;  // an '@' separated user information from the host
  std::string User;       // user information as written, without the '@'
  std::string Host;       // host and optional ":port" as written, an IPv6 address in brackets; escapes decoded
  std::string Path;       // as written
  std::string RawQuery;  // after '?', without it
  std::string Fragment;   // after '#', without it

  // The host without port, IPv6 brackets removed.
  std::string Hostname() const;
  // The decimal port, empty when absent.
  std::string Port() const;
  // The authority as written: user information, '@' and host.
  std::string Authority() const;
};

// Parses raw. Errors read "parse <quoted url>: <reason>".
Result<URL> ParseURL(std::string_view raw);

}  // namespace skarnolith::platform
