// The HTTP frame: listener, one coroutine per connection, time-outs, body
// caps, the explain gate's wait, and graceful shutdown. The only unit that
// includes Boost.Asio and Boost.Beast.
#include "server/http/frame.hpp"

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "server/base/scope.hpp"
#include "server/base/text.hpp"
#include "server/http/body.hpp"
#include "server/http/reply.hpp"
#include "server/http/route.hpp"

namespace orinthd {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kHeaderLimit = 32768;
// The read buffer holds at most a header plus this much; a chunk-size line
// or trailer section longer than chunkedDecoder::kLineLimit is refused, so
// a connection's memory stays bounded whatever it sends.
constexpr std::size_t kBufferLimit = kHeaderLimit + 16384;
static_assert(chunkedDecoder::kLineLimit + 8192 <= kBufferLimit);
// What one read of a body asks for: small for strangers, whose bodies are
// small, larger for admin uploads.
constexpr std::size_t kBodyRead = 8192;
constexpr std::size_t kTrustedBodyRead = 32768;
// After a reply sent before the body was read, what the frame still reads
// before it closes: at most this long and this much, whatever arrives.
constexpr auto kDrainTime = 500ms;
constexpr std::size_t kDrainBytes = 1 << 20;
// Beast refuses a header line longer than this when writing a reply.
constexpr std::size_t kReplyFieldLimit = 65533;
constexpr auto kHeaderTimeout = 10s;
constexpr auto kIdleTimeout = 120s;
constexpr auto kGateWait = 5s;
// The largest request body that a gated route reads and checks on the
// connection's own thread (decoding it takes microseconds).
constexpr std::size_t kInPlaceBody = 8192;

struct conn {
  explicit conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  std::string remote;   // the peer as "host:port"
  bool idle = true;     // touched only on the connection's I/O thread
  bool served = false;  // a request has been answered on it
};

using requestParser = http::request_parser<http::string_body>;

}  // namespace

// State shared by the listener and every connection.
struct httpServer::frame {
  frame(frameService s, explainGate& g, frameStats& st, frameOptions o)
      : svc(std::move(s)),
        gate(g),
        stats(st),
        opt(std::move(o)),
        shards(std::max(1u, opt.ioThreads)),
        handlers(std::max(1u, opt.handlerThreads)),
        control(std::max(1u, opt.controlThreads)),
        gated(std::max(1u, opt.gatedThreads)),
        bodies(opt.bodyBudget) {}

  const frameService svc;
  explainGate& gate;
  frameStats& stats;  // stats.connections: open connections
  const frameOptions opt;
  // One single-threaded I/O context per I/O thread, each serving its share
  // of the connections: a connection never changes threads between reads,
  // and no context's queue or reactor is contended. The listener is on the
  // first.
  struct shard {
    net::io_context ioc{1};
    net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ioc);
  };
  std::vector<shard> shards;
  std::size_t nextShard = 0;  // touched only by the accept loop
  net::thread_pool handlers;  // gated routes' handlers, and their steps when a slot is free
  net::thread_pool control;   // every other route: health and admin always have a thread
  net::thread_pool gated;     // gated steps that had to wait for a slot, at a lower priority
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> io;
  std::atomic<bool> shuttingDown{false};
  bodyBudget bodies;  // bodies of budgeted requests held now

  std::mutex mu;  // guards conns, serveErr, serveFailed
  std::map<std::uint64_t, std::weak_ptr<conn>> conns;
  std::uint64_t nextID = 0;
  std::string serveErr;
  bool serveFailed = false;
  std::condition_variable_any cv;
};

namespace {

using frame = httpServer::frame;

std::string endpointString(const tcp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// Resolves "host:port" (empty host: every interface, both IP versions).
resk::Result<tcp::endpoint> resolveListen(const std::string& addr) {
  const auto fail = [&](std::string_view why) {
    return resk::Fail("listen tcp " + addr + ": " + std::string(why));
  };
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned p = 0;
  if (port.empty() || port.size() > 5 ||
      std::from_chars(port.data(), port.data() + port.size(), p).ptr != port.data() + port.size() ||
      p > 65535) {
    return fail("unknown port");
  }
  if (host.empty()) return tcp::endpoint(net::ip::address_v6::any(), static_cast<unsigned short>(p));
  beast::error_code ec;
  auto ip = net::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(ip, static_cast<unsigned short>(p));
  net::io_context io;
  tcp::resolver r(io);
  auto results = r.resolve(host, port, ec);
  if (ec || results.empty()) return fail("lookup " + host + ": " + (ec ? ec.message() : "no such host"));
  return results.begin()->endpoint();
}

// The current time as an HTTP date ("Tue, 15 Dec 2026 19:26:05 GMT"),
// formatted once a second per thread.
std::string_view httpDate() {
  thread_local std::time_t cachedAt = -1;
  thread_local char text[32];
  thread_local std::size_t len = 0;
  const std::time_t t = std::time(nullptr);
  if (t != cachedAt) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    len = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedAt = t;
  }
  return std::string_view(text, len);
}

// Lowers the calling thread's scheduling priority, once per thread: gated
// steps are long analyses, and the I/O and handler threads must win the
// processor whenever they have work, so that a health check or an admin
// write is answered at once however many analyses run.
void yieldToRequests() {
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
}

enum class gateResult { Granted, Busy, Abandoned };

// Waits at most kGateWait for an explain-gate slot, watching the socket so a
// client that goes away stops the wait.
net::awaitable<gateResult> acquireGate(frame& f, std::shared_ptr<conn> c) {
  auto ex = co_await net::this_coro::executor;
  auto timer = std::make_shared<net::steady_timer>(ex);
  timer->expires_after(kGateWait);
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  const auto ticket = f.gate.wait([timer, ex] {
    net::post(ex, [timer] { timer->cancel(); });
  });

  auto& sock = c->stream.socket();
  sock.async_wait(tcp::socket::wait_read, [c, timer, abandoned](beast::error_code ec) {
    if (ec) return;
    char b;
    beast::error_code pe;
    const auto n = c->stream.socket().receive(net::buffer(&b, 1), tcp::socket::message_peek, pe);
    if (n == 0 || pe) {
      abandoned->store(true);
      timer->cancel();
    }
  });

  beast::error_code ec;
  co_await timer->async_wait(net::redirect_error(net::use_awaitable, ec));
  beast::error_code ignored;
  sock.cancel(ignored);  // stop the watch

  if (!f.gate.cancel(ticket)) {
    // A slot was handed to us, perhaps at the last moment.
    if (abandoned->load()) {
      f.gate.release();
      co_return gateResult::Abandoned;
    }
    co_return gateResult::Granted;
  }
  co_return abandoned->load() ? gateResult::Abandoned : gateResult::Busy;
}

// Runs fn on pool and resumes on the connection's I/O thread.
template <class Fn>
net::awaitable<void> onPool(net::thread_pool& pool, Fn fn) {
  co_await net::co_spawn(
      pool,
      [&fn]() -> net::awaitable<void> {
        fn();
        co_return;
      },
      net::use_awaitable);
}

// Runs fn, turning an escaped exception into a 500 reply.
template <class Fn>
void guarded(statusWriter& w, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    w = statusWriter{};
    fail(w, 500, "internal", e.what());
  }
}

// After a reply sent before the request body was read: stop sending and
// read what the client still sends, so the kernel does not reset the
// connection before the client has read the reply. The drain ends at a
// fixed deadline or byte count however fast the client sends: a stream
// that is always ready would otherwise keep it going.
net::awaitable<void> lingerClose(conn& c) {
  beast::error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
  std::size_t drained = 0;
  char sink[4096];
  while (drained < kDrainBytes && std::chrono::steady_clock::now() < deadline) {
    c.stream.expires_at(deadline);
    drained += co_await c.stream.async_read_some(net::buffer(sink), net::redirect_error(net::use_awaitable, ec));
    if (ec) break;
  }
  c.stream.socket().close(ec);
}

// The frame's own plain-text reply; the connection closes after it.
void plainRefusal(statusWriter& w, int status, std::string_view text) {
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("Connection", "close");
  w.WriteHeader(status);
  w.Write(text);
}

enum class readResult { Ok, Closed, TooLarge, Bad };

std::string_view bufferText(const beast::flat_buffer& buf) {
  return {static_cast<const char*>(buf.data().data()), buf.size()};
}

// Reads one request header into the parser. A fresh connection must send it
// within the header time-out of opening; a kept-alive one may idle first,
// and then has the header time-out from its first byte. The block is
// gathered whole and its lines checked before the parser sees it: a bare CR
// or LF, or a line folded onto the one before, is refused, so that every
// reader of the request sees the same fields. On a refusal the buffer keeps
// what arrived (its request line names the request in the log).
net::awaitable<readResult> readHeader(conn& c, beast::flat_buffer& buf, requestParser& parser,
                                      std::chrono::steady_clock::time_point& firstByte) {
  auto& stream = c.stream;
  beast::error_code ec;
  if (buf.size() == 0) {
    stream.expires_after(c.served ? kIdleTimeout : kHeaderTimeout);
    const auto n = co_await stream.async_read_some(buf.prepare(8192),
                                                   net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return readResult::Closed;
    buf.commit(n);
    if (c.served) stream.expires_after(kHeaderTimeout);
  } else {
    stream.expires_after(kHeaderTimeout);
  }
  c.idle = false;
  firstByte = std::chrono::steady_clock::now();
  std::size_t scanned = 0;  // bytes known to hold no end of header
  std::size_t checked = 0;  // bytes whose lines have been checked
  std::size_t end;
  for (;;) {
    const std::string_view data = bufferText(buf);
    end = data.find("\r\n\r\n", scanned);
    if (end != std::string_view::npos) break;
    scanned = data.size() < 3 ? 0 : data.size() - 3;
    if (data.size() > kHeaderLimit) co_return readResult::TooLarge;
    // A fault in the lines so far is answered at once, not at the time-out.
    // Each byte is checked once, with the line ending it may belong to (a
    // final CR waits for its LF).
    std::size_t from = checked < 2 ? 0 : checked - 2;
    if (from > 0 && data[from] == '\n') --from;
    checked = data.size() - (data.ends_with('\r') ? 1 : 0);
    if (!headerLinesSound(data.substr(from, checked - from))) co_return readResult::Bad;
    const auto n = co_await stream.async_read_some(buf.prepare(std::min<std::size_t>(8192, kBufferLimit - buf.size())),
                                                   net::redirect_error(net::use_awaitable, ec));
    if (ec == net::error::eof) co_return readResult::Bad;  // a partial header, then the end
    if (ec) co_return readResult::Closed;
    buf.commit(n);
  }
  const std::size_t len = end + 4;
  if (len > kHeaderLimit) co_return readResult::TooLarge;
  if (!headerLinesSound(bufferText(buf).substr(0, end + 2))) co_return readResult::Bad;
  const std::size_t used = parser.put(net::buffer(buf.data().data(), len), ec);
  if (ec == http::error::header_limit) co_return readResult::TooLarge;
  if (ec || used != len || !parser.is_header_done()) co_return readResult::Bad;
  buf.consume(len);
  co_return readResult::Ok;
}

// 0 when the request's framing is sound, else the status that refuses it:
// a Transfer-Encoding whose final coding is not chunked leaves the body's
// end unknown (400), and a coding besides chunked cannot be decoded (501).
int framingFault(const http::request<http::string_body>& h) {
  bool any = false;
  bool chunkedLast = false;
  bool other = false;
  bool chunkedTwice = false;
  for (const auto& field : h) {
    if (field.name() != http::field::transfer_encoding) continue;
    any = true;
    std::string_view v = field.value();
    while (!v.empty()) {
      const auto comma = v.find(',');
      std::string_view token = v.substr(0, comma);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      token = trimASCIISpace(token.substr(0, token.find(';')));
      if (token.empty()) continue;
      if (beast::iequals(token, "chunked")) {
        if (chunkedLast) chunkedTwice = true;
        chunkedLast = true;
      } else {
        if (chunkedLast) chunkedTwice = true;  // chunked before another coding
        chunkedLast = false;
        other = true;
      }
    }
  }
  if (!any) return 0;
  if (!chunkedLast || chunkedTwice) return 400;
  return other ? 501 : 0;
}

// Sets the request's path and query from its target; returns the raw
// (undecoded) path.
std::string setTarget(Request& req, std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    const auto slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  std::string rawPath(target.substr(0, target.find('?')));
  if (const auto q = target.find('?'); q != std::string_view::npos) req.rawQuery = target.substr(q + 1);
  if (!percentDecode(rawPath, req.path)) req.path = rawPath;
  return rawPath;
}

// The request as handlers see it, and its raw (undecoded) path.
std::pair<Request, std::string> toRequest(http::request<http::string_body>& h, const std::string& remote) {
  Request req;
  req.method = std::string(h.method_string());
  std::string rawPath = setTarget(req, h.target());
  for (const auto& f : h) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.remoteAddr = remote;
  return {std::move(req), std::move(rawPath)};
}

// A request whose header was refused, for its log line: the method and
// path of its request line as far as they read, and none of its fields.
Request refusedRequest(std::string_view head, const std::string& remote) {
  Request req;
  req.remoteAddr = remote;
  head = head.substr(0, std::min(head.find_first_of("\r\n"), kHeaderLimit));
  const auto sp = head.find(' ');
  if (sp == std::string_view::npos) return req;
  std::string_view method = head.substr(0, sp);
  if (method.empty() || method.size() > 32 ||
      method.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#$%&'*+-.^_`|~") !=
          std::string_view::npos) {
    return req;
  }
  req.method = std::string(method);
  std::string_view target = head.substr(sp + 1);
  target = target.substr(0, target.find(' '));
  setTarget(req, target);
  return req;
}

enum class bodyResult { Ok, Refused, Busy, Bad, Failed };

// Reads the body under the policy's cap into body, as it arrives: nothing is
// set aside for a declared length. Refused: the body was left unread (too
// large, or not wanted); the request is still answered and the connection
// then closed. Busy: the shared budget could not hold it. Bad: the framing
// is broken. Failed: the client went quiet or away; nothing is answered.
net::awaitable<bodyResult> readBody(frame& f, conn& c, beast::flat_buffer& buf, requestParser& parser,
                                    Request& req, const bodyPolicy& policy, bodyBuffer& body,
                                    std::chrono::steady_clock::time_point start) {
  auto& hreq = parser.get();
  const bool chunked = parser.chunked();
  const auto declared = parser.content_length();
  if (!chunked && (!declared || *declared == 0)) co_return bodyResult::Ok;
  if (declared && *declared > body.room()) {
    req.bodyTooLarge = true;
    co_return bodyResult::Refused;
  }
  if (policy.skip) co_return bodyResult::Refused;  // never read a stranger's upload
  auto& stream = c.stream;
  beast::error_code ec;
  if (beast::iequals(hreq[http::field::expect], "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream.expires_after(kHeaderTimeout);
    co_await net::async_write(stream, net::buffer(kContinue.data(), kContinue.size()),
                              net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return bodyResult::Failed;
  }
  const auto deadline = f.opt.readTimeoutSeconds > 0 ? start + std::chrono::seconds(f.opt.readTimeoutSeconds)
                                                     : std::chrono::steady_clock::time_point::max();
  const std::size_t piece = policy.budgeted ? kBodyRead : kTrustedBodyRead;
  chunkedDecoder dechunk;
  std::uint64_t left = declared.value_or(0);
  for (;;) {
    const std::string_view data = bufferText(buf);
    bodyBuffer::putResult put = bodyBuffer::putResult::Ok;
    if (chunked) {
      const auto step = dechunk.feed(data, body);
      buf.consume(step.used);
      switch (step.result) {
        case chunkedDecoder::outcome::More: break;
        case chunkedDecoder::outcome::Done: req.body = body.take(); co_return bodyResult::Ok;
        case chunkedDecoder::outcome::Bad: co_return bodyResult::Bad;
        case chunkedDecoder::outcome::TooLarge: put = bodyBuffer::putResult::TooLarge; break;
        case chunkedDecoder::outcome::NoBudget: put = bodyBuffer::putResult::NoBudget; break;
      }
    } else {
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, data.size()));
      put = body.put(data.substr(0, k));
      if (put == bodyBuffer::putResult::Ok) {
        buf.consume(k);
        left -= k;
        if (left == 0) {
          req.body = body.take();
          co_return bodyResult::Ok;
        }
      }
    }
    if (put == bodyBuffer::putResult::TooLarge) {
      body.clear();  // a chunk size past the cap leaves the chunks before it
      req.bodyTooLarge = true;
      co_return bodyResult::Refused;
    }
    if (put == bodyBuffer::putResult::NoBudget) co_return bodyResult::Busy;
    // The deadline holds even when every read completes at once.
    if (std::chrono::steady_clock::now() >= deadline) co_return bodyResult::Failed;
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      stream.expires_never();
    } else {
      stream.expires_at(deadline);
    }
    const auto n = co_await stream.async_read_some(buf.prepare(std::min(piece, kBufferLimit - buf.size())),
                                                   net::redirect_error(net::use_awaitable, ec));
    if (ec == net::error::eof) co_return bodyResult::Bad;  // the body ended short of its framing
    if (ec) co_return bodyResult::Failed;
    buf.commit(n);
  }
}

// Runs the request's handler and, when it returns a gated step, waits for a
// slot and runs the step. False when the client abandoned the wait: there
// is then no reply to send.
net::awaitable<bool> handle(frame& f, std::shared_ptr<conn> c, statusWriter& w, Request& req,
                            const std::string& rawPath, bool gatedRoute) {
  // A granted slot is held until the gated step has run, on every path.
  bool held = false;
  scopeExit giveBack{[&] {
    if (held) f.gate.release();
  }};
  gatedStep step;
  bool served = false;
  const auto serve = [&] {
    guarded(w, [&] { step = f.svc.serve(w, req, rawPath); });
    if (w.wroteHeader) step = nullptr;
    served = true;
  };
  // Runs the step, whole or only if it is quick, when a slot is free at
  // once; true when it has replied.
  const auto stepNow = [&](bool quickOnly) {
    if (!f.gate.tryAcquire()) return false;
    held = true;
    bool replied = true;  // an escaped exception has written a 500
    guarded(w, [&] { replied = step(w, quickOnly); });
    f.gate.release();
    held = false;
    return replied;
  };
  const auto runStep = [&] {
    yieldToRequests();
    guarded(w, [&] { step(w, false); });
    f.gate.release();
    held = false;
  };
  // A small request to a gated route is checked where it was read, and its
  // step too when that step can answer it with little work: for a small
  // explain, the hand-off to a handler thread and back costs more than the
  // answer. Anything else runs on the handler pool, where a step with a slot
  // free runs at once, without a hop to another thread; every other route
  // runs on the control pool, which analyses never occupy.
  bool done = false;
  if (gatedRoute && req.body.size() <= kInPlaceBody) {
    serve();
    done = !step || stepNow(true);
  }
  if (!done) {
    co_await onPool(gatedRoute ? f.handlers : f.control, [&] {
      if (!served) serve();
      done = !step || stepNow(false);
    });
  }
  if (done) co_return true;
  f.stats.gateWaits.inc();
  const auto waitStart = std::chrono::steady_clock::now();
  const gateResult waited = co_await acquireGate(f, c);
  f.stats.gateWait.observe(std::chrono::steady_clock::now() - waitStart);
  switch (waited) {
    case gateResult::Granted:
      held = true;
      co_await onPool(f.gated, runStep);
      co_return true;
    case gateResult::Busy:
      f.stats.gateBusy.inc();
      w.Set("Retry-After", "1");
      fail(w, 503, "busy", "too many explanations in progress");
      co_return true;
    case gateResult::Abandoned:
      f.stats.gateAbandoned.inc();
      co_return false;
  }
  co_return true;
}

// Whether the reply's header lines can be written; a value past Beast's
// limit would throw in the write and leave the client with nothing.
bool replyFits(const statusWriter& w) {
  for (const auto& [k, v] : w.headers) {
    if (k.size() > kReplyFieldLimit || v.size() > kReplyFieldLimit) return false;
  }
  return true;
}

// Sends the reply; false when the connection must not serve another request.
net::awaitable<bool> writeReply(frame& f, conn& c, statusWriter& w, const Request& req, unsigned version,
                                bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(w.status), version};
  res.set(http::field::date, httpDate());
  for (const auto& [k, v] : w.headers) res.insert(k, v);
  res.keep_alive(keepAlive && !f.shuttingDown.load());
  const bool noBody = w.status == 204 || w.status == 304 || (w.status >= 100 && w.status < 200);
  if (f.opt.writeTimeoutSeconds > 0) {
    c.stream.expires_after(std::chrono::seconds(f.opt.writeTimeoutSeconds));
  } else {
    c.stream.expires_never();
  }
  beast::error_code ec;
  if (req.method == "HEAD") {
    if (!noBody) res.set(http::field::content_length, std::to_string(w.body.size()));
    http::response_serializer<http::string_body> sr{res};
    co_await http::async_write_header(c.stream, sr, net::redirect_error(net::use_awaitable, ec));
  } else {
    if (!noBody) {
      res.body() = std::move(w.body);
      res.prepare_payload();
    }
    co_await http::async_write(c.stream, res, net::redirect_error(net::use_awaitable, ec));
  }
  co_return !ec && res.keep_alive();
}

std::int64_t microsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

// Answers a request the frame refuses itself, logs it, then closes the
// connection after a bounded drain.
net::awaitable<void> refuse(frame& f, conn& c, const Request& req, statusWriter& w, unsigned version,
                            std::chrono::steady_clock::time_point start) {
  f.svc.logRequest(req, w.status, microsSince(start));
  co_await writeReply(f, c, w, req, version, false);
  co_await lingerClose(c);
}

// One connection: read a request, route and guard it, wait for the gate,
// run it, write the reply, log it; again while the connection is kept alive.
net::awaitable<void> serveConn(frame& f, std::shared_ptr<conn> c) {
  beast::flat_buffer buf(kBufferLimit);
  for (;;) {
    c->idle = true;
    if (f.shuttingDown.load()) break;
    requestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // boost::none compares as exceeded in 1.74
    std::chrono::steady_clock::time_point start;
    const readResult header = co_await readHeader(*c, buf, parser, start);
    if (header == readResult::Closed) break;
    if (header != readResult::Ok) {
      statusWriter w;
      if (header == readResult::TooLarge) {
        plainRefusal(w, 431, "431 Request Header Fields Too Large");
      } else {
        plainRefusal(w, 400, "400 Bad Request");
      }
      co_await refuse(f, *c, refusedRequest(bufferText(buf), c->remote), w, 11, start);
      co_return;
    }
    auto& hreq = parser.get();
    auto [req, rawPath] = toRequest(hreq, c->remote);
    if (const int st = framingFault(hreq); st != 0) {
      statusWriter w;
      plainRefusal(w, st, st == 501 ? "501 Not Implemented" : "400 Bad Request");
      co_await refuse(f, *c, req, w, hreq.version(), start);
      co_return;
    }
    const bodyPolicy policy = f.svc.admit(req, rawPath);
    req.bodyCap = std::max<std::int64_t>(0, policy.cap);
    // Holds the body's share of the budget until the reply has gone.
    bodyBuffer body(static_cast<std::uint64_t>(req.bodyCap), policy.budgeted ? &f.bodies : nullptr);
    const auto read = co_await readBody(f, *c, buf, parser, req, policy, body, start);
    if (read == bodyResult::Failed) break;
    if (req.body.capacity() < req.body.size() + bodyBuffer::kPadding) {
      req.body.reserve(req.body.size() + bodyBuffer::kPadding);
    }
    if (read == bodyResult::Bad || read == bodyResult::Busy) {
      body.clear();  // its budget is free before the drain
      statusWriter w;
      if (read == bodyResult::Bad) {
        plainRefusal(w, 400, "400 Bad Request");
      } else {
        w.Set("Retry-After", "1");
        w.Set("Connection", "close");
        fail(w, 503, "busy", "too many request bodies in progress");
      }
      co_await refuse(f, *c, req, w, hreq.version(), start);
      co_return;
    }

    statusWriter w;
    if (!co_await handle(f, c, w, req, rawPath, policy.gated)) {
      f.svc.logRequest(req, w.status, microsSince(start));
      beast::error_code ignored;
      c->stream.socket().close(ignored);
      co_return;
    }
    if (!replyFits(w)) {
      w = statusWriter{};
      fail(w, 500, "internal", "reply header too large");
    }
    f.svc.logRequest(req, w.status, microsSince(start));
    const bool closeAfter = read == bodyResult::Refused || w.Get("Connection") == "close";
    const bool again = co_await writeReply(f, *c, w, req, hreq.version(), hreq.keep_alive() && !closeAfter);
    c->served = true;
    if (closeAfter) {
      co_await lingerClose(*c);
      co_return;
    }
    if (!again) break;
  }
  beast::error_code ignored;
  c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  c->stream.socket().close(ignored);
}

net::awaitable<void> session(frame& f, std::shared_ptr<conn> c, std::uint64_t id) {
  scopeExit leave{[&f, id] {
    {
      std::lock_guard lock(f.mu);
      f.conns.erase(id);
    }
    f.stats.connections.fetch_sub(1);
  }};
  try {
    co_await serveConn(f, c);
  } catch (const std::exception&) {
    // A failed connection ends alone; the server goes on.
  }
}

net::awaitable<void> acceptLoop(frame& f) {
  auto backoff = 5ms;
  for (;;) {
    beast::error_code ec;
    net::io_context& home = f.shards[f.nextShard++ % f.shards.size()].ioc;
    tcp::socket sock = co_await f.acceptor->async_accept(home, net::redirect_error(net::use_awaitable, ec));
    if (f.shuttingDown.load()) co_return;
    if (ec) {
      if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) {
        std::lock_guard lock(f.mu);
        f.serveErr = "accept tcp: " + ec.message();
        f.serveFailed = true;
        f.cv.notify_all();
        co_return;
      }
      // Temporary failures (out of descriptors, ...): back off and retry.
      net::steady_timer t(co_await net::this_coro::executor, backoff);
      co_await t.async_wait(net::redirect_error(net::use_awaitable, ec));
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      continue;
    }
    backoff = 5ms;
    beast::error_code ignored;
    if (f.opt.maxConnections > 0 && f.stats.connections.load() >= f.opt.maxConnections) {
      sock.close(ignored);  // full: the client may retry
      continue;
    }
    sock.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<conn>(std::move(sock));
    if (auto ep = c->stream.socket().remote_endpoint(ignored); !ignored) c->remote = endpointString(ep);
    std::uint64_t id;
    {
      std::lock_guard lock(f.mu);
      id = f.nextID++;
      f.conns.emplace(id, c);
    }
    f.stats.connections.fetch_add(1);
    auto ex = c->stream.get_executor();
    net::co_spawn(ex, session(f, std::move(c), id), net::detached);
  }
}

// Closes the listener and every idle connection; busy ones finish their
// request and then close.
void beginShutdown(frame& f) {
  f.shuttingDown.store(true);
  net::post(f.shards.front().ioc, [&f] {
    beast::error_code ignored;
    if (f.acceptor) f.acceptor->close(ignored);
  });
  std::lock_guard lock(f.mu);
  for (auto& [id, weak] : f.conns) {
    if (auto c = weak.lock()) {
      net::post(c->stream.get_executor(), [c] {
        if (c->idle) c->stream.cancel();
      });
    }
  }
}

// Stops the I/O threads and waits for them.
void stopIO(frame& f) {
  for (auto& s : f.shards) {
    s.work.reset();
    s.ioc.stop();
  }
  for (auto& t : f.io) t.join();
  f.io.clear();
}

}  // namespace

httpServer::httpServer(frameService svc, explainGate& gate, frameStats& stats, frameOptions opt)
    : f_(std::make_unique<frame>(std::move(svc), gate, stats, std::move(opt))) {}

httpServer::~httpServer() {
  if (!f_) return;
  if (!f_->shuttingDown.load()) beginShutdown(*f_);
  stopIO(*f_);
  f_->handlers.join();
  f_->control.join();
  f_->gated.join();
}

resk::Result<std::string> httpServer::Listen() {
  const std::string& addr = f_->opt.addr;
  auto ep = resolveListen(addr);
  if (!ep) return std::unexpected(ep.error());
  beast::error_code ec;
  tcp::acceptor acc(f_->shards.front().ioc);
  const auto fail = [&](std::string_view op) {
    return resk::Fail("listen tcp " + addr + ": " + std::string(op) + ": " + ec.message());
  };
  acc.open(ep->protocol(), ec);
  if (ec && ep->address().is_v6() && ep->address().is_unspecified()) {
    // No IPv6 on this host: every IPv4 interface instead.
    ep = tcp::endpoint(net::ip::address_v4::any(), ep->port());
    ec = {};
    acc.open(ep->protocol(), ec);
  }
  if (ec) return fail("socket");
  acc.set_option(net::socket_base::reuse_address(true), ec);
  if (ep->address().is_v6()) acc.set_option(net::ip::v6_only(false), ec);
  ec = {};
  acc.bind(*ep, ec);
  if (ec) return fail("bind");
  acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  f_->acceptor.emplace(std::move(acc));
  return endpointString(f_->acceptor->local_endpoint(ec));
}

void httpServer::Start() {
  net::co_spawn(f_->shards.front().ioc, acceptLoop(*f_), net::detached);
  for (auto& s : f_->shards) f_->io.emplace_back([&s] { s.ioc.run(); });
}

resk::Status httpServer::Wait(std::stop_token stop) {
  std::unique_lock lock(f_->mu);
  f_->cv.wait(lock, stop, [&] { return f_->serveFailed; });
  if (f_->serveFailed) return resk::Fail(f_->serveErr);
  return {};
}

resk::Status httpServer::Shutdown(std::chrono::steady_clock::duration drain) {
  beginShutdown(*f_);
  const auto deadline = std::chrono::steady_clock::now() + drain;
  while (f_->stats.connections.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  if (f_->stats.connections.load() == 0) return {};
  // Handlers still running would block the pools' destructors: leave the
  // frame and its threads to the end of the process.
  stopIO(*f_);
  (void)f_.release();
  return resk::Fail("shutdown: context deadline exceeded");
}

}  // namespace orinthd
