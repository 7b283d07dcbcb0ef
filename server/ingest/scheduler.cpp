#include "server/ingest/scheduler.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "resk/bigalloc.hpp"

#include "server/base/format.hpp"
#include "server/base/scope.hpp"
#include "server/ingest/feed.hpp"

namespace orinthd {

resk::Status runFeed(catalogRegistry& reg, std::stop_token ctx, store& st, const FeedConfig& feed,
                     feedStage* failedAt) {
  feedStage unused{};
  feedStage& at = failedAt != nullptr ? *failedAt : unused;
  at = feedStage::open;
  auto in = open(feed, ctx);
  if (!in) return std::unexpected(in.error());
  scopeExit closeIn{[&in] {
    if (in->close) in->close();
  }};
  // A read that fails tells a source fault from a parse fault.
  bool readFailed = false;
  byteStream watched = *in;
  watched.read = [next = in->read, &readFailed](char* buf, std::size_t n) {
    auto got = next(buf, n);
    if (!got) readFailed = true;
    return got;
  };
  at = feedStage::parse;

  std::shared_ptr<const Schema> schema;
  {
    std::shared_lock lock(st.mu);
    schema = st.schema;
  }
  if (!schema) return resk::Fail("catalog " + quote(st.name) + " has no schema");

  auto items = ParseFeed(watched, feed, std::move(schema));
  if (!items) {
    at = readFailed ? feedStage::read : feedStage::parse;
    return std::unexpected(items.error());
  }
  at = feedStage::write;
  const auto n = static_cast<std::int64_t>(items->given);
  auto done = feed.Mode == "upsert" ? reg.Upsert(st, std::move(*items))
                                    : reg.ReplaceAll(st, std::move(*items));
  resk::releaseFreedMemory();
  if (!done) return done;
  std::lock_guard lock(st.feedMu);
  st.feed.Items = n;
  return {};
}

resk::Status RunFeed(catalogRegistry& reg, const Clock& now, std::stop_token ctx,
                     const std::string& name, const FeedConfig* feed) {
  auto st = reg.find(name);
  if (!st || !feed) return resk::Fail("catalog " + quote(name) + " has no feed");
  feedStage failedAt{};
  auto ran = runFeed(reg, std::move(ctx), *st, *feed, &failedAt);

  std::lock_guard lock(st->feedMu);
  const auto secs = std::chrono::floor<std::chrono::seconds>(now().time_since_epoch()).count();
  const std::string at = formatRFC3339UTC(secs);
  st->feed.LastRun = at;
  ++st->feed.Runs;
  if (!ran) {
    st->feed.LastError = ran.error().Msg();
    st->feed.LastErrorSummary = feedErrorSummary(*feed, failedAt, ran.error());
    ++st->feed.Failures;
    return ran;
  }
  st->feed.LastError.clear();
  st->feed.LastErrorSummary.clear();
  st->feed.LastOK = at;
  st->feed.LastOKUnix = secs;
  return {};
}

void feedLoop(catalogRegistry& reg, const Clock& now, Logger& log, std::stop_token ctx,
              const std::string& name, const FeedConfig& feed) {
  // Far beyond any sensible interval, and safe from overflow in the wait.
  constexpr std::int64_t kMaxInterval = std::int64_t{1} << 32;
  const auto interval =
      std::chrono::seconds(std::clamp<std::int64_t>(feed.IntervalSeconds, 1, kMaxInterval));
  do {
    if (auto st = RunFeed(reg, now, ctx, name, &feed); !st) {
      log.Error("feed failed", {{"catalog", name}, {"err", st.error()}});
    } else {
      log.Info("feed loaded", {{"catalog", name}});
    }
    // The interval runs from the end of this run; a stop request ends the wait.
  } while (sleepFor(ctx, interval));
}

}  // namespace orinthd
