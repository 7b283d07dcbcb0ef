#include "server/ingest/feed.hpp"
#include "server/ingest/records.hpp"

namespace orinthd {

resk::Result<itemBatch> ParseFeed(byteStream& in, const FeedConfig& feed,
                                  std::shared_ptr<const Schema> schema) {
  if (feed.Format != "csv" && feed.Format != "json" && feed.Format != "ndjson")
    return resk::Fail("unknown feed format " + quote(feed.Format));
  // The bytes read so far, from which the first items tell how many the
  // whole source holds when its size is known.
  auto read = std::make_shared<std::int64_t>(0);
  byteStream src;
  src.read = [next = in.read, read](char* buf, std::size_t n) {
    auto got = next(buf, n);
    if (got) *read += static_cast<std::int64_t>(*got);
    return got;
  };
  src.size = in.size;
  byteStream limited = capped(std::move(src), feed.MaxBytes);
  auto batch = itemBatch::New(std::move(schema));
  if (!batch) return batch;
  if (limited.size > 0) {
    batch->expect = [read, size = limited.size](std::size_t given) -> std::size_t {
      if (*read <= 0) return 0;
      // A tenth more than the pace so far: a little spare room is address
      // space only, never touched.
      const double perByte = static_cast<double>(given) / static_cast<double>(*read);
      return static_cast<std::size_t>(perByte * static_cast<double>(size) * 1.1) + 1;
    };
  }
  resk::Result<itemBatch> out =
      feed.Format == "csv"    ? parseCSV(limited, feed, std::move(*batch))
      : feed.Format == "json" ? parseJSON(limited, feed, std::move(*batch))
                              : parseNDJSON(limited, feed, std::move(*batch));
  if (out) out->seal();
  return out;
}

}  // namespace orinthd
