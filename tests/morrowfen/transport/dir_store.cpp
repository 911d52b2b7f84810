#include "morrowfen/transport/dir_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/files.h"
#include "platform/strings.h"

namespace morrowfen::transport::testing {

namespace sp = skarnolith::platform;

namespace {

void walk(const std::string& base, const std::string& rel, std::vector<std::string>& out) {
  DIR* d = ::opendir((base + "/" + rel).c_str());
  if (!d) return;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name.starts_with(".tmp")) continue;
    std::string path = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    if (::stat((base + "/" + path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      walk(base, path, out);
    } else {
      out.push_back(path);
    }
  }
  ::closedir(d);
}

}  // namespace

Result<std::string> DirStore::file(std::string_view path) const {
  auto clean = store::ValidatePath(path, false);
  if (!clean) return std::unexpected(clean.error());
  return root_ + "/" + *clean;
}

Result<std::vector<std::string>> DirStore::List(const Context&, std::string_view dir) {
  auto clean = store::ValidatePath(dir, true);
  if (!clean) return std::unexpected(clean.error());
  std::string rel = *clean;
  while (rel.ends_with("/")) rel.pop_back();
  std::vector<std::string> out;
  walk(root_, rel, out);
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::string> DirStore::Read(const Context&, std::string_view path) {
  auto f = file(path);
  if (!f) return std::unexpected(f.error());
  auto data = sp::ReadFile(*f);
  if (!data && data.error().IsNotExist()) return std::unexpected(store::NotFoundError());
  return data;
}

Status DirStore::Write(const Context&, std::string_view path, std::string_view data) {
  ++writes;
  auto f = file(path);
  if (!f) return std::unexpected(f.error());
  if (auto st = sp::MkdirAll(sp::DirName(*f), 0755); !st) return st;
  return sp::AtomicWriteFile(*f, data);
}

Status DirStore::Create(const Context& ctx, std::string_view path, std::string_view data) {
  ++creates;
  auto f = file(path);
  if (!f) return std::unexpected(f.error());
  if (auto st = sp::MkdirAll(sp::DirName(*f), 0755); !st) return st;
  std::string tmp = sp::DirName(*f) + "/.tmp" + std::to_string(::getpid()) + "-" + sp::BaseName(*f);
  if (auto st = sp::AtomicWriteFile(tmp, data); !st) return st;
  int rc = ::link(tmp.c_str(), f->c_str());  // fails on an existing object, which is kept
  int err = errno;
  ::unlink(tmp.c_str());
  (void)ctx;
  if (rc != 0 && err != EEXIST) return std::unexpected(sp::Error::Sys(err, "link " + *f));
  return {};
}

Status DirStore::Delete(const Context&, std::string_view path) {
  auto f = file(path);
  if (!f) return std::unexpected(f.error());
  if (::unlink(f->c_str()) != 0 && errno != ENOENT) return std::unexpected(sp::Error::FromErrno("unlink"));
  return {};
}

Result<store::RefMap> DirStore::ListRefs(const Context& ctx) { return store::ReadRefs(ctx, *this); }

Status DirStore::CompareAndSwapRef(const Context& ctx, std::string_view ref, std::string_view old_id,
                                   std::string_view new_id) {
  if (auto st = store::ValidateRefUpdate(ref, old_id, new_id); !st) return st;
  std::string lock = root_ + "/.lock";
  int fd = ::open(lock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(sp::Error::FromErrno("open lock"));
  ::flock(fd, LOCK_EX);
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{fd};
  auto cur = Read(ctx, ref);
  bool exists = cur.has_value();
  if (!cur && !cur.error().Is(store::ErrNotFound)) return std::unexpected(cur.error());
  std::string current = exists ? sp::TrimSpaceCopy(*cur) : "";
  if (!(store::IsZeroOID(old_id) && !exists) && current != old_id) return std::unexpected(store::ConflictError());
  if (store::IsZeroOID(new_id)) return Delete(ctx, ref);
  return Write(ctx, ref, std::string(new_id) + "\n");
}

}  // namespace morrowfen::transport::testing
