#pragma once

// Byte sources for feeds: a pulled stream, a size cap over one, and a stream
// over a local file.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "resk/error.hpp"

namespace orinthd {

// A readable, closable byte stream, pulled by its reader. read fills at most
// n bytes of buf and returns how many it wrote, 0 only at the clean end of
// the stream. close releases the source; it may be called more than once and
// may be empty.
struct byteStream {
  std::function<resk::Result<std::size_t>(char* buf, std::size_t n)> read;
  std::function<void()> close;
  std::int64_t size = -1;  // the bytes it holds when known up front (a local file), else -1
};

// The error of a read past a feed's size cap.
extern const resk::Error ErrFeedTooLarge;  // "feed larger than maxBytes"

// Wraps src so that at most maxBytes bytes are read from it. A stream of
// exactly maxBytes bytes reads to its end; when the budget is spent and src
// still has data, the read fails with ErrFeedTooLarge. Closing the result
// closes src.
byteStream capped(byteStream src, std::int64_t maxBytes);

// Reads up to n bytes of in into buf for a reader that reads to the end:
// 0 once the stream has ended or a read has failed, which sets eof and
// keeps the error in err.
std::size_t readSome(byteStream& in, char* buf, std::size_t n, bool& eof,
                     std::optional<resk::Error>& err);

// A stream over the file at path; errors read "open <path>: <reason>" and
// "read <path>: <reason>".
resk::Result<byteStream> openFile(const std::string& path);

}  // namespace orinthd
