// Workspace Python tools: files in the workspace's "tools" directory that declare a tool through a function named
// skarnolith_tool and do its work in a function named run.
//
// Discovery reads each file's metadata with the embedded metadata script (the file is parsed, only the marker
// function runs) and remembers it by the file's identity and change stamps, so an unchanged file costs no
// interpreter start on later turns. A call runs the embedded bridge script, which offers the tool the module
// skarnolith_aws and prints what run returns.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"
#include "process/confine.h"

namespace skarnolith::tools {

using platform::Context;
using platform::Json;
using platform::Result;

// The two scripts, compiled into the program from tools/python/.
extern const std::string_view kMetadataScript;
extern const std::string_view kBridgeScript;

struct PythonDefinition {
  std::string Name;
  std::string Description;
  std::string Path;
  Json Parameters;
};

// How long the metadata script may take for one file before discovery fails.
inline constexpr std::chrono::seconds kMetadataDeadline{10};
// Bytes of a Python child's output kept while it is read (its first and last halves).
inline constexpr size_t kToolChildOutputLimit = 1 << 20;
inline constexpr std::string_view kOutputTruncated = "\n... output truncated ...\n";

// The candidate files of <root>/tools (*.py, no directories), sorted: none when the directory is missing.
Result<std::vector<std::string>> PythonToolFiles(const std::string& root);

// The tools of <root>/tools sorted by name (files of one name in file-name order): none when the directory or
// "python3" is missing; the first broken file's error otherwise. The metadata script runs confined as confine
// says, like every command of the turn.
Result<std::vector<PythonDefinition>> DiscoverPythonTools(const Context& ctx, const std::string& root,
                                                          std::chrono::milliseconds per_file = kMetadataDeadline,
                                                          const process::ConfineOptions& confine = {});

// The definition a file declares, or nothing when it has no top-level skarnolith_tool function.
Result<std::optional<PythonDefinition>> PythonMetadata(const Context& ctx, const std::string& path,
                                                       std::chrono::milliseconds deadline = kMetadataDeadline,
                                                       const process::ConfineOptions& confine = {});

// 1 to 64 ASCII letters, digits and "_", the first not a digit.
bool ValidLocalToolName(std::string_view name);

// The catalogue declarations of the definitions, in order, with the shared "reason" property. A tool whose
// name a built-in tool or an earlier Python tool already has is left out, with a line to debug.
Json PythonDeclarations(const std::vector<PythonDefinition>& defs,
                        const std::function<void(const std::string&)>& debug = {});

// The answer of a tool that printed output: its JSON, or {"ok": true, "output"} when it is not JSON; an object
// gets "ok" true unless it has "ok", and "tool" set to the tool's name.
std::string ShapePythonAnswer(std::string_view name, std::string_view output);

}  // namespace skarnolith::tools
