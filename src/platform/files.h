// File-system helpers: whole-file reads, atomic replacement, directories, the home directory.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/error.h"

namespace skarnolith::platform {

// Reads a whole file. Errors read "open <path>: <cause>" or "read <path>: <cause>" and keep the errno.
Result<std::string> ReadFile(const std::string& path);
// Reads a whole file into out, reusing out's storage (for loops over many large files). Errors as ReadFile.
Status ReadFileInto(const std::string& path, std::string& out);

struct AtomicWriteOptions {
  mode_t Mode = 0644;
  std::string TempPrefix = ".tmp-";
};

// Replaces path with data in one rename: a temporary file in the same directory is written, flushed to stable
// storage and closed, renamed over the target, and the directory is flushed. The temporary file is removed on
// every way out.
Status AtomicWriteFile(const std::string& path, std::string_view data, const AtomicWriteOptions& opts = {});
// The same for the entry name of the open directory dirfd (opened for reading), so that a directory reached safely
// is the one written to; path names the file in errors.
Status AtomicWriteFileAt(int dirfd, const std::string& name, std::string_view data, const AtomicWriteOptions& opts,
                         const std::string& path);

// Creates a directory and its missing parents with mode (like mkdir -p).
Status MkdirAll(const std::string& path, mode_t mode);

// The user's home directory: $HOME, else the password database. Error: "$HOME is not defined".
Result<std::string> HomeDir();

// Path helpers on '/'-separated paths.
std::string JoinPath(std::string_view a, std::string_view b);
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);
// Lexical clean: removes ".", resolves ".." against earlier elements, folds doubled separators.
std::string CleanPath(std::string_view path);
bool IsAbsPath(std::string_view p);

Result<std::string> CurrentDir();

}  // namespace skarnolith::platform
