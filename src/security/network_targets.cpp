#include "security/network_targets.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <cctype>
#include <cstring>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "platform/url.h"
#include "security/command_tokens.h"
#include "security/text.h"

namespace skarnolith::security {

namespace {

constexpr std::array<std::string_view, 16> kNetworkCommands = {
    "curl", "wget", "ssh", "scp", "git", "npm", "yarn", "pnpm", "pip", "go", "brew", "docker", "aws", "gh", "nc",
    "telnet"};

// Programs of other languages: their code may open a connection to any host, however it spells it.
constexpr std::array<std::string_view, 15> kInterpreters = {
    "python", "pypy", "perl", "ruby", "node", "nodejs", "deno", "bun", "php", "lua", "tclsh", "java", "rscript",
    "osascript", "awk"};

constexpr std::array<std::string_view, 6> kGitNetworkSubcommands = {"clone", "fetch",     "pull",
                                                                     "push",  "ls-remote", "submodule"};

// Byte-wise (Latin-1) matching: every byte that is not ASCII white space, a quote or an angle bracket belongs to
// a URL, invalid UTF-8 included, and \b and \s stay ASCII. RE2 keeps the search linear in the text.
RE2::Options patternOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const RE2& urlPattern() {
  static const RE2 re(R"re((?i)\b(https?|ssh|git)://[^\s'"<>]+)re", patternOptions());
  return re;
}

const RE2& sshRemotePattern() {
  static const RE2 re(R"re((?i)\bgit@([A-Za-z0-9.\-]+))re", patternOptions());
  return re;
}

std::string_view trimTrailingPunctuation(std::string_view s) {
  while (!s.empty() && (s.back() == ',' || s.back() == '.' || s.back() == ';' || s.back() == ')')) {
    s.remove_suffix(1);
  }
  return s;
}

// Calls visit with capture group `group` of every non-overlapping match, left to right.
template <typename Visit>
void eachMatch(const RE2& re, std::string_view text, int group, Visit visit) {
  re2::StringPiece input(text.data(), text.size());
  std::array<re2::StringPiece, 2> m;
  size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, m.data(), group + 1)) {
    visit(std::string_view(m[group].data(), m[group].size()));
    size_t end = static_cast<size_t>(m[0].data() - text.data()) + m[0].size();
    // Both patterns match at least one byte, so the search always moves on.
    pos = std::max(end, pos + 1);
  }
}

class TargetList {
 public:
  void Add(std::string protocol, std::string host) {
    std::string key = protocol + "://" + host;
    if (!seen_.insert(std::move(key)).second) return;
    targets_.push_back({std::move(protocol), std::move(host)});
  }
  std::vector<NetworkTarget> Take() { return std::move(targets_); }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<NetworkTarget> targets_;
};

bool commandReachesNetwork(const TokenList& tokens) {
  if (tokens.empty() || !OneOf(kNetworkCommands, CommandName(tokens[0]))) return false;
  if (tokens[0] != "git") return true;
  return tokens.size() < 2 || OneOf(kGitNetworkSubcommands, tokens[1]);
}

// Options of the network tools whose value is the next word (a file, a header, a method), never a host.
bool takesValue(std::string_view tool, std::string_view option) {
  if (option.size() != 2) return false;
  std::string_view letters = tool == "ssh" || tool == "scp" ? "bcDEeFIiJLlmOoPpQRSWw"
                             : tool == "nc" || tool == "telnet" ? "psiwqX"
                                                                 : "oOdHXuAeTFKbcmwrEzYyCq";
  return letters.find(option[1]) != std::string_view::npos;
}

// What a scheme-less argument of a network tool names: visit(protocol, host) for a host, incomplete() for a word that
// may name one without being readable as one.
template <typename Visit, typename Incomplete>
void hostArguments(std::string_view command, Visit visit, Incomplete incomplete) {
  static const RE2 host_like(R"re(^(?:[^@/\s]+@)?(\[[0-9a-fA-F:.]+\]|[A-Za-z0-9][A-Za-z0-9.\-]*)(?::[0-9]*)?(?:[:/].*)?$)re",
                             patternOptions());
  ForEachCommand(command, [&](TokenList& seg) {
    if (seg.empty()) return true;
    std::string_view tool = CommandName(seg[0]);
    if (!commandReachesNetwork(seg) || tool == "git" || OneOf(std::array<std::string_view, 8>{"npm", "yarn", "pnpm", "pip", "go", "brew", "docker", "gh"}, tool) || tool == "aws") {
      return true;
    }
    const std::string protocol = tool == "curl" || tool == "wget" ? "http" : tool == "ssh" || tool == "scp" ? "ssh" : "tcp";
    bool saw_host = false;
    for (size_t i = 1; i < seg.size(); ++i) {
      const std::string& arg = seg[i];
      if (arg.starts_with("-")) {
        if (takesValue(tool, arg)) ++i;
        continue;
      }
      if (arg.find("://") != std::string::npos) continue;
      if (arg.find_first_of("{}$`*?[]") != std::string::npos && arg.find_first_of("[]") != 0) {
        incomplete();
        continue;
      }
      // Only ssh and scp read user@host; to the others such a word is not a host of theirs.
      if (protocol != "ssh" && arg.find('@') != std::string::npos) continue;
      std::string host;
      if (!RE2::FullMatch(arg, host_like, &host)) continue;
      if (host.starts_with("[")) host = host.substr(1, host.size() - 2);
      // A bare word without a dot is a file or a port unless it is a well-known local name.
      bool plausible = host.find('.') != std::string::npos || host.find(':') != std::string::npos ||
                       LowerText(host) == "localhost" || arg.find('@') != std::string::npos ||
                       (tool == "ssh" && i == 1) || (protocol == "tcp" && !saw_host);
      saw_host = saw_host || plausible;
      if (!plausible) continue;
      // The last part of a dotted file name ("out.txt", "a.json") is not a host's top-level label.
      if (protocol == "http" && arg.find('/') == std::string::npos && arg.find(':') == std::string::npos) {
        std::string_view last = std::string_view(host).substr(host.rfind('.') + 1);
        if (OneOf(std::array<std::string_view, 10>{"txt", "json", "html", "tar", "gz", "zip", "log", "sh", "md", "csv"}, last)) continue;
      }
      visit(protocol, NormalizeHost(host));
    }
    return true;
  });
}

}  // namespace

std::string NormalizeHost(std::string_view host) {
  std::string h = LowerText(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.find(':') != std::string::npos) {
    in6_addr a6{};
    if (::inet_pton(AF_INET6, h.c_str(), &a6) != 1) return h;
    char buf[INET6_ADDRSTRLEN];
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      in_addr a4{};
      std::memcpy(&a4, &a6.s6_addr[12], sizeof a4);
      return ::inet_ntop(AF_INET, &a4, buf, sizeof buf) != nullptr ? std::string(buf) : h;
    }
    return ::inet_ntop(AF_INET6, &a6, buf, sizeof buf) != nullptr ? std::string(buf) : h;
  }
  // Only digits, dots and hexadecimal prefixes: a name such as 1.2.3.4.example stays a name.
  bool numeric = !h.empty() && h.find_first_not_of("0123456789abcdefx.") == std::string::npos &&
                 std::isdigit(static_cast<unsigned char>(h[0]));
  in_addr addr{};
  if (!numeric || ::inet_aton(h.c_str(), &addr) == 0) return h;
  char buf[INET_ADDRSTRLEN];
  return ::inet_ntop(AF_INET, &addr, buf, sizeof buf) != nullptr ? std::string(buf) : h;
}

bool IsAddress(std::string_view host) {
  std::string h = NormalizeHost(host);
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

std::string MatchingHost(std::string_view host) {
  std::string h = NormalizeHost(host);
  if (h.size() > 1 && h.back() == '.') h = NormalizeHost(std::string_view(h).substr(0, h.size() - 1));
  in_addr a4{};
  in6_addr a6{};
  bool local = h == "localhost" || h.ends_with(".localhost") || h == "::1" || h == "::" ||
               (::inet_pton(AF_INET, h.c_str(), &a4) == 1 &&
                ((ntohl(a4.s_addr) >> 24) == 127 || a4.s_addr == htonl(INADDR_ANY))) ||
               (::inet_pton(AF_INET6, h.c_str(), &a6) == 1 && (IN6_IS_ADDR_LOOPBACK(&a6) || IN6_IS_ADDR_UNSPECIFIED(&a6)));
  return local ? std::string(kLoopbackHost) : h;
}

std::vector<NetworkTarget> NetworkTargets(std::string_view command) {
  TargetList targets;
  eachMatch(urlPattern(), command, 0, [&](std::string_view match) {
    auto url = platform::ParseURL(trimTrailingPunctuation(match));
    if (!url) return;
    std::string host = url->Hostname();
    if (host.empty()) return;
    targets.Add(LowerText(url->Scheme), NormalizeHost(host));
  });
  eachMatch(sshRemotePattern(), command, 1,
            [&](std::string_view host) { targets.Add("ssh", LowerText(host)); });
  hostArguments(command, [&](const std::string& protocol, std::string host) { targets.Add(protocol, std::move(host)); },
                [] {});
  return targets.Take();
}

bool NetworkTargetsIncomplete(std::string_view command) {
  // Braces, variables and substitutions may expand into any host before a network tool sees it.
  bool incomplete = command.find_first_of("{$`") != std::string_view::npos && RequestsNetwork(command);
  hostArguments(command, [](const std::string&, const std::string&) {}, [&] { incomplete = true; });
  return incomplete;
}

bool NetworkHostsUnreadable(std::string_view command) {
  if (NetworkTargetsIncomplete(command)) return true;
  if (command.find("/dev/tcp/") != std::string_view::npos || command.find("/dev/udp/") != std::string_view::npos) {
    return true;
  }
  bool unreadable = false;
  ForEachCommand(command, [&](TokenList& seg) {
    std::string name = LowerText(CommandName(seg[0]));
    // "python3.11", "node18": the version does not change the language.
    while (!name.empty() && (std::isdigit(static_cast<unsigned char>(name.back())) || name.back() == '.')) {
      name.pop_back();
    }
    unreadable = OneOf(kInterpreters, name);
    return !unreadable;
  });
  return unreadable;
}

bool RequestsNetwork(std::string_view command) {
  if (!NetworkTargets(command).empty()) return true;
  bool network = false;
  ForEachCommand(command, [&](TokenList& seg) {
    network = commandReachesNetwork(seg);
    return !network;
  });
  return network;
}

}  // namespace skarnolith::security
