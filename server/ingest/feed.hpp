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
#include "server/ingest/source.hpp"

namespace orinthd {

// Parses a whole feed document (format "csv", "json" or "ndjson") into a
// batch for schema, records in document order (given counts every record,
// repeated ids included). Reads through capped(in, feed.MaxBytes). Any
// failure ends the parse with one error and no items. Does not close in.
resk::Result<itemBatch> ParseFeed(byteStream& in, const FeedConfig& feed,
                                  std::shared_ptr<const Schema> schema);

// The step of a feed run that failed: opening the source, reading it (a
// transfer or file error part-way), parsing what was read, or writing the
// items into the catalog.
enum class feedStage : std::uint8_t { open, read, parse, write };

// What the public health reply shows of a run that failed at stage with
// err: the kind of failure and, for a parse fault, the record it was found
// in, never a path, host, header or data value (the log has the whole
// message). For example "cannot open the source", "fetch failed: status
// 404", "parse failed at csv line 4".
std::string feedErrorSummary(const FeedConfig& feed, feedStage stage, const resk::Error& err);

// A header name in canonical form: the first letter and every letter after a
// hyphen upper-case, the others lower-case (content-type -> Content-Type).
std::string canonicalHeader(std::string_view name);

// Opens feed.Source: an "http://" or "https://" URL is fetched with GET (the
// body is streamed while it is read; a status other than 200 fails with
// "GET feed: <code> <reason>"); anything else is a local file path. A stop
// request on ctx aborts an HTTP transfer in progress.
resk::Result<byteStream> openFeed(const FeedConfig& feed, std::stop_token ctx);

}  // namespace orinthd
