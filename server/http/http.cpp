/*
 * Looks up values in a parsed request and collects a reply in memory. Lookups scan in stored order
 * and return the first match, as views into the object except for Query, which returns a decoded
 * copy. Header names ignore ASCII case, while path and query parameter names must match exactly.
 */
#include "server/http/http.hpp"

#include <algorithm>

#include "server/http/route.hpp"

namespace orinthd {

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (asciiIEqual(k, name)) return v;
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (asciiIEqual(k, name)) return true;
  }
  return false;
}

std::string_view Request::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

// For "a=1&b=x+y" and the name "b", the first pass skips "a" and leaves "b=x+y", which yields "x
// y".
std::optional<std::string> Request::Query(std::string_view name) const {
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    std::string key;
    // Without '=', eq is npos and the whole pair becomes the key, so "flag" is present with an
    // empty value.
    std::string plus(pair.substr(0, eq));
    // Runs before decoding, so that a plus sign sent as "%2B" is not turned into a space.
    std::replace(plus.begin(), plus.end(), '+', ' ');
    if (!percentDecode(plus, key) || key != name) continue;
    std::string value;
    plus = eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    std::replace(plus.begin(), plus.end(), '+', ' ');
    if (!percentDecode(plus, value)) return plus;  // kept as sent: no valid value reads from it
    return value;
  }
  return std::nullopt;
}

void statusWriter::Set(std::string_view name, std::string_view value) {
  Del(name);
  headers.emplace_back(std::string(name), std::string(value));
}

void statusWriter::Add(std::string_view name, std::string_view value) {
  headers.emplace_back(std::string(name), std::string(value));
}

void statusWriter::Del(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return asciiIEqual(h.first, name); });
}

std::string_view statusWriter::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (asciiIEqual(k, name)) return v;
  }
  return {};
}

void statusWriter::WriteHeader(int code) {
  if (wroteHeader) return;
  wroteHeader = true;
  status = code;
}

void statusWriter::Write(std::string_view data) {
  // A body written without an explicit status fixes it at 200, and a later WriteHeader has no
  // effect.
  if (!wroteHeader) WriteHeader(200);
  body.append(data);
}

}  // namespace orinthd
