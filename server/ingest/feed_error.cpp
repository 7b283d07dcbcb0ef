#include <string>
#include <string_view>

#include "server/catalog/oplog.hpp"
#include "server/ingest/feed.hpp"
#include "server/ingest/records.hpp"

namespace orinthd {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The leading digits of s ("" when it starts with none).
std::string_view leadingDigits(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && isDigit(s[n])) ++n;
  return s.substr(0, n);
}

bool fromHTTP(const FeedConfig& feed) {
  return feed.Source.starts_with("http://") || feed.Source.starts_with("https://");
}

// Where a parse message says the fault is, from the label the parser puts
// first: "csv line 4", "json record 2", "the csv header", or "" for none.
std::string parsePlace(std::string_view msg) {
  for (std::string_view kind : {"csv line", "json record", "ndjson record"}) {
    if (!msg.starts_with(kind) || msg.size() == kind.size() || msg[kind.size()] != ' ') continue;
    const std::string_view n = leadingDigits(msg.substr(kind.size() + 1));
    if (!n.empty()) return label(kind, std::stoll(std::string(n)));
  }
  if (msg.starts_with("csv header")) return "the csv header";
  if (msg.starts_with("json feed:")) return "the end of the json array";
  return {};
}

}  // namespace

std::string feedErrorSummary(const FeedConfig& feed, feedStage stage, const resk::Error& err) {
  const std::string_view msg = err.Msg();
  switch (stage) {
    case feedStage::open:
      if (!fromHTTP(feed)) return "cannot open the source";
      // The status code is the server's answer, nothing of ours.
      if (constexpr std::string_view kStatus = "GET feed: "; msg.starts_with(kStatus)) {
        const std::string_view code = leadingDigits(msg.substr(kStatus.size()));
        if (code.size() == 3) return "fetch failed: status " + std::string(code);
      }
      return "fetch failed";
    case feedStage::read:
      return fromHTTP(feed) ? "fetch failed" : "cannot read the source";
    case feedStage::parse: {
      if (err.Is(ErrFeedTooLarge)) return "feed larger than maxBytes";
      if (msg.starts_with("csv has no ")) return "parse failed: the csv header lacks a column";
      if (msg.starts_with("json feed must be")) return "parse failed: not a json array of objects";
      const std::string place = parsePlace(msg);
      return place.empty() ? "parse failed" : "parse failed at " + place;
    }
    case feedStage::write:
      if (err.Is(ErrJournalUnavailable)) return "journal unavailable";
      break;
  }
  return "store write failed";
}

}  // namespace orinthd
