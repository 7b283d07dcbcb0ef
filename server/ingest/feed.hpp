#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "resk/error.hpp"
#include "server/config/config.hpp"
#include "server/catalog/schema.hpp"
#include "server/catalog/store.hpp"

namespace orinthd {

// A readable, closable byte stream, pulled by its reader. read fills at most
// n bytes of buf and returns how many it wrote, 0 only at the clean end of
// the stream. close releases the source; it may be called more than once and
// may be empty.
struct byteStream {
  std::function<resk::Result<std::size_t>(char* buf, std::size_t n)> read;
  std::function<void()> close;
};

// The error of a read past a feed's size cap.
extern const resk::Error ErrFeedTooLarge;  // "feed larger than maxBytes"

// Wraps src so that at most maxBytes bytes are read from it. A stream of
// exactly maxBytes bytes reads to its end; when the budget is spent and src
// still has data, the read fails with ErrFeedTooLarge. Closing the result
// closes src.
byteStream capped(byteStream src, std::int64_t maxBytes);

// A stream over a string's bytes (tests and benchmarks).
byteStream stringStream(std::string data);

// Parses a whole feed document (format "csv", "json" or "ndjson") into a
// batch for schema, records in document order (given counts every record,
// repeated ids included). Reads through capped(in, feed.MaxBytes). Any
// failure ends the parse with one error and no items. Does not close in.
resk::Result<itemBatch> ParseFeed(byteStream& in, const FeedConfig& feed,
                                  std::shared_ptr<const Schema> schema);

// A header name in canonical form: the first letter and every letter after a
// hyphen upper-case, the others lower-case (content-type -> Content-Type).
std::string canonicalHeader(std::string_view name);

// Opens feed.Source: an "http://" or "https://" URL is fetched with GET (the
// body is streamed while it is read; a status other than 200 fails with
// "GET feed: <code> <reason>"); anything else is a local file path. A stop
// request on ctx aborts an HTTP transfer in progress.
resk::Result<byteStream> open(const FeedConfig& feed, std::stop_token ctx);

}  // namespace orinthd
