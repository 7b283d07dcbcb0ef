/*
 * Runs a catalog's feed, once or over and over until a stop is requested. feedLoop calls RunFeed,
 * which has loadFeed open, parse and store the document and then records the outcome in the
 * store's feed status. The step loadFeed had reached travels back through failedAt, so that the
 * error summary can depend on where a run failed.
 */
#include "server/ingest/scheduler.hpp"

#include <algorithm>
#include <chrono>

#include "resk/bigalloc.hpp"

#include "server/base/format.hpp"
#include "server/base/scope.hpp"
#include "server/ingest/feed.hpp"

namespace orinthd {

resk::Status loadFeed(catalogRegistry& reg, std::stop_token ctx, store& st, const FeedConfig& feed,
                      feedStage* failedAt) {
  feedStage unused{};
  feedStage& at = failedAt != nullptr ? *failedAt : unused;
  // Set before each step, so that an early return leaves the failed step in the caller's variable.
  at = feedStage::open;
  auto in = openFeed(feed, ctx);
  if (!in) return std::unexpected(in.error());
  scopeExit closeIn{[&in] {
    if (in->close) in->close();
  }};
  // A read that fails tells a source fault from a parse fault.
  bool readFailed = false;
  byteStream watched = *in;
  // Wraps the source's own read. readFailed is captured by reference, so watched must not outlive
  // this call.
  watched.read = [next = in->read, &readFailed](char* buf, std::size_t n) {
    auto got = next(buf, n);
    if (!got) readFailed = true;
    return got;
  };
  at = feedStage::parse;

  auto items = ParseFeed(watched, feed, st.schemaNow());
  if (!items) {
    at = readFailed ? feedStage::read : feedStage::parse;
    return std::unexpected(items.error());
  }
  at = feedStage::write;
  // Taken before items is moved from below.
  const auto n = static_cast<std::int64_t>(items->given);
  auto done = feed.Mode == "upsert" ? reg.Upsert(st, std::move(*items))
                                    : reg.ReplaceAll(st, std::move(*items));
  resk::releaseFreedMemory();
  if (!done) return done;
  st.updateFeed([n](FeedStatus& f) { f.Items = n; });
  return {};
}

resk::Status RunFeed(catalogRegistry& reg, const Clock& now, std::stop_token ctx,
                     const std::string& name, const FeedConfig* feed) {
  auto st = reg.find(name);
  if (!st || !feed) return resk::Fail("catalog " + quote(name) + " has no feed");
  feedStage failedAt{};
  auto ran = loadFeed(reg, std::move(ctx), *st, *feed, &failedAt);

  st->updateFeed([&](FeedStatus& f) {
    // One clock reading serves LastRun, LastOK and LastOKUnix, so they agree. A failure leaves the
    // last two at the last good run.
    const auto secs = std::chrono::floor<std::chrono::seconds>(now().time_since_epoch()).count();
    const std::string at = formatRFC3339UTC(secs);
    f.LastRun = at;
    ++f.Runs;
    if (!ran) {
      f.LastError = ran.error().Msg();
      f.LastErrorSummary = feedErrorSummary(*feed, failedAt, ran.error());
      ++f.Failures;
      return;
    }
    f.LastError.clear();
    f.LastErrorSummary.clear();
    f.LastOK = at;
    f.LastOKUnix = secs;
  });
  return ran;
}

void feedLoop(catalogRegistry& reg, const Clock& now, Logger& log, std::stop_token ctx,
              const std::string& name, const FeedConfig& feed) {
  // Far beyond any sensible interval, and safe from overflow in the wait.
  constexpr std::int64_t kMaxInterval = std::int64_t{1} << 32;
  // Zero or a negative interval becomes 1 second.
  const auto interval =
      std::chrono::seconds(std::clamp<std::int64_t>(feed.IntervalSeconds, 1, kMaxInterval));
  // The body runs before the first wait, even if a stop was already requested. With an interval of
  // 60 seconds, a run of 20 puts the next start 80 seconds after the last.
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
