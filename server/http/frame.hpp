#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "resk/error.hpp"
#include "server/base/metrics.hpp"
#include "server/http/gate.hpp"
#include "server/http/http.hpp"

namespace orinthd {

// How the frame treats a request's body, decided from its header alone.
struct bodyPolicy {
  std::int64_t cap = 1 << 20;  // the most the frame reads
  bool skip = false;           // refused unread (a guarded route without the admin key)
  bool gated = false;          // the route's handler may return a gated step
  bool budgeted = true;        // charged to the shared body budget (no admin key)
};

// What the frame asks of the service. admit and logRequest run on the
// connection's I/O thread, serve on a handler thread, or on the I/O thread
// for a gated route's request with a small body (its checks and decoding
// take microseconds).
struct frameService {
  // The body policy of a request whose header has been read. It may route
  // the request (Request::route and params), which serve then takes as is.
  std::function<bodyPolicy(Request& req, std::string_view rawPath)> admit;
  // Routes and handles the request. A handler whose remaining work must
  // hold a slot of the explain gate returns that work instead of replying.
  std::function<gatedStep(statusWriter& w, Request& req, std::string_view rawPath)> serve;
  // The request log line.
  std::function<void(const Request& req, int status, std::int64_t micros)> logRequest;
};

// What the frame counts, for the service's metrics. The frame only adds;
// anyone may read.
struct frameStats {
  std::atomic<std::int64_t> connections{0};  // open now
  counter gateWaits;      // requests that found every gate slot taken and waited
  counter gateBusy;       // of those, answered 503 "busy" after the wait
  counter gateAbandoned;  // of those, abandoned by their client while waiting
  histogram gateWait;     // how long those waited
};

struct frameOptions {
  std::string addr;                   // "host:port"; empty host: every interface
  std::int64_t readTimeoutSeconds = 0;   // whole request, from its first byte; 0: none
  std::int64_t writeTimeoutSeconds = 0;  // the reply; 0: none
  std::int64_t maxConnections = 0;    // open connections; more are closed at once
  unsigned ioThreads = 1;             // reading, parsing and writing, each with its share of the connections
  unsigned handlerThreads = 2;        // gated routes' handlers and their steps when a slot is free
  unsigned controlThreads = 1;        // every other route
  unsigned gatedThreads = 2;          // gated steps that waited for a slot (the gate's capacity)
  // Body bytes held at once by budgeted requests; one that finds it spent
  // is answered 503 "busy" and its connection closed.
  std::int64_t bodyBudget = 16 << 20;
};

// The HTTP/1.1 server: a listener, one coroutine per connection with a
// deadline before every read and write, header and body limits, the
// explain gate's wait, and graceful shutdown. Handlers never see a socket.
class httpServer {
 public:
  // stats must outlive the server.
  httpServer(frameService svc, explainGate& gate, frameStats& stats, frameOptions opt);
  ~httpServer();
  httpServer(const httpServer&) = delete;
  httpServer& operator=(const httpServer&) = delete;

  // Opens the listener; returns the bound address ("127.0.0.1:8080",
  // "[::]:8080").
  resk::Result<std::string> Listen();
  // Starts accepting and serving on the frame's own threads.
  void Start();
  // Blocks until stop is requested (success) or accepting fails for good.
  resk::Status Wait(std::stop_token stop);
  // Stops accepting, closes idle connections and lets requests in progress
  // finish within drain. Fails when some are still running at the deadline;
  // the frame's threads are then left running, and the service must stay
  // alive until the process ends.
  resk::Status Shutdown(std::chrono::steady_clock::duration drain);

  struct frame;  // the listener's and connections' shared state

 private:
  std::unique_ptr<frame> f_;
};

}  // namespace orinthd
