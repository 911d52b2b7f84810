/*
 * Turns tool calls and their results into the short text shown in the transcript. A call enters
 * through ExploringOperations, which yields Read, List or Search rows, or an empty list when it is
 * not plain looking around; ExploringDisplay then renders the rows. Shell commands are cut into
 * segments and judged by program name, and one unrecognised segment empties the list for the whole
 * command. In the other direction ToolResultSummary parses a result as JSON and picks its wording
 * from the members present, with Summarize as the fallback. Nothing is kept between calls.
 */
#include "ui/activity.h"

#include <charconv>
#include <cmath>

#include "platform/json.h"
#include "platform/strings.h"
#include "platform/utf8.h"

namespace skarnolith::ui {
namespace {

using platform::Json;

constexpr std::string_view kEllipsis = "…";

// Byte offset just past the first n characters of text (text.size() when it has fewer).
size_t prefixBytes(std::string_view text, size_t n) {
  // Limits count characters while std::string cuts at bytes, so this converts one to the other:
  // for "aébc" and n = 3 it gives 1 + 2 + 1 = 4.
  size_t pos = 0;
  for (size_t count = 0; pos < text.size() && count < n; ++count) pos += platform::DecodeRune(text, pos).Size;
  return pos;
}

bool isQuote(char c) { return c == '\'' || c == '"'; }

// The two ends are stripped independently and need not match, so 'it" becomes it. A word made only
// of quotes becomes empty, which ShellTarget relies on when it skips empty words.
std::string stripQuotes(std::string_view word) {
  size_t b = 0, e = word.size();
  while (b < e && isQuote(word[b])) ++b;
  while (e > b && isQuote(word[e - 1])) --e;
  return std::string(word.substr(b, e - b));
}

std::string trimmedString(const Json& args, std::string_view key) {
  auto s = platform::JsonString(args, key);
  return s ? platform::TrimSpaceCopy(*s) : std::string();
}

// Go's %v of a float64: the shortest digits that read back, in exponent form below 1e-4 and from 1e21 on.
std::string shortestNumber(double v) {
  // NaN and the infinities must leave first: they have no exponent for the code below to parse.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // 64 bytes are enough because fixed form is used only for exponents from -4 to 20; a large
  // double in fixed form can need over 300 digits.
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  // The scientific form is written first just to learn the exponent: 1234.5 gives "1.2345e+03", so
  // exp is 3 and the fixed form "1234.5" is used, while 1e21 stays "1e+21".
  int exp = std::atoi(std::string(s.substr(s.find('e') + 1)).c_str());
  if (exp < -4 || exp >= 21) return std::string(s);
  // This overwrites buf, so s must not be read from here on.
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, static_cast<size_t>(fixed.ptr - buf));
}

void appendPlain(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "<nil>"; return;
    case Json::value_t::string: out += v.get_ref<const std::string&>(); return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    // Integers take the same path as floats, so 3 and 3.0 both read "3".
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: out += shortestNumber(v.get<double>()); return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ' ';
        first = false;
        appendPlain(out, item);
      }
      out += ']';
      return;
    }
    // Nested values recurse: {"b":[1,2],"a":null} becomes map[a:<nil> b:[1 2]].
    case Json::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [key, item] : v.items()) {  // Json keeps its keys in ascending order
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        appendPlain(out, item);
      }
      out += ']';
      return;
    }
    default: out += v.dump(); return;
  }
}

// Shell text that does more than run read-only steps one after another: redirections, background jobs,
// command substitution.
bool hasSideChannel(std::string_view command) {
  // A plain scan that does not track quotes, so a quoted '>' also counts. The cost is small: the
  // call is then not shown as exploring.
  for (size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (c == '>' || c == '<' || c == '`') return true;
    if (c == '$' && i + 1 < command.size() && command[i + 1] == '(') return true;
    // "&&" only chains steps, so both its characters are passed over; without the extra ++i its
    // second '&' would be taken for a background job.
    if (c == '&') {
      if (i + 1 < command.size() && command[i + 1] == '&') {
        ++i;
        continue;
      }
      return true;
    }
  }
  return false;
}

// find and fd can delete files or run other programs on what they list.
bool listerRunsActions(std::string_view name, const std::vector<std::string>& words, size_t first) {
  for (size_t i = first + 1; i < words.size(); ++i) {
    // Quotes come off before the comparison, so find . "-delete" is recognised too.
    std::string w = stripQuotes(words[i]);
    // The prefixes take in whole families: "-exec" also matches -execdir, "-ok" matches -okdir,
    // and "-fprint" matches -fprint0 and -fprintf.
    if (name == "find" && (w == "-delete" || w.starts_with("-exec") || w.starts_with("-ok") ||
                           w.starts_with("-fprint") || w == "-fls"))
      return true;
    if (name == "fd" && (w == "-x" || w == "-X" || w.starts_with("--exec"))) return true;
  }
  return false;
}

bool isOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (name == n) return true;
  return false;
}

}  // namespace

std::string ClipText(std::string_view text, size_t n) {
  // Needed before the n - 1 below, which would wrap round to a huge size_t.
  if (n == 0) return std::string(text.empty() ? "" : kEllipsis);
  // Measured against n first, so a text of exactly n characters stays whole: with n = 4, "abcd" is
  // kept and "abcdef" becomes "abc…".
  size_t cut = prefixBytes(text, n);
  if (cut >= text.size()) return std::string(text);
  std::string out(text.substr(0, prefixBytes(text, n - 1)));
  out += kEllipsis;
  return out;
}

std::string PlainForm(const Json* value) {
  if (!value) return "<nil>";
  std::string out;
  appendPlain(out, *value);
  return out;
}

std::string UnquotedCommand(const std::vector<std::string>& words) {
  std::vector<std::string> parts;
  parts.reserve(words.size());
  for (const auto& w : words) parts.push_back(stripQuotes(w));
  return platform::Join(parts, " ");
}

std::string ShellTarget(const std::vector<std::string>& words, std::string_view fallback) {
  // Walks back from the last word and stops before index 0, the program name, since file operands
  // usually come last. The test runs before the decrement, so an empty list never enters the loop.
  for (size_t i = words.size(); i-- > 1;) {
    std::string w = stripQuotes(words[i]);
    if (w.empty() || w.front() == '-') continue;
    // Skips counts and line ranges: in "head a.txt -n 40" both 40 and -n are passed over and a.txt
    // is found.
    bool onlyDigitsAndCommas = std::all_of(w.begin(), w.end(), [](char c) { return (c >= '0' && c <= '9') || c == ','; });
    if (onlyDigitsAndCommas) continue;
    return ClipText(w, 160);
  }
  return std::string(fallback);
}

std::string SearchSummary(const std::vector<std::string>& words) {
  std::vector<std::string> args;
  // Index 0 is the program. What is left is read as pattern first and place last: "rg -n foo src"
  // gives "foo in src".
  for (size_t i = 1; i < words.size(); ++i)
    if (!words[i].starts_with("-")) args.push_back(stripQuotes(words[i]));
  if (args.empty()) return ClipText(platform::Join(words, " "), 160);
  if (args.size() == 1) return ClipText(args.front(), 160);
  return ClipText(args.front(), 80) + " in " + ClipText(args.back(), 160);
}

std::vector<ExploringOperation> ShellExploringOperations(std::string_view command) {
  // Comes before splitting, so the loop below never meets a lone '&'.
  if (hasSideChannel(command)) return {};
  std::string text;
  text.reserve(command.size());
  for (size_t i = 0; i < command.size(); ++i) {
    std::string_view rest = command.substr(i);
    // The second operator character is skipped; a leftover '&' would become the first word of the
    // next segment and make it unrecognised.
    if (rest.starts_with("&&") || rest.starts_with("||")) {
      text += '\n';
      ++i;
    } else if (rest.front() == '|' || rest.front() == ';') {
      text += '\n';
    } else {
      text += rest.front();
    }
  }
  std::vector<ExploringOperation> ops;
  for (const auto& segment : platform::Split(text, "\n")) {
    std::vector<std::string> all = platform::Fields(segment);
    // Counts leading assignments: for "LANG=C grep x f" first becomes 1 and grep is the program. A
    // segment of assignments alone leaves words empty and is skipped.
    size_t first = 0;
    while (first < all.size() && all[first].find('=') != std::string::npos && !all[first].starts_with("-")) ++first;
    std::vector<std::string> words(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
    // These add no row but do not disqualify the command either.
    if (words.empty() || words[0] == "cd" || words[0] == "pwd") continue;
    std::string_view name = words[0];
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);

    if (isOneOf(name, {"rg", "ag", "grep"})) {
      ops.push_back({"Search", SearchSummary(words)});
    } else if (name == "git" && words.size() > 1 && words[1] == "grep") {
      ops.push_back({"Search", SearchSummary(std::vector<std::string>(words.begin() + 1, words.end()))});
    } else if (isOneOf(name, {"ls", "fd", "find", "tree"})) {
      // Returning {} also discards rows from earlier segments: "ls && find . -delete" must not
      // pass as exploring.
      if (listerRunsActions(name, words, 0)) return {};
      ops.push_back({"List", ShellTarget(words, ".")});
    } else if (isOneOf(name, {"cat", "head", "tail", "less", "more", "nl", "wc", "xxd", "awk", "sed"})) {
      if (name == "sed" && std::any_of(words.begin(), words.end(), [](const std::string& w) { return w.starts_with("-i"); }))
        return {};
      std::string joined = UnquotedCommand(words);
      // With so few words there may be no file operand, as in "cat a | sed -n 5p", and ShellTarget
      // would show the script as the file. The whole command is shown instead.
      if ((name == "sed" && words.size() < 4) || (name == "awk" && words.size() < 3))
        ops.push_back({"Read", ClipText(joined, 160)});
      else
        ops.push_back({"Read", ShellTarget(words, joined)});
    } else {
      return {};
    }
  }
  return ops;
}

std::vector<ExploringOperation> ExploringOperations(const model::ToolCall& call) {
  std::string path = trimmedString(call.Arguments, "path");
  if (path.empty()) path = ".";
  if (call.Name == "read_file") return {{"Read", path}};
  if (call.Name == "list_files" || call.Name == "repo_snapshot") return {{"List", path}};
  if (call.Name == "shell" || call.Name == "exec_command") {
    std::string command = trimmedString(call.Arguments, "cmd");
    if (command.empty()) command = trimmedString(call.Arguments, "command");
    return ShellExploringOperations(command);
  }
  return {};
}

std::string ExploringDisplay(const std::vector<ExploringOperation>& operations, bool active) {
  std::string out = active ? "• Exploring" : "• Explored";
  // The index moves inside the body because one pass may consume a whole run of reads.
  for (size_t i = 0; i < operations.size();) {
    const auto& op = operations[i];
    if (op.Kind != "Read") {
      out += "\n  └ " + op.Kind + " " + op.Value;
      ++i;
      continue;
    }
    std::vector<std::string> values;
    // Repeats are dropped within one run only: Read a, Read b, Read a, List src gives "Read a, b"
    // and "List src", and a later Read a starts a new row.
    for (; i < operations.size() && operations[i].Kind == "Read"; ++i)
      if (std::find(values.begin(), values.end(), operations[i].Value) == values.end())
        values.push_back(operations[i].Value);
    out += "\n  └ Read " + platform::Join(values, ", ");
  }
  return out;
}

bool SuccessfulToolSummary(std::string_view summary) {
  // Bare ok is not JSON, so it has to be accepted before parsing.
  if (platform::TrimSpace(summary) == "ok") return true;
  auto parsed = platform::ParseJSON(summary);
  if (!parsed || !parsed->is_object()) return false;
  return platform::JsonBool(*parsed, "ok").value_or(false);
}

std::string ReasonOrArgs(const model::ToolCall& call) {
  // A given reason is returned uncut, even when it is empty.
  if (auto reason = platform::JsonString(call.Arguments, "reason")) return *reason;
  if (call.Name == "write_file") {
    auto it = call.Arguments.is_object() ? call.Arguments.find("path") : call.Arguments.end();
    return "path=" + PlainForm(it == call.Arguments.end() ? nullptr : &*it);
  }
  return Summarize(PlainForm(&call.Arguments));
}

std::string Summarize(std::string_view text) {
  std::string line = platform::ReplaceAll(platform::TrimSpace(text), "\n", " ");
  // Here the ellipsis comes on top of the 240 characters, whereas ClipText counts it within its
  // limit.
  size_t cut = prefixBytes(line, 240);
  if (cut >= line.size()) return line;
  line.resize(cut);
  line += kEllipsis;
  return line;
}

std::string ToolResultSummary(std::string_view output) {
  auto parsed = platform::ParseJSON(output);
  if (!parsed || !parsed->is_object()) return Summarize(output);
  const Json& j = *parsed;
  auto member = [&](const Json& obj, std::string_view key) -> const Json* {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
  };
  // True only when "ok" is present and false; a result without it goes on to the success forms.
  // SuccessfulToolSummary treats the missing member as failure.
  if (platform::JsonBool(j, "ok") == false) {
    // A shell command that ran and failed has no error text: its exit code and output say what happened.
    if (!member(j, "error") && platform::JsonNumber(j, "exit_code")) {
      std::string out = "exit " + PlainForm(member(j, "exit_code"));
      std::string printed = platform::TrimSpaceCopy(platform::JsonString(j, "output").value_or(""));
      if (!printed.empty()) out += "\n" + printed;
      return out;
    }
    return "error: " + PlainForm(member(j, "error"));
  }
  std::string path = PlainForm(member(j, "path"));
  // Edits are tested before "output" and "content", so a result carrying several of these reads as
  // an edit.
  if (auto diff = platform::JsonString(j, "diff"); diff && !diff->empty()) return "edited " + path + "\n" + *diff;
  if (const Json* edit = platform::JsonObject(j, "edit")) {
    if (auto diff = platform::JsonString(*edit, "diff"); diff && !diff->empty())
      return "edited " + path + "\n" + *diff;
    // Without a diff only the counts are shown, as in "edited a.cpp (+3 -1)".
    return "edited " + path + " (+" + PlainForm(member(*edit, "added")) + " -" + PlainForm(member(*edit, "removed")) +
           ")";
  }
  if (auto printed = platform::JsonString(j, "output")) {
    std::string out = platform::TrimSpace(*printed).empty() ? "command completed with no output" : *printed;
    // A command still running after its wait is reported with the session that holds it.
    if (platform::JsonBool(j, "running") == true && platform::JsonNumber(j, "session_id")) {
      std::string head = "running as session " + PlainForm(member(j, "session_id"));
      return platform::TrimSpace(*printed).empty() ? head : head + "\n" + *printed;
    }
    return out;
  }
  // The size is in bytes, not characters: "déjà" counts 6.
  if (auto content = platform::JsonString(j, "content")) return fmt::format("read {} ({} bytes)", path, content->size());
  return Summarize(output);
}

}  // namespace skarnolith::ui
