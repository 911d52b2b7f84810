/*
 * Binds command-line flags to variables of the caller and parses arguments into them. Flags are
 * registered first, each with a raw pointer to its variable, so the variables must outlive Parse.
 * Parse writes through those pointers, stops at the first argument that is not a flag and leaves
 * the remainder in rest_. Errors in the arguments go through Failf, which also prints the message
 * and the usage if an output stream is set.
 */
#include "platform/flags.h"

#include <charconv>
#include <optional>

#include "platform/strings.h"

namespace skarnolith::platform {

namespace {

std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return std::nullopt;
}

}  // namespace

void FlagSet::String(std::string name, std::string* target, std::string usage) {
  // The variable's value at this moment becomes the default shown in the usage, so it must be set
  // before registration. A repeated name replaces the earlier flag.
  flags_[std::move(name)] = Flag{Kind::kString, target, std::move(usage), *target};
}

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  flags_[std::move(name)] = Flag{Kind::kBool, target, std::move(usage), *target ? "true" : "false"};
}

void FlagSet::Int(std::string name, int64_t* target, std::string usage) {
  flags_[std::move(name)] = Flag{Kind::kInt, target, std::move(usage), std::to_string(*target)};
}

Status FlagSet::Failf(std::string message) {
  if (out_ != nullptr) {
    std::fputs(message.c_str(), out_);
    std::fputc('\n', out_);
  }
  PrintUsage();
  return Fail(Error(std::move(message)));
}

void FlagSet::PrintUsage() const {
  if (out_ == nullptr) return;
  std::string text = name_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", name_);
  text += Defaults();
  std::fputs(text.c_str(), out_);
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // A back-quoted word in the usage names the value; otherwise the type does.
    std::string usage = f.Usage;
    std::string word;
    size_t open = usage.find('`');
    size_t close = open == std::string::npos ? std::string::npos : usage.find('`', open + 1);
    // The quotes are removed and the word stays: "read `file` first" gives the word file and the
    // text "read file first".
    if (close != std::string::npos) {
      word = usage.substr(open + 1, close - open - 1);
      usage = usage.substr(0, open) + word + usage.substr(close + 1);
    } else if (f.Kind == Kind::kString) {
      word = "string";
    } else if (f.Kind == Kind::kInt) {
      word = "int";
    }
    if (!word.empty()) line += " " + word;
    // Four characters are the indent, the dash and a one-letter name without a value word; only
    // then does the usage text fit on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += ReplaceAll(usage, "\n", "\n    \t");
    bool zero = f.Def.empty() || f.Def == "false" || f.Def == "0";
    if (!zero) line += f.Kind == Kind::kString ? fmt::format(" (default {})", Quote(f.Def)) : fmt::format(" (default {})", f.Def);
    out += line + "\n";
  }
  return out;
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A lone "-" counts as an ordinary argument and ends the flags.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        // Steps over the "--" itself, so that rest_ starts with the argument after it.
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Failf("bad flag syntax: " + s);
    std::optional<std::string> value;
    // Only the first '=' splits: "-a=b=c" gives a the value "b=c", and "-a=" gives an empty value,
    // which differs from none.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Applies only when the caller has not registered the name; the kFlagHelp identity tells a
      // help request from a mistake.
      if (name == "help" || name == "h") {
        PrintUsage();
        return Fail(Error(std::string(kFlagHelp.Name), &kFlagHelp));
      }
      return Failf("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.Kind == Kind::kBool) {
      // A boolean takes a value only after '=': "-v false" sets v to true, and "false" ends the
      // flags.
      bool v = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) return Failf(fmt::format("invalid boolean value {} for -{}: parse error", Quote(*value), name));
        v = *b;
      }
      *static_cast<bool*>(f.Target) = v;
    } else {
      if (!value) {
        if (i + 1 >= args.size()) return Failf("flag needs an argument: -" + name);
        // The next argument is taken even when it starts with a dash, so "-n -5" yields -5.
        value = args[++i];
      }
      if (f.Kind == Kind::kString) {
        *static_cast<std::string*>(f.Target) = *value;
      } else {
        int64_t n = 0;
        auto r = std::from_chars(value->data(), value->data() + value->size(), n);
        // from_chars stops at the first character that does not fit, so "12x" parses as 12 and
        // only the pointer check rejects it; overflow shows in ec.
        if (r.ec != std::errc() || r.ptr != value->data() + value->size()) {
          return Failf(fmt::format("invalid value {} for flag -{}: parse error", Quote(*value), name));
        }
        *static_cast<int64_t*>(f.Target) = n;
      }
    }
    given_[name] = true;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace skarnolith::platform
