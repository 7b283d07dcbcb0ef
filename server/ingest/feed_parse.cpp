#include "server/ingest/feed.hpp"
#include "server/ingest/records.hpp"

namespace orinthd {

resk::Result<itemBatch> ParseFeed(byteStream& in, const FeedConfig& feed,
                                  std::shared_ptr<const Schema> schema) {
  byteStream src;
  src.read = in.read;
  byteStream limited = capped(std::move(src), feed.MaxBytes);
  resk::Result<itemBatch> out = resk::Fail("unknown feed format " + quote(feed.Format));
  if (feed.Format == "csv") {
    out = parseCSV(limited, feed, std::move(schema));
  } else if (feed.Format == "json" || feed.Format == "ndjson") {
    auto batch = itemBatch::New(std::move(schema));
    if (!batch) return batch;
    out = feed.Format == "json" ? parseJSON(limited, feed, std::move(*batch))
                                : parseNDJSON(limited, feed, std::move(*batch));
  }
  if (out) out->seal();
  return out;
}

}  // namespace orinthd
