#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orinthd {

struct routeMatch {
  enum Kind { Found, NotFound, MethodNotAllowed, Redirect, BadRequest } kind = NotFound;
  std::size_t index = 0;                                    // Found: the route's index
  std::vector<std::pair<std::string, std::string>> params;  // Found: decoded parameters
  std::string allow;                                        // MethodNotAllowed: "GET, HEAD"
  std::string location;                                     // Redirect: the cleaned path
};

// routeTable matches "METHOD /literal/{param}" patterns against request
// paths: a parameter is exactly one non-empty, percent-decoded segment; a
// GET route answers HEAD too; a path that is not in canonical form (doubled
// slashes, dot segments) is redirected to its cleaned form.
class routeTable {
 public:
  void Add(std::string_view method, std::string_view pattern, std::size_t index);
  [[nodiscard]] routeMatch Match(std::string_view method, std::string_view rawPath) const;

 private:
  struct entry {
    std::string method;
    std::vector<std::string> segs;  // "{name}" for a parameter
    std::size_t index;
  };
  std::vector<entry> routes_;
};

// Percent-decodes s; false on a malformed escape.
bool percentDecode(std::string_view s, std::string& out);
// The canonical form of an absolute path: no empty, "." or ".." segments;
// a trailing slash is kept.
std::string cleanPath(std::string_view p);
// The longest redirect target (path and query) the router sends; a longer
// one is refused with 414. A client must be able to send it back within
// the 32 KiB request header limit alongside its other fields.
inline constexpr std::size_t kMaxLocation = 16384;
// Escapes a decoded path for a Location header.
std::string escapePath(std::string_view p);

}  // namespace orinthd
