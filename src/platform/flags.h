// Options in the conventional single-dash style: "-x" and "--x" alike, values as "-x=v" or "-x v", booleans only
// as "-x" or "-x=false", "--" ends the options, parsing stops at the first argument that is not an option.
//
// On an error the message and the usage are written to the set's output (standard error by default), and the
// error is returned.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/error.h"

namespace skarnolith::platform {

// Returned when -h or -help is given and no such option is defined.
inline constexpr ErrorId kFlagHelp{"flag: help requested"};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // The pointed-to variable holds the default and receives the value; it must outlive Parse.
  void String(std::string name, std::string* target, std::string usage);
  void Bool(std::string name, bool* target, std::string usage);
  void Int(std::string name, int64_t* target, std::string usage);

  // Parses args; the arguments left after the options are available from Args().
  Status Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return rest_; }
  // True when the option was given on the command line.
  bool Given(const std::string& name) const { return given_.count(name) > 0; }

  // Where errors and usage go; nullptr writes nothing.
  void SetOutput(std::FILE* out) { out_ = out; }
  // Replaces the default usage text ("Usage of <name>:" and the option list).
  // The option list in the conventional layout: options sorted, each with its type word, usage and default.
  std::string Defaults() const;
  void PrintUsage() const;

 private:
  enum class Kind { kString, kBool, kInt };
  struct Flag {
    FlagSet::Kind Kind;
    void* Target;
    std::string Usage;
    std::string Def;
  };
  Status Failf(std::string message);

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
  std::map<std::string, bool> given_;
  std::FILE* out_ = stderr;
};

}  // namespace skarnolith::platform
