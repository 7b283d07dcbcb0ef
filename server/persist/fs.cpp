/*
 * Wraps POSIX file calls and turns errno values into errors that name the operation and the path.
 * writeFull and readRetry work on open descriptors and hand back plain results. mkdirAll and
 * listDir handle directories. writeAtomic replaces a file by way of a temporary one beside it, so
 * that a reader of the path finds the old content or the new, not a mix.
 */
#include "server/persist/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "server/base/scope.hpp"
#include "server/base/text.hpp"

namespace orinthd {

// "op path: reason", with the reason in lower case as the OS reports it.
resk::Error osError(std::string_view op, std::string_view path, int err) {
  const std::string reason = errnoText(err);
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += reason;
  return resk::Error(std::move(msg));
}

int writeFull(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno != EINTR) return errno;
      continue;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

ssize_t readRetry(int fd, char* p, std::size_t n) {
  ssize_t r;
  do {
    r = ::read(fd, p, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

resk::Result<std::uint64_t> fileSize(int fd, std::string_view name) {
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return std::unexpected(osError("stat", name, errno));
  return static_cast<std::uint64_t>(sb.st_size);
}

// Directories of path that must exist: creates each missing one with 0750.
resk::Status mkdirAll(const std::string& dir) {
  struct stat sb {};
  if (::stat(dir.c_str(), &sb) == 0) {
    if (S_ISDIR(sb.st_mode)) return {};
    return std::unexpected(osError("mkdir", dir, ENOTDIR));
  }
  const std::filesystem::path p(dir);
  const auto parent = p.parent_path();
  // The root is its own parent, which ends the recursion; a plain relative name such as "a" has an
  // empty one.
  if (!parent.empty() && parent != p) {
    if (auto st = mkdirAll(parent.string()); !st) return st;
  }
  if (::mkdir(dir.c_str(), 0750) != 0) {
    const int e = errno;
    // Another process may have made the directory since the stat. A trailing slash leads here too:
    // for "a/b/" the parent "a/b" has just been created.
    if (e == EEXIST && ::stat(dir.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) return {};
    return std::unexpected(osError("mkdir", dir, e));
  }
  return {};
}

// The names in dir, without "." and "..", sorted.
resk::Result<std::vector<std::string>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(osError("open", dir, errno));
  scopeExit closeDir{[d] { ::closedir(d); }};
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error. Only errno tells them apart, so it is
    // cleared first.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(osError("readdirent", dir, errno));
      break;
    }
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

resk::Status writeAtomic(const std::string& path, const std::function<resk::Status(int fd)>& write) {
  const std::filesystem::path p(path);
  std::string dir = p.parent_path().string();
  if (dir.empty()) dir = ".";
  // Placed in the target's own directory, since rename cannot cross file systems. For "data/a" the
  // template is "data/a.tmpXXXXXX", whose last six characters mkostemp overwrites in place.
  std::string tmp = (p.parent_path() / (p.filename().string() + ".tmpXXXXXX")).string();
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    return std::unexpected(osError("open", tmp.substr(0, tmp.size() - 6) + "*", errno));
  }
  bool open = true;
  bool renamed = false;
  scopeExit cleanup{[&] {
    if (open) ::close(fd);
    if (!renamed) ::unlink(tmp.c_str());
  }};
  if (auto st = write(fd); !st) return st;
  // Flushed before the rename, or a crash could leave path naming a file whose data never reached
  // the disk.
  if (::fsync(fd) != 0) return std::unexpected(osError("sync", tmp, errno));
  // Cleared before the close, so that cleanup does not close the same number again if it fails.
  open = false;
  if (::close(fd) != 0) return std::unexpected(osError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return std::unexpected(osError("rename " + tmp, path, errno));
  }
  renamed = true;
  // Make the rename itself durable; not every file system allows this.
  if (const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    (void)::fsync(d);
    ::close(d);
  }
  return {};
}

}  // namespace orinthd
