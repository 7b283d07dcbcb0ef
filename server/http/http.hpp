#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/base/text.hpp"

namespace orinthd {

// Header names compare without regard to ASCII letter case: asciiIEqual.

// One HTTP request as handlers see it: the frame has read the header and the
// body (up to the route's cap) and decoded the path. Handlers never touch
// the connection.
struct Request {
  std::string method;
  std::string path;      // percent-decoded, without the query string
  std::string rawQuery;  // after '?', undecoded
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string remoteAddr;  // the peer as "host:port" ("[v6]:port" for IPv6)
  std::vector<std::pair<std::string, std::string>> params;  // path parameters
  int route = -1;  // the service's index of the route that took it; -1 before routing or for none

  // The body. It holds at most `bodyCap` bytes; when the client sent more,
  // `bodyTooLarge` is set and the body is not kept. The string's capacity
  // leaves at least 64 bytes of padding after the data (for simdjson).
  std::string body;
  bool bodyTooLarge = false;
  std::int64_t bodyCap = 0;

  // The value of the first header line with this name; "" when absent.
  [[nodiscard]] std::string_view Header(std::string_view name) const;
  [[nodiscard]] bool HasHeader(std::string_view name) const;
  // The value of a path parameter ("name", "id"); "" when absent.
  [[nodiscard]] std::string_view Param(std::string_view name) const;
  // The percent-decoded value of the first query parameter of that name
  // ("+" reads as a space; a malformed escape leaves the value as sent);
  // nullopt when absent.
  [[nodiscard]] std::optional<std::string> Query(std::string_view name) const;
};

// statusWriter collects one reply and records its status. Handlers set
// headers, then WriteHeader, then Write the body.
struct statusWriter {
  int status = 200;
  bool wroteHeader = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces every value of the header.
  void Set(std::string_view name, std::string_view value);
  // Adds a value (a further header line).
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  [[nodiscard]] std::string_view Get(std::string_view name) const;

  // The first call fixes the status; later calls are ignored.
  void WriteHeader(int code);
  void Write(std::string_view data);
};

// A handler runs on a worker thread, takes a request and writes one reply.
using Handler = std::function<void(statusWriter&, Request&)>;

// Work that must hold a slot of the explain gate, returned by a handler
// that has not replied: the frame waits for a slot (at most 5 s; 503 "busy"
// otherwise, or no reply when the client abandons), runs it on a thread of
// its own pool, gives the slot back when it returns with its reply written,
// then sends the reply. Empty when the handler has replied.
//
// Called with quickOnly false, a step always replies. With quickOnly true
// (the frame holding a slot it got at once, on the connection's own thread)
// it replies only when its answer takes a small piece of work, bounded in
// advance, and returns whether it did; having returned false it has written
// nothing, and the frame runs it again in full.
using gatedStep = std::function<bool(statusWriter&, bool quickOnly)>;

}  // namespace orinthd
