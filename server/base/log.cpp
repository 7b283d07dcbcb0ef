/*
 * Formats each log record as one JSON line in a local string, then hands it to the sink under the
 * logger's mutex. The default sink writes to standard error. The time helpers below build the
 * timestamp text, and Log uses the local one.
 */
#include "server/base/log.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "server/base/format.hpp"
#include "server/base/json_writer.hpp"

namespace orinthd {

Logger::Logger()
    : sink_([](std::string_view line) {
        // One write per line keeps lines whole even across processes.
        std::size_t off = 0;
        // write may take only part of the line, so the loop goes on from off. A result of zero or
        // less drops the rest, which keeps a failing descriptor from looping forever.
        while (off < line.size()) {
          ssize_t n = ::write(2, line.data() + off, line.size() - off);
          if (n <= 0) break;
          off += static_cast<std::size_t>(n);
        }
      }) {}

Logger::Logger(Sink sink) : sink_(std::move(sink)) {}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<LogField> fields) {
  std::string line;
  line.reserve(128);
  line += "{\"time\":";
  appendJSONString(line, nowRFC3339Nano());
  line += ",\"level\":";
  line += level == Level::Info ? "\"INFO\"" : level == Level::Warn ? "\"WARN\"" : "\"ERROR\"";
  line += ",\"msg\":";
  appendJSONString(line, msg);
  // Keys are not compared with each other or with time, level and msg; callers keep them distinct.
  for (const auto& f : fields) {
    line += ',';
    appendJSONString(line, f.key);
    line += ':';
    if (auto* s = std::get_if<std::string>(&f.value)) {
      appendJSONString(line, *s);
    } else if (auto* i = std::get_if<std::int64_t>(&f.value)) {
      line += std::to_string(*i);
    } else if (auto* d = std::get_if<double>(&f.value)) {
      appendJSONFloat(line, *d);
    } else {
      // bool is the one alternative left. A type added to the variant needs its own branch above,
      // or std::get throws here.
      line += std::get<bool>(f.value) ? "true" : "false";
    }
  }
  line += "}\n";
  // Taken only once the line is complete, so threads format in parallel. The sink runs with the
  // lock held and must not log through the same logger.
  std::lock_guard lock(mu_);
  sink_(line);
}

std::string nowRFC3339Nano() {
  const auto now = std::chrono::system_clock::now();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Before 1970 the remainder is negative: -1 ns gives second 0 and frac -1, which becomes second
  // -1 and frac 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  // 120000000 prints as .120000000 and is trimmed to .12. As frac is not zero, the trimming stops
  // at a digit before it reaches the point.
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09ld", frac);
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    // Split the magnitude so that the minutes carry no sign: -12600 gives 3 and 30, written
    // -03:30.
    const long a = off < 0 ? -off : off;
    char z[32];
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    out += z;
  }
  return out;
}

std::string formatRFC3339UTC(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

}  // namespace orinthd
