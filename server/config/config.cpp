/*
 * Builds the server's Config from an optional JSON file, then environment variables, then built-in
 * defaults, and rejects the result if a rule is broken. LoadConfig drives these stages on one
 * Config object, and the first failure ends the load. The decoders nest as the JSON does, from
 * config to catalogs to feed, and outer levels wrap an error with the name of the place it came
 * from. Zero and the empty string stand for "not set" in the fields that have defaults, so the
 * defaults must come after both sources and before the checks. Validation is not read-only: it
 * also fills in the feed defaults.
 */
#include "server/config/config.hpp"

#include <sys/resource.h>

#include <algorithm>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "server/base/jsondecode.hpp"
#include "server/base/text.hpp"

namespace orinthd {
namespace {

using simdjson::dom::element;

// The message in Config::Validate spells out 16 as text, so it must change together with this
// value. The constraints limit below is formatted into its message and needs no such care.
constexpr std::size_t kMinAdminKeyBytes = 16;
constexpr std::int64_t kMaxConstraintsLimit = 64;

// ---- decoding --------------------------------------------------------------

resk::Status decodeFeed(element v, FeedConfig& f) {
  // The case numbers below are positions in this array, so a name added or moved here must shift
  // the cases with it. The last name, maxBytes, is handled by the default branch.
  static constexpr std::string_view kFields[] = {"source",       "format",       "intervalSeconds",
                                                 "mode",         "idColumn",     "setSeparator",
                                                 "headers",      "maxBytes"};
  return decodeObject(v, kFields, /*strict=*/true, [&](std::size_t i, element fv) -> resk::Status {
    switch (i) {
      case 0: return getString(fv, f.Source);
      case 1: return getString(fv, f.Format);
      case 2: return getInt64(fv, f.IntervalSeconds);
      case 3: return getString(fv, f.Mode);
      case 4: return getString(fv, f.IDColumn);
      case 5: return getString(fv, f.SetSeparator);
      case 6: return getStringMap(fv, f.Headers);
      default: return getInt64(fv, f.MaxBytes);
    }
  });
}

// Schema and feed are optional objects: null leaves them disengaged. A missing schema is not an
// error at this stage; Config::Validate reports it later with the catalog's name.
resk::Status decodeCatalog(element v, CatalogConfig& c) {
  static constexpr std::string_view kFields[] = {"schema", "feed", "readKey"};
  return decodeObject(v, kFields, /*strict=*/true, [&](std::size_t i, element fv) -> resk::Status {
    switch (i) {
      case 0:
        if (fv.is_null()) {
          c.Schema.reset();
          return {};
        }
        // Emplacing first discards any earlier value, so the decoder starts from a fresh Schema
        // and not from a mix of two.
        c.Schema.emplace();
        return decodeSchema(fv, *c.Schema, /*strict=*/true);
      case 1:
        if (fv.is_null()) {
          c.Feed.reset();
          return {};
        }
        c.Feed.emplace();
        return decodeFeed(fv, *c.Feed);
      default: return getString(fv, c.ReadKey);
    }
  });
}

// Replaces the whole map: it is cleared before the type check, so null gives no catalogs and any
// other non-object value is an error. A failure inside an entry is wrapped with the quoted catalog
// name.
resk::Status decodeCatalogs(element v, std::map<std::string, CatalogConfig>& out) {
  out.clear();
  if (v.is_null()) return {};
  simdjson::dom::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) {
    return resk::Fail("cannot decode " + std::string(jsonTypeName(v)) + " into an object");
  }
  for (auto m : obj) {
    CatalogConfig c;  // a repeated name replaces the earlier entry whole
    if (auto st = decodeCatalog(m.value, c); !st) {
      return std::unexpected(st.error().Wrap(quote(m.key)));
    }
    out.insert_or_assign(std::string(m.key), std::move(c));
  }
  return {};
}

// Decodes into a local and moves it to out only on success, so a failure leaves out empty. Null
// means no journal, while an empty object turns the journal on with both strings empty, which
// Config::defaults then fills with "always" and "sqlite".
resk::Status decodeJournal(element v, std::optional<JournalConfig>& out) {
  out.reset();
  if (v.is_null()) return {};
  static constexpr std::string_view kFields[] = {"sync", "backend"};
  JournalConfig j;
  auto st = decodeObject(v, kFields, /*strict=*/true, [&](std::size_t i, element fv) -> resk::Status {
    if (i == 0) return getString(fv, j.Sync);
    return getString(fv, j.Backend);
  });
  if (!st) return std::unexpected(st.error().Wrap("journal"));
  out = std::move(j);
  return {};
}

resk::Status decodeConfig(element v, Config& c) {
  // As in decodeFeed, the position of a name is its case number: addr is 0, catalogs is 20 and
  // journal, at 21, falls to the default branch. Inserting a name in the middle shifts every case
  // after it.
  static constexpr std::string_view kFields[] = {
      "addr",           "adminKey",           "dataDir",
      "allowedOrigins", "trustProxy",         "rateLimitPerSecond",
      "rateLimitBurst", "maxExplainBodyBytes", "maxAdminBodyBytes",
      "maxConstraints", "maxExplainWork",     "maxExplainSize",
      "defaultMinItemsSize", "maxConcurrentExplains", "snapshotSeconds",
      "readTimeoutSeconds", "writeTimeoutSeconds", "maxConnections", "fastSearch", "playground", "catalogs",
      "journal"};
  return decodeObject(v, kFields, /*strict=*/true, [&](std::size_t i, element fv) -> resk::Status {
    switch (i) {
      case 0: return getString(fv, c.Addr);
      case 1: return getString(fv, c.AdminKey);
      case 2: return getString(fv, c.DataDir);
      case 3: return getStringList(fv, c.AllowedOrigins);
      case 4: return getBool(fv, c.TrustProxy);
      case 5: return getDouble(fv, c.RateLimitPerSecond);
      case 6: return getInt64(fv, c.RateLimitBurst);
      case 7: return getInt64(fv, c.MaxExplainBodyBytes);
      case 8: return getInt64(fv, c.MaxAdminBodyBytes);
      case 9: return getInt64(fv, c.MaxConstraints);
      case 10: return getInt64(fv, c.MaxExplainWork);
      case 11: return getInt64(fv, c.MaxExplainSize);
      case 12: return getInt64(fv, c.DefaultMinItemsSize);
      case 13: return getInt64(fv, c.MaxConcurrentExplains);
      case 14: return getInt64(fv, c.SnapshotSeconds);
      case 15: return getInt64(fv, c.ReadTimeoutSeconds);
      case 16: return getInt64(fv, c.WriteTimeoutSeconds);
      case 17: return getInt64(fv, c.MaxConnections);
      case 18: return getBool(fv, c.FastSearch);
      case 19: return getBool(fv, c.Playground);
      case 20: return decodeCatalogs(fv, c.Catalogs);
      default: return decodeJournal(fv, c.Journal);
    }
  });
}

// Reads the whole file into a buffer padded for simdjson. The error is the
// operating system's message: "open <path>: <reason>" or "read <path>: ...".
resk::Result<simdjson::padded_string> readFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return resk::Fail("open " + path + ": " + errnoText(errno));
  std::string data;
  char buf[1 << 16];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  // A short read and a failed read both end the loop with 0, so ferror tells them apart. errno is
  // saved before fclose, which may overwrite it.
  const bool bad = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (bad) return resk::Fail("read " + path + ": " + errnoText(err));
  return simdjson::padded_string(data.data(), data.size());
}

// ---- environment parsing ----------------------------------------------------

resk::Status parseBool(const std::string& v, bool& out) {
  // Accepts just these spellings; others such as "yes", "on" or "tRUE" are errors, and out is then
  // left untouched.
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") {
    out = true;
    return {};
  }
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
    out = false;
    return {};
  }
  return resk::Fail("invalid boolean " + quote(v));
}

// A decimal integer with an optional sign, within the signed 64-bit range.
resk::Status parseInt64(const std::string& v, std::int64_t& out) {
  std::string_view s = v;
  // std::from_chars does not accept a leading plus, so one is dropped: "+5" parses as 5. The plus
  // stays when another sign follows, so "+-5" is refused and not read as -5.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  std::int64_t x = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), x, 10);
  // On overflow from_chars still moves end past all the digits. Requiring end to be the end of the
  // text means "99999999999999999999" is reported as out of range, while the same digits followed
  // by "x" are reported as an invalid integer.
  if (ec == std::errc::result_out_of_range && end == s.data() + s.size()) {
    return resk::Fail("integer " + quote(v) + " out of range");
  }
  if (ec != std::errc() || end != s.data() + s.size()) {
    return resk::Fail("invalid integer " + quote(v));
  }
  out = x;
  return {};
}

// A floating-point number in decimal notation (also inf and nan).
resk::Status parseFloat64(const std::string& v, double& out) {
  std::string_view s = v;
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  double x = 0;
  // The general format takes both "2.5" and "1e3" but no hexadecimal: "0x10" stops after the 0 and
  // fails the check that the whole text was used.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), x, std::chars_format::general);
  if (ec == std::errc::result_out_of_range && end == s.data() + s.size()) {
    return resk::Fail("number " + quote(v) + " out of range");
  }
  if (ec != std::errc() || end != s.data() + s.size()) {
    return resk::Fail("invalid number " + quote(v));
  }
  out = x;
  return {};
}

// Overrides field with the environment variable name, parsed by parse,
// when the variable is set; a value that does not parse names the variable.
template <class T>
resk::Status fromEnv(const std::function<std::string(std::string_view)>& getenv,
                     std::string_view name, resk::Status (*parse)(const std::string&, T&), T& field) {
  // An empty value counts as not set, so the environment can replace a value from the file but
  // cannot blank it. The parsers write to the field only on success, so a bad value leaves it as
  // it was.
  const std::string v = getenv(name);
  if (v.empty()) return {};
  if (auto st = parse(v, field); !st) return std::unexpected(st.error().Wrap(name));
  return {};
}

}  // namespace

// Accepts 1 to 64 characters, starting with a lower-case letter or digit, then also '_' and '-'.
// "a_b-1" passes; "_a" and "Books" fail. Config::Validate shows kCatalogNamePattern to the user
// when this returns false, so the two have to agree.
bool validCatalogName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lowerOrDigit(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!lowerOrDigit(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// The length is counted in bytes. An empty key fails here, so Config::Validate calls this only
// when a key is set.
resk::Status validateReadKey(std::string_view key) {
  if (key.size() < 8 || key.size() > 128) return resk::Fail("readKey must be 8 to 128 characters");
  for (char c : key) {
    // Any byte of a multi-byte or invalid sequence is >= 0x80 and fails here.
    const auto b = static_cast<unsigned char>(c);
    // 33 to 126 leaves out the space (32), the control characters below it and DEL (127).
    if (b < 33 || b > 126) return resk::Fail("readKey must be printable ASCII without spaces");
  }
  return {};
}

// Fills in defaults as it checks, so the feed's fields are complete only after this has succeeded.
// It needs the catalog's schema to compare the id column with the attribute names.
resk::Status FeedConfig::Validate(const orinthd::Schema& schema) {
  if (Source.empty()) return resk::Fail("source is required");
  if (Format != "csv" && Format != "json" && Format != "ndjson") {
    return resk::Fail("format must be csv, json or ndjson, got " + quote(Format));
  }
  // The default goes in before the range check, so 0 becomes 300 and only negative values are
  // refused.
  if (IntervalSeconds == 0) IntervalSeconds = 300;
  if (IntervalSeconds < 1) return resk::Fail("intervalSeconds must be positive");
  if (Mode.empty()) Mode = "replace";
  if (Mode != "replace" && Mode != "upsert") {
    return resk::Fail("mode must be replace or upsert, got " + quote(Mode));
  }
  if (IDColumn.empty()) IDColumn = "id";
  if (SetSeparator.empty()) SetSeparator = "|";
  if (MaxBytes == 0) MaxBytes = 1073741824;
  // Runs after the default for IDColumn, so a schema with an attribute called "id" is refused even
  // when the feed names no idColumn.
  if (schema.attr(IDColumn) != nullptr) {
    return resk::Fail("idColumn " + quote(IDColumn) + " is also an attribute");
  }
  return {};
}

// Overrides whatever the file set, one variable at a time. It stops at the first value that does
// not parse, with the earlier overrides already applied; LoadConfig then drops the whole Config.
resk::Status Config::applyEnv(const std::function<std::string(std::string_view)>& getenv) {
  if (auto v = getenv("ORINTHD_ADDR"); !v.empty()) Addr = v;
  if (auto v = getenv("ORINTHD_ADMIN_KEY"); !v.empty()) AdminKey = v;
  if (auto v = getenv("ORINTHD_DATA_DIR"); !v.empty()) DataDir = v;
  if (auto v = getenv("ORINTHD_ALLOWED_ORIGINS"); !v.empty()) {
    // The variable replaces the list from the file and does not add to it. Pieces are trimmed and
    // empty ones skipped: "a, ,b" gives a and b, and a lone "," gives an empty list.
    AllowedOrigins.clear();
    std::string_view rest = v;
    for (;;) {
      const std::size_t comma = rest.find(',');
      std::string_view piece = trimSpace(rest.substr(0, comma));
      if (!piece.empty()) AllowedOrigins.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (auto st = fromEnv(getenv, "ORINTHD_TRUST_PROXY", parseBool, TrustProxy); !st) return st;
  if (auto st = fromEnv(getenv, "ORINTHD_RATE_PER_SECOND", parseFloat64, RateLimitPerSecond); !st) return st;
  if (auto st = fromEnv(getenv, "ORINTHD_RATE_BURST", parseInt64, RateLimitBurst); !st) return st;
  if (auto st = fromEnv(getenv, "ORINTHD_FAST_SEARCH", parseBool, FastSearch); !st) return st;
  if (auto st = fromEnv(getenv, "ORINTHD_PLAYGROUND", parseBool, Playground); !st) return st;
  if (auto st = fromEnv(getenv, "ORINTHD_MAX_CONNECTIONS", parseInt64, MaxConnections); !st) return st;
  // Either journal variable turns the journal on.
  if (auto v = getenv("ORINTHD_JOURNAL_SYNC"); !v.empty()) {
    // Creates the journal only if the file did not, so a backend set there survives when only the
    // sync variable is given. If neither source names a backend, defaults() supplies it.
    if (!Journal) Journal.emplace();
    Journal->Sync = v;
  }
  if (auto v = getenv("ORINTHD_JOURNAL_BACKEND"); !v.empty()) {
    if (!Journal) Journal.emplace();
    Journal->Backend = v;
  }
  return {};
}

std::int64_t defaultMaxConnections() {
  // Every connection is a descriptor; keep some for snapshot files, feeds
  // and the listener.
  constexpr std::int64_t kReserved = 64;
  // Zero-initialised, so if getrlimit fails the limit reads as 0, neither branch is taken and the
  // assumed 1024 descriptors stand.
  rlimit rl{};
  std::int64_t fds = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    fds = static_cast<std::int64_t>(rl.rlim_cur);
  } else if (rl.rlim_cur == RLIM_INFINITY) {
    fds = 1 << 20;
  }
  // A limit of 1024 gives 960 connections and an unlimited one gives 1048512. The floor of 16
  // applies to small limits: 70 descriptors would leave 6, so 16 is returned.
  return std::max<std::int64_t>(16, fds - kReserved);
}

// Treats 0 or an empty string as not set, so an explicit 0 from the file or the environment also
// turns into the default. MaxExplainWork and MaxConcurrentExplains are not touched here and keep a
// zero.
void Config::defaults() {
  if (Addr.empty()) Addr = ":8080";
  if (RateLimitPerSecond == 0) RateLimitPerSecond = 20;
  if (RateLimitBurst == 0) RateLimitBurst = 40;
  if (MaxExplainBodyBytes == 0) MaxExplainBodyBytes = 65536;
  if (MaxAdminBodyBytes == 0) MaxAdminBodyBytes = 536870912;
  if (MaxConstraints == 0) MaxConstraints = 24;
  if (MaxExplainSize == 0) MaxExplainSize = 6;
  if (DefaultMinItemsSize == 0) DefaultMinItemsSize = 4;
  if (SnapshotSeconds == 0) SnapshotSeconds = 60;
  if (ReadTimeoutSeconds == 0) ReadTimeoutSeconds = 120;
  if (WriteTimeoutSeconds == 0) WriteTimeoutSeconds = 60;
  // The one default that depends on the process: it is worked out from the descriptor limit in
  // force at the time of this call.
  if (MaxConnections == 0) MaxConnections = defaultMaxConnections();
  if (Journal) {
    if (Journal->Sync.empty()) Journal->Sync = "always";
    if (Journal->Backend.empty()) Journal->Backend = "sqlite";
  }
}

// Expects defaults() to have run: without it, an unset MaxConstraints of 0 or an empty journal
// backend would be refused. It returns the first broken rule it meets.
resk::Status Config::Validate() {
  if (AdminKey.size() < kMinAdminKeyBytes) {
    return resk::Fail("adminKey (ORINTHD_ADMIN_KEY) must be set and at least 16 characters long");
  }
  if (MaxConstraints < 1 || MaxConstraints > kMaxConstraintsLimit) {
    return resk::Fail("maxConstraints must be between 1 and " + std::to_string(kMaxConstraintsLimit));
  }
  if (MaxExplainWork < 0) return resk::Fail("maxExplainWork must not be negative");
  if (MaxConnections < 0) return resk::Fail("maxConnections must not be negative");
  // The snapshot pass needs a positive interval; 0 has become the default.
  if (SnapshotSeconds < 0) return resk::Fail("snapshotSeconds must not be negative");
  if (Journal) {
    if (Journal->Backend != "sqlite") {
      return resk::Fail("journal.backend must be sqlite, got " + quote(Journal->Backend));
    }
    if (Journal->Sync != "always" && Journal->Sync != "everysec") {
      return resk::Fail("journal.sync must be always or everysec, got " + quote(Journal->Sync));
    }
    if (DataDir.empty()) return resk::Fail("journal requires dataDir (ORINTHD_DATA_DIR)");
  }
  for (const std::string& o : AllowedOrigins) {
    // The scheme is compared in lower case and must be present, so a bare host name or "*" is
    // refused.
    if ((!o.starts_with("http://") && !o.starts_with("https://")) || o.ends_with('/')) {
      return resk::Fail("allowedOrigins: " + quote(o) +
                        " must look like https://host[:port] (no path, no trailing slash)");
    }
  }
  // The reference is not const because validating a feed writes its defaults back into the
  // catalog. The schema is checked for presence first, since both its own validation and the
  // feed's dereference it.
  for (auto& [name, c] : Catalogs) {
    if (!validCatalogName(name)) {
      return resk::Fail("catalog name " + quote(name) + " must match " +
                        std::string(kCatalogNamePattern));
    }
    if (!c.Schema) return resk::Fail("catalog " + quote(name) + ": schema is required");
    if (auto st = c.Schema->Validate(); !st) {
      return std::unexpected(st.error().Wrap("catalog " + quote(name)));
    }
    if (!c.ReadKey.empty()) {
      if (auto st = validateReadKey(c.ReadKey); !st) {
        return std::unexpected(st.error().Wrap("catalog " + quote(name)));
      }
    }
    if (c.Feed) {
      if (auto st = c.Feed->Validate(*c.Schema); !st) {
        return std::unexpected(st.error().Wrap("catalog " + quote(name) + " feed"));
      }
    }
  }
  return {};
}

// An empty path skips the file, so the configuration then comes from the environment and the
// defaults alone. Errors from the file's contents carry "config" and the path, while readFile's
// own errors already name the path and are passed on unchanged.
resk::Result<Config> LoadConfig(const std::string& path,
                                const std::function<std::string(std::string_view)>& getenv) {
  Config cfg;
  if (!path.empty()) {
    auto text = readFile(path);
    if (!text) return std::unexpected(text.error());
    auto fail = [&](std::string msg) {
      return resk::Fail("config " + path + ": " + msg);
    };
    // Only the first JSON value is read; what follows it is not examined.
    auto ext = firstValue(std::string_view(text->data(), text->size()));
    if (!ext) return fail(ext.error().Msg());
    // The elements refer to memory owned by the parser, so it has to outlive decodeConfig. The
    // false argument below tells simdjson not to copy the input to add padding.
    simdjson::dom::parser parser;
    element root;
    // The slice lies inside the padded buffer, so it is followed by padding.
    if (auto err = parser.parse(text->data() + ext->begin, ext->end - ext->begin, false).get(root)) {
      return fail(parseErrorText(err));
    }
    if (auto st = decodeConfig(root, cfg); !st) return fail(st.error().Msg());
  }
  if (auto st = cfg.applyEnv(getenv); !st) return std::unexpected(st.error());
  // Runs after the environment so that a default never hides an override, and before Validate so
  // that the checks see the final values.
  cfg.defaults();
  if (auto st = cfg.Validate(); !st) return std::unexpected(st.error());
  return cfg;
}

}  // namespace orinthd
