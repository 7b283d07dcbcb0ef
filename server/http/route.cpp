/*
 * Picks a route for a raw request path. The path is decoded whole and compared with its cleaned
 * form, and a difference ends in a redirect. Otherwise the raw path is split, its segments are
 * decoded one by one and compared with the stored patterns in the order they were added. The first
 * that fits both path and method wins.
 */
#include "server/http/route.hpp"

#include <algorithm>
#include <set>

namespace orinthd {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keeps empty segments, so "/health/" gives "health" and "" and differs in count from "/health".
// The path must not be empty, since substr(1) would then throw.
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> segs;
  std::size_t i = 1;  // after the leading '/'
  while (true) {
    const auto j = path.find('/', i);
    if (j == std::string_view::npos) {
      segs.push_back(path.substr(i));
      break;
    }
    segs.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return segs;
}

}  // namespace

bool percentDecode(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside s: in "a%2", i is 1 and i + 2 equals the size, 3.
    if (i + 2 >= s.size()) return false;
    const int hi = hexValue(s[i + 1]);
    const int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    if (i >= p.size()) break;
    auto j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == ".") {
    } else if (seg == "..") {
      // At the root there is nothing to drop, so "/../a" becomes "/a".
      if (!out.empty()) out.pop_back();
    } else {
      out.push_back(seg);
    }
    i = j;
  }
  std::string r;
  for (auto s : out) {
    r += '/';
    r += s;
  }
  if (r.empty()) r = "/";
  // Keep a trailing slash, as long as the result is not the root.
  if (p.back() == '/' && r != "/") r += '/';
  return r;
}

std::string escapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string r;
  for (char ch : p) {
    // Without the unsigned type, a byte such as 0xC3 could be negative and index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (keep) {
      r += ch;
    } else {
      r += '%';
      r += kHex[c >> 4];
      r += kHex[c & 0xF];
    }
  }
  return r;
}

void routeTable::Add(std::string_view method, std::string_view pattern, std::size_t index) {
  entry e{std::string(method), {}, index};
  for (auto s : splitSegments(pattern)) e.segs.emplace_back(s);
  routes_.push_back(std::move(e));
}

routeMatch routeTable::Match(std::string_view method, std::string_view rawPath) const {
  routeMatch m;
  std::string decoded;
  if (rawPath.empty() || rawPath.front() != '/' || !percentDecode(rawPath, decoded)) {
    m.kind = routeMatch::BadRequest;
    return m;
  }
  if (std::string cleaned = cleanPath(decoded); cleaned != decoded) {
    m.kind = routeMatch::Redirect;
    m.location = escapePath(cleaned);
    return m;
  }
  std::vector<std::string> segs;
  // Splitting before decoding keeps an escaped slash inside its segment: "a%2Fb" stays one
  // parameter, "a/b".
  for (auto raw : splitSegments(rawPath)) {
    std::string d;
    // Cannot fail here: the whole path has already decoded, and no valid escape spans a '/'.
    percentDecode(raw, d);
    segs.push_back(std::move(d));
  }
  std::set<std::string> methods;
  for (const auto& r : routes_) {
    if (r.segs.size() != segs.size()) continue;
    std::vector<std::pair<std::string, std::string>> params;
    bool ok = true;
    for (std::size_t i = 0; i < segs.size() && ok; ++i) {
      const std::string& p = r.segs[i];
      if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
        if (segs[i].empty()) ok = false;
        else params.emplace_back(p.substr(1, p.size() - 2), segs[i]);
      } else if (p != segs[i]) {
        ok = false;
      }
    }
    if (!ok) continue;
    // A HEAD request takes whichever fitting GET or HEAD route was added first.
    if (r.method == method || (method == "HEAD" && r.method == "GET")) {
      m.kind = routeMatch::Found;
      m.index = r.index;
      m.params = std::move(params);
      return m;
    }
    // The path fits but the method does not. The set sorts the names and drops duplicates for the
    // Allow list.
    methods.insert(r.method);
    if (r.method == "GET") methods.insert("HEAD");
  }
  if (methods.empty()) {
    m.kind = routeMatch::NotFound;
    return m;
  }
  m.kind = routeMatch::MethodNotAllowed;
  for (const auto& x : methods) {
    if (!m.allow.empty()) m.allow += ", ";
    m.allow += x;
  }
  return m;
}

}  // namespace orinthd
