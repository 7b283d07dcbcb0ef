#pragma once

#include <stop_token>
#include <string>

#include "resk/error.hpp"
#include "server/base/clock.hpp"
#include "server/base/log.hpp"
#include "server/catalog/registry.hpp"
#include "server/config/config.hpp"
#include "server/ingest/feed.hpp"

namespace orinthd {

// One feed run for st without the status bookkeeping: open, parse against a
// copy of st's schema, then Upsert or ReplaceAll by feed.Mode, and on success
// record the number of parsed records as the feed status's Items. failedAt,
// when given, receives the step a failure came from.
resk::Status loadFeed(catalogRegistry& reg, std::stop_token ctx, store& st, const FeedConfig& feed,
                      feedStage* failedAt = nullptr);

// One run of the feed of the catalog name (null: it has none), recorded in
// the store's feed status with the time now gives.
resk::Status RunFeed(catalogRegistry& reg, const Clock& now, std::stop_token ctx,
                     const std::string& name, const FeedConfig* feed);

// Runs the feed at once and then every feed.IntervalSeconds after the end
// of the previous run, logging each outcome, until ctx is stopped.
void feedLoop(catalogRegistry& reg, const Clock& now, Logger& log, std::stop_token ctx,
              const std::string& name, const FeedConfig& feed);

}  // namespace orinthd
