#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "resk/error.hpp"

namespace orinthd {

// "op path: reason" for the errno value err, the reason as the OS words it
// with its first letter lower-cased.
resk::Error osError(std::string_view op, std::string_view path, int err);

// Writes the n bytes at p to fd, going on after interrupted and short
// writes: 0, or the errno of the failure.
int writeFull(int fd, const char* p, std::size_t n);

// Reads at most n bytes of fd into p, retrying an interrupted read: the
// count (0 at the end of the file), or -1 with errno set.
ssize_t readRetry(int fd, char* p, std::size_t n);

// The size of the open file fd; errors read "stat <name>: <reason>".
resk::Result<std::uint64_t> fileSize(int fd, std::string_view name);

// Creates dir and its missing parents (mode 0750); a directory already
// there is fine.
resk::Status mkdirAll(const std::string& dir);

// The names in dir, without "." and "..", sorted.
resk::Result<std::vector<std::string>> listDir(const std::string& dir);

// Replaces the file at path atomically: write fills a new temporary file
// "<base>.tmp<random>" (mode 0600) in the same directory, which is flushed,
// closed and renamed over path. The temporary name is removed on every path.
resk::Status writeAtomic(const std::string& path, const std::function<resk::Status(int fd)>& write);

}  // namespace orinthd
