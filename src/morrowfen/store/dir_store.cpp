/*
 * Maps store paths to files below one root directory and works on them with plain system calls.
 * Paths given by callers go through ValidatePath before they are joined to the root, and the file
 * operations check the context before they touch the disk. Reading a missing file gives the
 * store's not-found error, which the ref update relies on to tell an absent ref from a failed
 * read. That update runs its reads, comparison and writes through the same Read, Write and Delete
 * while it holds a mutex and a lock file.
 */
#include "morrowfen/store/dir_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "morrowfen/store/packed_refs.h"
#include "platform/files.h"
#include "platform/strings.h"
#include "platform/unique_fd.h"

namespace morrowfen::store {

namespace sp = skarnolith::platform;

namespace {

// Regular files below dir (relative names joined to rel), recursively.
Status walk(const std::string& dir, const std::string& rel, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // A directory that does not exist, or a path that names a file, lists as empty instead of
    // failing.
    if (errno == ENOENT || errno == ENOTDIR) return sp::kOk;
    return sp::Fail(Error::FromErrno("open " + dir));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string full = dir + "/" + name;
    struct stat st {};
    // An entry that vanished since readdir is skipped. Because lstat does not follow symbolic
    // links, they are neither listed nor descended into, so a link cycle cannot trap the
    // recursion.
    if (::lstat(full.c_str(), &st) != 0) continue;
    std::string child = rel.empty() ? name : rel + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      if (auto s = walk(full, child, out); !s) return s;
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(std::move(child));
    }
  }
  return sp::kOk;
}

}  // namespace

Result<std::string> DirStore::FilePath(std::string_view path, bool allow_directory) const {
  auto clean = ValidatePath(path, allow_directory);
  if (!clean) return clean;
  return clean->empty() ? root_ : root_ + "/" + *clean;
}

Result<std::vector<std::string>> DirStore::List(const Context& ctx, std::string_view dir) {
  if (auto st = ctx.Check(); !st) return sp::Fail(st.error());
  auto clean = ValidatePath(dir, true);
  if (!clean) return sp::Fail(clean.error());
  // Trailing slashes go so that joined names hold single ones: "refs/" becomes "refs", and its
  // child is "refs/heads", not "refs//heads".
  std::string rel = *clean;
  while (rel.ends_with('/')) rel.pop_back();
  std::vector<std::string> names;
  if (auto st = walk(rel.empty() ? root_ : root_ + "/" + rel, rel, names); !st) return sp::Fail(st.error());
  // readdir promises no order, so sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> DirStore::Read(const Context& ctx, std::string_view path) {
  if (auto st = ctx.Check(); !st) return sp::Fail(st.error());
  auto file = FilePath(path);
  if (!file) return file;
  // Missing files are the common case (every packed object is looked for loose first): no error text is built.
  if (::access(file->c_str(), F_OK) != 0 && errno == ENOENT) return sp::Fail(NotFoundError());
  auto data = sp::ReadFile(*file);
  // Covers a file removed between the access check and the read.
  if (!data && data.error().IsNotExist()) return sp::Fail(NotFoundError());
  return data;
}

Result<std::string> DirStore::ReadRange(const Context& ctx, std::string_view path, uint64_t offset,
                                        uint64_t length) {
  if (auto st = ctx.Check(); !st) return sp::Fail(st.error());
  auto file = FilePath(path);
  if (!file) return file;
  sp::UniqueFd fd(::open(file->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return sp::Fail(NotFoundError());
    return sp::Fail(Error::FromErrno("open " + *file));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sp::Fail(Error::FromErrno("stat " + *file));
  const auto size = static_cast<uint64_t>(st.st_size);
  // An offset at or past the end is an empty result, not an error.
  if (offset >= size) return std::string();
  uint64_t n = size - offset;
  // A length of 0 means up to the end. Comparing with the bytes left avoids adding offset and
  // length, which could overflow: in a 100-byte file, offset 90 with length 20 gives n = 10.
  if (length != 0 && length < n) n = length;
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd.get(), out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return sp::Fail(Error::FromErrno("read " + *file));
    // The file shrank after fstat; the result is then cut to the bytes really read.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

Status DirStore::Write(const Context& ctx, std::string_view path, std::string_view data) {
  if (auto st = ctx.Check(); !st) return st;
  auto file = FilePath(path);
  if (!file) return sp::Fail(file.error());
  if (auto st = sp::MkdirAll(sp::DirName(*file), 0755); !st) return st;
  return sp::AtomicWriteFile(*file, data);
}

Status DirStore::Delete(const Context& ctx, std::string_view path) {
  if (auto st = ctx.Check(); !st) return st;
  auto file = FilePath(path);
  if (!file) return sp::Fail(file.error());
  // Deleting a missing file succeeds. CompareAndSwapRef needs this when it deletes a ref that
  // exists only in packed-refs.
  if (::unlink(file->c_str()) != 0 && errno != ENOENT) return sp::Fail(Error::FromErrno("remove " + *file));
  return sp::kOk;
}

Result<RefMap> DirStore::ListRefs(const Context& ctx) { return ReadRefs(ctx, *this); }

Status DirStore::CompareAndSwapRef(const Context& ctx, std::string_view ref, std::string_view old_id,
                                   std::string_view new_id) {
  if (auto st = ValidateRefUpdate(ref, old_id, new_id); !st) return st;
  // Held until return, so threads sharing this store run the reads, the comparison and the write
  // below as one step.
  std::lock_guard lock(refs_mu_);
  // The in-process lock alone would let two processes over one directory both see the old value.
  sp::UniqueFd lock_fd(::open((root_ + "/.refs.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644));
  if (!lock_fd) return sp::Fail(Error::FromErrno("open ref lock"));
  while (::flock(lock_fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return sp::Fail(Error::FromErrno("lock refs"));
  }
  auto loose = Read(ctx, ref);
  if (!loose && !loose.error().Is(ErrNotFound)) return sp::Fail(loose.error());
  auto packed = Read(ctx, "packed-refs");
  if (!packed && !packed.error().Is(ErrNotFound)) return sp::Fail(packed.error());
  std::optional<std::string> packed_value;
  if (packed) packed_value = PackedRefValue(*packed, ref);
  // The ref's own file wins over its packed line, and an empty string stands for a ref found in
  // neither. The trim removes the newline that a ref file ends with.
  std::string current = loose ? sp::TrimSpaceCopy(*loose) : packed_value.value_or("");
  // A zero old id matches only an absent ref, so creating one that already has a value is a
  // conflict. Otherwise the ids must be equal, ignoring case.
  if (!(IsZeroOID(old_id) && current.empty()) && !sp::EqualFoldAscii(current, sp::TrimSpace(old_id))) {
    return sp::Fail(ConflictError());
  }
  if (!IsZeroOID(new_id)) return Write(ctx, ref, sp::AsciiLower(sp::TrimSpace(new_id)) + "\n");
  // The packed line goes before the ref's own file. In the other order, a failure between the two
  // steps would leave the packed value, possibly an older one, visible as the current value.
  if (packed_value) {
    if (auto st = Write(ctx, "packed-refs", WithoutPackedRef(*packed, ref)); !st) return st;
  }
  return Delete(ctx, ref);
}

Status DirStore::Create(const Context& ctx, std::string_view path, std::string_view data) {
  if (auto st = ctx.Check(); !st) return st;
  auto file = FilePath(path);
  if (!file) return sp::Fail(file.error());
  if (auto st = sp::MkdirAll(sp::DirName(*file), 0755); !st) return st;
  static std::atomic<uint64_t> seq{0};  // threads of one process may write the same object at once
  // The process id and the counter keep temporary names apart between processes and threads. The
  // file sits beside its target because a hard link cannot cross file systems.
  std::string tmp = *file + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(seq++);
  if (auto st = sp::AtomicWriteFile(tmp, data); !st) return st;
  int rc = ::link(tmp.c_str(), file->c_str());  // fails with EEXIST rather than replacing
  // Saved at once, since the unlink below may overwrite errno.
  int err = errno;
  ::unlink(tmp.c_str());
  // EEXIST counts as success: the existing file stays and the new data is dropped without being
  // compared with it.
  if (rc != 0 && err != EEXIST) return sp::Fail(Error::Sys(err, "link " + *file));
  return sp::kOk;
}

}  // namespace morrowfen::store
