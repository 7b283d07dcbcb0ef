#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resk/error.hpp"
#include "server/catalog/schema.hpp"

namespace orinthd {

// The catalog-name pattern, as printed in messages.
inline constexpr std::string_view kCatalogNamePattern = "^[a-z0-9][a-z0-9_-]{0,63}$";
// Whether name matches kCatalogNamePattern exactly.
bool validCatalogName(std::string_view name);

struct FeedConfig {
  std::string Source;
  std::string Format;
  std::int64_t IntervalSeconds = 0;
  std::string Mode;
  std::string IDColumn;
  std::string SetSeparator;
  std::map<std::string, std::string> Headers;
  std::int64_t MaxBytes = 0;

  // Applies the feed defaults, then checks the feed against its catalog's schema.
  resk::Status Validate(const Schema& schema);
};

struct CatalogConfig {
  std::optional<orinthd::Schema> Schema;  // absent (or null) means missing
  std::optional<FeedConfig> Feed;
  std::string ReadKey;
};

// The journal of record: every write is committed to it before it is
// applied and acknowledged.
struct JournalConfig {
  std::string Sync;     // "always" (default) or "everysec"
  std::string Backend;  // "sqlite" (default)
};

struct Config {
  std::string Addr;
  std::string AdminKey;
  std::string DataDir;
  std::vector<std::string> AllowedOrigins;
  bool TrustProxy = false;
  double RateLimitPerSecond = 0;
  std::int64_t RateLimitBurst = 0;
  std::int64_t MaxExplainBodyBytes = 0;
  std::int64_t MaxAdminBodyBytes = 0;
  std::int64_t MaxConstraints = 0;
  std::int64_t MaxExplainWork = 0;
  std::int64_t MaxExplainSize = 0;
  std::int64_t DefaultMinItemsSize = 0;
  std::int64_t MaxConcurrentExplains = 0;
  std::int64_t SnapshotSeconds = 0;
  std::int64_t ReadTimeoutSeconds = 0;
  std::int64_t WriteTimeoutSeconds = 0;
  std::int64_t MaxConnections = 0;  // open connections; default from the descriptor limit
  bool FastSearch = false;          // explain with the engine's table-driven exact search
  bool Playground = false;          // serve the playground page at GET / and its client module
  std::map<std::string, CatalogConfig> Catalogs;
  std::optional<JournalConfig> Journal;  // absent (or null): no journal

  resk::Status applyEnv(const std::function<std::string(std::string_view)>& getenv);
  void defaults();
  resk::Status Validate();
};

// Reads the file at path (none when empty), overlays the environment,
// applies the defaults and validates. The record is used only on success.
resk::Result<Config> LoadConfig(const std::string& path,
                                const std::function<std::string(std::string_view)>& getenv);

// The default cap on open connections: the descriptor limit less a reserve.
std::int64_t defaultMaxConnections();

// The read-key check: 8 to 128 characters, printable ASCII without spaces.
resk::Status validateReadKey(std::string_view key);

}  // namespace orinthd
