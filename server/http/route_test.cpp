/*
 * Runs tables of cases through the matcher and the path helpers. Each matching case names the
 * expected kind, and that kind decides what its extra text is compared with. The trace in each
 * loop names the failing case.
 */
#include "server/http/route.hpp"

#include <gtest/gtest.h>

namespace orinthd {
namespace {

// Several methods share one catalog path, so a refused method has more than one name to gather
// into the Allow list.
routeTable testTable() {
  routeTable t;
  t.Add("GET", "/health", 0);
  t.Add("GET", "/v1/catalogs/{name}", 1);
  t.Add("PUT", "/v1/catalogs/{name}", 2);
  t.Add("DELETE", "/v1/catalogs/{name}", 3);
  t.Add("DELETE", "/v1/catalogs/{name}/items/{id}", 4);
  t.Add("POST", "/v1/catalogs/{name}/explain", 5);
  t.Add("OPTIONS", "/v1/catalogs/{name}/explain", 6);
  return t;
}

TEST(RouteTable, Matching) {
  struct Case {
    std::string method, path;
    routeMatch::Kind kind;
    std::size_t index = 0;
    std::string extra;  // Allow, Location or the last parameter
  };
  // "/v1/catalogs/" has as many segments as the catalog pattern, but its last is empty and a
  // parameter refuses that; "/v1/catalogs" is one segment short.
  const Case cases[] = {
      {"GET", "/health", routeMatch::Found, 0, ""},
      {"HEAD", "/health", routeMatch::Found, 0, ""},
      {"DELETE", "/health", routeMatch::MethodNotAllowed, 0, "GET, HEAD"},
      {"POST", "/v1/catalogs/shoes", routeMatch::MethodNotAllowed, 0, "DELETE, GET, HEAD, PUT"},
      {"GET", "/v1/catalogs/", routeMatch::NotFound, 0, ""},
      {"GET", "/v1/catalogs", routeMatch::NotFound, 0, ""},
      {"GET", "/nope", routeMatch::NotFound, 0, ""},
      {"GET", "/v1/catalogs/shoes", routeMatch::Found, 1, "shoes"},
      {"DELETE", "/v1/catalogs/shoes/items/a%2Fb", routeMatch::Found, 4, "a/b"},
      {"DELETE", "/v1/catalogs/shoes/items/x%20y", routeMatch::Found, 4, "x y"},
      {"GET", "/v1//catalogs/shoes", routeMatch::Redirect, 0, "/v1/catalogs/shoes"},
      {"GET", "/v1/./catalogs/../catalogs/shoes", routeMatch::Redirect, 0, "/v1/catalogs/shoes"},
      {"GET", "/health/", routeMatch::NotFound, 0, ""},
      {"GET", "/bad%zz", routeMatch::BadRequest, 0, ""},
      {"OPTIONS", "/v1/catalogs/x/explain", routeMatch::Found, 6, "x"},
      {"GET", "/v1/catalogs/x/explain", routeMatch::MethodNotAllowed, 0, "OPTIONS, POST"},
  };
  const routeTable t = testTable();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const routeMatch m = t.Match(c.method, c.path);
    // Stops the test on a wrong kind, so params.back() below is not reached for a path that failed
    // to match.
    ASSERT_EQ(m.kind, c.kind);
    if (c.kind == routeMatch::Found) {
      EXPECT_EQ(m.index, c.index);
      if (!c.extra.empty()) {
        EXPECT_EQ(m.params.back().second, c.extra);
      }
    }
    if (c.kind == routeMatch::MethodNotAllowed) {
      EXPECT_EQ(m.allow, c.extra);
    }
    if (c.kind == routeMatch::Redirect) {
      EXPECT_EQ(m.location, c.extra);
    }
  }
}

TEST(RouteTable, CleanPath) {
  struct Case {
    std::string in, want;
  };
  // In "/a/../.." the second ".." finds nothing left to drop, and "//" stays a single slash
  // because the root gets no trailing one.
  const Case cases[] = {
      {"/", "/"},       {"//", "/"},          {"/a//b", "/a/b"},   {"/a/./b/", "/a/b/"},
      {"/a/../..", "/"}, {"/a/b/..", "/a"},   {"/a/", "/a/"},      {"/../a", "/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
  // In UTF-8 "ü" is two bytes, and each gets its own escape.
  EXPECT_EQ(escapePath("/a b/ü"), "/a%20b/%C3%BC");
}

}  // namespace
}  // namespace orinthd
