/*
 * Builds pull streams for the feed readers. openFile makes one over a descriptor, and capped puts
 * a byte budget around another stream. Both keep their state in a shared_ptr held by the read and
 * close closures, so copies of a stream share one position. readSome turns a read's result into
 * the eof and err flags of a reading loop.
 */
#include "server/ingest/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "server/base/text.hpp"

namespace orinthd {

const resk::Error ErrFeedTooLarge = resk::Error::Sentinel("feed larger than maxBytes");

byteStream capped(byteStream src, std::int64_t maxBytes) {
  struct state {
    byteStream src;
    std::int64_t left;
  };
  const std::int64_t size = src.size;
  // A negative cap counts as 0, which lets only an empty source through. With a cap of 10 and a
  // source of 12 bytes, reads hand out 10, then the probe finds one more byte and the read fails.
  auto s = std::make_shared<state>(state{std::move(src), std::max<std::int64_t>(maxBytes, 0)});
  byteStream out;
  if (size >= 0) out.size = std::min(size, s->left);
  out.read = [s](char* buf, std::size_t n) -> resk::Result<std::size_t> {
    if (n == 0) return 0;
    if (s->left == 0) {
      // The budget is spent: the document is acceptable only if the source
      // has nothing more, which takes reading one more byte to know.
      char probe;
      auto got = s->src.read(&probe, 1);
      if (!got) return got;
      if (*got == 0) return 0;
      return std::unexpected(ErrFeedTooLarge);
    }
    const std::size_t ask = std::min<std::uint64_t>(n, static_cast<std::uint64_t>(s->left));
    auto got = s->src.read(buf, ask);
    if (got) s->left -= static_cast<std::int64_t>(*got);
    return got;
  };
  out.close = [s] {
    if (s->src.close) s->src.close();
  };
  return out;
}

std::size_t readSome(byteStream& in, char* buf, std::size_t n, bool& eof,
                     std::optional<resk::Error>& err) {
  auto got = in.read(buf, n);
  if (!got) err = got.error();
  if (!got || *got == 0) {
    // Set after a failure too, so a reader must look at err before it takes the document as
    // complete.
    eof = true;
    return 0;
  }
  return *got;
}

resk::Result<byteStream> openFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return resk::Fail("open " + path + ": " + errnoText(errno));
  struct state {
    int fd = -1;
    std::string path;
    ~state() {
      if (fd >= 0) ::close(fd);
    }
  };
  auto s = std::make_shared<state>();
  s->fd = fd;
  s->path = path;
  byteStream out;
  // For pipes and devices st_size does not tell the length of the content, so size stays -1.
  if (struct stat sb{}; ::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode)) out.size = sb.st_size;
  out.read = [s](char* buf, std::size_t n) -> resk::Result<std::size_t> {
    if (s->fd < 0) return resk::Fail("read " + s->path + ": file already closed");
    for (;;) {
      const ssize_t got = ::read(s->fd, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return resk::Fail("read " + s->path + ": " + errnoText(errno));
    }
  };
  out.close = [s] {
    if (s->fd >= 0) ::close(s->fd);
    // Makes a second close and the destructor do nothing, and lets read refuse instead of using a
    // descriptor number that may be in use again.
    s->fd = -1;
  };
  return out;
}

}  // namespace orinthd
