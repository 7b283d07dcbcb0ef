#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "resk/error.hpp"

namespace orinthd {

// One field of a log line. Errors are written as their text.
struct LogField {
  LogField(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  LogField(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  LogField(std::string_view k, const std::string& v) : key(k), value(v) {}
  LogField(std::string_view k, const resk::Error& e) : key(k), value(e.Msg()) {}
  LogField(std::string_view k, std::int64_t v) : key(k), value(v) {}
  LogField(std::string_view k, int v) : key(k), value(static_cast<std::int64_t>(v)) {}
  LogField(std::string_view k, std::uint64_t v) : key(k), value(static_cast<std::int64_t>(v)) {}
  LogField(std::string_view k, double v) : key(k), value(v) {}
  LogField(std::string_view k, bool v) : key(k), value(v) {}

  std::string_view key;
  std::variant<std::string, std::int64_t, double, bool> value;
};

enum class Level { Info, Warn, Error };

// Logger writes one JSON object per line: time (local RFC 3339 with up to
// nanoseconds, trailing zeros dropped), level, msg, then the fields in the
// order given. Lines are written whole, one at a time.
class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  // Writes to standard error.
  Logger();
  explicit Logger(Sink sink);

  void Info(std::string_view msg, std::initializer_list<LogField> fields = {}) {
    Log(Level::Info, msg, fields);
  }
  void Warn(std::string_view msg, std::initializer_list<LogField> fields = {}) {
    Log(Level::Warn, msg, fields);
  }
  void Error(std::string_view msg, std::initializer_list<LogField> fields = {}) {
    Log(Level::Error, msg, fields);
  }
  void Log(Level level, std::string_view msg, std::initializer_list<LogField> fields);

 private:
  std::mutex mu_;  // serializes whole lines
  Sink sink_;
};

// The current local time in RFC 3339 with nanoseconds, trailing zeros
// dropped (2026-12-15T09:22:51.123456789Z).
std::string nowRFC3339Nano();

// A UTC time in RFC 3339 with whole seconds (2026-12-15T09:22:51Z).
std::string formatRFC3339UTC(std::int64_t unixSeconds);

}  // namespace orinthd
