/*
 * Finds the tools a workspace offers and prepares them for the model. DiscoverPythonTools takes
 * the paths from PythonToolFiles, gets each definition through PythonMetadata and stops at the
 * first error. PythonMetadata starts an interpreter only when the process-wide cache has nothing
 * for the file's current stamps. PythonDeclarations then turns the definitions into catalogue
 * entries, and ShapePythonAnswer brings what a called tool printed into JSON.
 */
#include "tools/python_tools.h"

#include <dirent.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/strings.h"
#include "process/spawn.h"
#include "tools/catalogue.h"

namespace skarnolith::tools {

using platform::Error;
using platform::Fail;

namespace {

constexpr int kNoMarker = 3;  // the metadata script's status for a file that declares no tool

// What identifies one version of a file: a file replaced, rewritten or touched gets different stamps.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  // A program can set the mtime back but not, by ordinary calls, the ctime, so a rewrite of equal
  // size with a restored mtime still gives another stamp.
  int64_t ctime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stampOf(const struct stat& st) {
  // Seconds are widened before the multiplication so that a narrow time_t cannot overflow; 2 s and
  // 5 ns become 2000000005.
  auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return {st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

using Metadata = Result<std::optional<PythonDefinition>>;

// The metadata of every file read so far, by path. Only outcomes that the file alone decides are kept: a run
// that the context or a start failure ended is tried again next time.
class MetadataCache {
 public:
  // The outer optional says whether the cache knows this version of the file; the value inside may
  // itself be an error or "no tool". It is returned as a copy, so it stays valid after the lock is
  // gone.
  std::optional<Metadata> Find(const std::string& path, const Stamp& stamp) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(path);
    if (it == entries_.end() || !(it->second.stamp == stamp)) return std::nullopt;
    return it->second.value;
  }
  void Store(const std::string& path, const Stamp& stamp, const Metadata& value) {
    std::lock_guard lock(mu_);
    // One entry per path: a new version of the file replaces the old one.
    entries_.insert_or_assign(path, Entry{stamp, value});
  }

 private:
  struct Entry {
    Stamp stamp;
    Metadata value;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

MetadataCache& Cache() {
  static MetadataCache cache;
  return cache;
}

// The length test leaves out a file named just ".py", whose default tool name would be empty.
bool isToolFile(const std::string& name) { return name.size() > 3 && name.ends_with(".py"); }

// The metadata and whether it may be remembered.
std::pair<Metadata, bool> readMetadata(const Context& ctx, const std::string& path, std::chrono::milliseconds deadline,
                                       const process::ConfineOptions& confine) {
  auto wrap = [&](const Error& e) { return Fail(e.Wrap(fmt::format("parse Python tool metadata in {}", path))); };
  // Not kept, because the file did not decide this: once python3 is installed, the next discovery
  // finds the tool.
  if (!platform::LookPath("python3")) return {std::optional<PythonDefinition>(), false};
  process::SpawnOptions o;
  o.Child.Program = "python3";
  o.Child.Args = {"-I", "-c", std::string(kMetadataScript), path};
  o.Child.Dir = platform::DirName(path);
  // Warnings on standard error are dropped, so they cannot mix with the JSON read from standard
  // output.
  o.Child.StderrMode = platform::Stdio::kNull;
  o.Child.OutputLimit = kToolChildOutputLimit;
  o.Child.OutputMarker = kOutputTruncated;
  o.Confine = confine;
  o.Confine.ParentDeathSignal = SIGKILL;
  auto run = process::Run(Context::WithTimeout(ctx, deadline), std::move(o));
  if (!run) return {wrap(run.error()), false};
  // The signal is tested too, so a killed script is not taken for a file without a tool.
  if (run->Status.Code == kNoMarker && run->Status.Signal == 0) return {std::optional<PythonDefinition>(), true};
  // A failing exit counts as the file's own outcome and is kept: the same error comes back without
  // another start until the stamps change.
  if (!run->Status.Success()) return {wrap(Error(run->Status.String())), true};

  auto meta = platform::ParseJSON(run->Out);
  if (!meta) return {Fail(meta.error()), true};
  if (!meta->is_object()) return {Fail(platform::Errorf("cannot decode {} into an object", meta->type_name())), true};
  PythonDefinition def;
  def.Name = platform::JsonString(*meta, "name").value_or("");
  if (def.Name.empty()) {
    def.Name = platform::BaseName(path);
    // "count_lines.py" becomes "count_lines". The cut relies on a base name of at least three
    // characters, which isToolFile ensures for discovery; other callers of PythonMetadata must
    // pass such a path themselves.
    def.Name.resize(def.Name.size() - 3);
  }
  // The name taken from the file is checked as well, so "my-tool.py" without a declared name is an
  // error because of its hyphen.
  if (!ValidLocalToolName(def.Name)) {
    return {Fail(platform::Errorf("invalid Python tool name `{}`; use ASCII letters, numbers, and underscores", def.Name)),
            true};
  }
  def.Description = platform::JsonString(*meta, "description").value_or("");
  if (def.Description.empty()) return {Fail(platform::Errorf("Python tool `{}` missing description", def.Name)), true};
  const Json* params = platform::JsonObject(*meta, "parameters");
  def.Parameters = params != nullptr ? *params : Json{{"type", "object"}, {"properties", Json::object()}};
  def.Path = path;
  return {std::optional<PythonDefinition>(std::move(def)), true};
}

}  // namespace

bool ValidLocalToolName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  // "2fast" is refused here, while "_2fast" passes.
  if (name[0] >= '0' && name[0] <= '9') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

Result<std::optional<PythonDefinition>> PythonMetadata(const Context& ctx, const std::string& path,
                                                       std::chrono::milliseconds deadline,
                                                       const process::ConfineOptions& confine) {
  struct stat st {};
  bool stamped = ::stat(path.c_str(), &st) == 0;
  // When stat fails the cache is neither read nor written, and the script's run alone decides the
  // outcome.
  if (stamped) {
    if (auto hit = Cache().Find(path, stampOf(st))) return *hit;
  }
  auto [meta, keep] = readMetadata(ctx, path, deadline, confine);
  // The stamps from before the run: a file changed while it was read is read again next time.
  if (keep && stamped) Cache().Store(path, stampOf(st), meta);
  return meta;
}

Result<std::vector<std::string>> PythonToolFiles(const std::string& root) {
  std::string dir = platform::JoinPath(root, "tools");
  std::vector<std::string> files;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return files;
    return Fail(Error::FromErrno(fmt::format("open {}", dir)));
  }
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!isToolFile(name)) continue;
    struct stat st {};
    std::string path = platform::JoinPath(dir, name);
    // stat follows links, so a link to a directory is skipped. A dangling link stays in the list,
    // and ListWorkspaceTools hashes it as unreadable.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    files.push_back(std::move(path));
  }
  ::closedir(d);
  // readdir promises no order. Sorting gives ListWorkspaceTools the same digest for the same files
  // and fixes which of two tools with one name comes first.
  std::sort(files.begin(), files.end());
  return files;
}

Result<std::vector<PythonDefinition>> DiscoverPythonTools(const Context& ctx, const std::string& root,
                                                          std::chrono::milliseconds per_file,
                                                          const process::ConfineOptions& confine) {
  auto files = PythonToolFiles(root);
  if (!files) return Fail(files.error());
  std::vector<PythonDefinition> defs;
  for (const auto& path : *files) {
    // The deadline applies to each file separately: five uncached files at 10 s each may take up
    // to 50 s.
    auto def = PythonMetadata(ctx, path, per_file, confine);
    if (!def) return Fail(def.error());
    if (*def) defs.push_back(std::move(**def));
  }
  // The stable sort keeps path order among equal names, so the first match in Executor::Python is
  // the same tool that PythonDeclarations lists.
  std::stable_sort(defs.begin(), defs.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return defs;
}

Json PythonDeclarations(const std::vector<PythonDefinition>& defs,
                        const std::function<void(const std::string&)>& debug) {
  Json out = Json::array();
  std::vector<std::string_view> seen;
  for (const auto& def : defs) {
    // Two tools of one name make the model's every request invalid; calls by that name reach the built-in tool
    // or the first Python tool anyway.
    if (BuiltinTool(def.Name) || std::find(seen.begin(), seen.end(), def.Name) != seen.end()) {
      if (debug) debug(fmt::format("Python tool `{}` in {} skipped: the name is already taken", def.Name, def.Path));
      continue;
    }
    seen.push_back(def.Name);
    out.push_back(ForeignDeclaration(def.Name, def.Description, def.Parameters));
  }
  return out;
}

std::string ShapePythonAnswer(std::string_view name, std::string_view output) {
  std::string trimmed = platform::TrimSpaceCopy(output);
  auto parsed = platform::ParseJSON(trimmed);
  // Printed text such as hello becomes an object with "ok" true and "output" "hello"; empty output
  // is treated the same way. A bare 42 is valid JSON but no object, so it passes through without
  // "ok" or "tool".
  Json value = parsed ? std::move(*parsed) : Json{{"ok", true}, {"output", trimmed}};
  if (value.is_object()) {
    if (!value.contains("ok")) value["ok"] = true;
    // Overwrites a "tool" entry the script printed itself.
    value["tool"] = std::string(name);
  }
  return platform::WriteJSON(value);
}

}  // namespace skarnolith::tools
