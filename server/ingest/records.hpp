#pragma once

// The feed readers of each format and the helpers they share. Internal
// to the feed parser: ParseFeed (feed.hpp) is the entry.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "resk/catalog.hpp"
#include "resk/error.hpp"
#include "server/base/format.hpp"
#include "server/catalog/schema.hpp"
#include "server/catalog/store.hpp"
#include "server/config/config.hpp"
#include "server/ingest/source.hpp"
#include "server/ingest/writer.hpp"

namespace orinthd {

// A record's label in messages: "csv line 7", "json record 3".
inline std::string label(std::string_view kind, std::int64_t n) {
  std::string s(kind);
  s += ' ';
  s += std::to_string(n);
  return s;
}

// A CSV document with a header line naming the columns.
resk::Result<itemBatch> parseCSV(byteStream& in, const FeedConfig& feed, itemBatch batch);
// A JSON array of objects.
resk::Result<itemBatch> parseJSON(byteStream& in, const FeedConfig& feed, itemBatch batch);
// JSON objects one after another, separated by white space.
resk::Result<itemBatch> parseNDJSON(byteStream& in, const FeedConfig& feed, itemBatch batch);

}  // namespace orinthd
