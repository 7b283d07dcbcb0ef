// The HTTP frame: listener, one coroutine per connection, time-outs, body
// caps, the explain gate's wait, and graceful shutdown. The only unit that
// includes Boost.Asio and Boost.Beast.
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <atomic>
#include <charconv>
#include <limits>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "server/http/gate.hpp"
#include "server/http/ratelimit.hpp"
#include "server/http/reply.hpp"
#include "server/http/route.hpp"
#include "server/api/server.hpp"
#include "server/base/clock.hpp"
#include "server/ingest/scheduler.hpp"

namespace orinthd {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t kHeaderLimit = 32768;
constexpr auto kHeaderTimeout = 10s;
constexpr auto kIdleTimeout = 120s;
constexpr auto kGateWait = 5s;
constexpr auto kDrainDeadline = 20s;

struct conn {
  explicit conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  bool idle = true;  // touched only on the connection's strand
};

// State shared by the listener and every connection of one Run.
struct frame {
  explicit frame(Server& s, unsigned workerThreads) : srv(s), workers(workerThreads) {}
  Server& srv;
  net::io_context ioc;
  net::thread_pool workers;  // handlers run here, never on the I/O threads
  std::optional<tcp::acceptor> acceptor;
  std::atomic<bool> shuttingDown{false};
  std::atomic<std::int64_t> live{0};

  std::mutex mu;  // guards conns, serveErr, serveFailed
  std::map<std::uint64_t, std::weak_ptr<conn>> conns;
  std::uint64_t nextID = 0;
  std::string serveErr;
  bool serveFailed = false;
  std::condition_variable_any cv;
};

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

enum class gateResult { Granted, Busy, Abandoned };

// Waits at most kGateWait for an explain-gate slot, watching the socket so a
// client that goes away stops the wait.
net::awaitable<gateResult> acquireGate(frame& f, std::shared_ptr<conn> c) {
  auto ex = co_await net::this_coro::executor;
  auto timer = std::make_shared<net::steady_timer>(ex);
  timer->expires_after(kGateWait);
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  const auto ticket = f.srv.explain->wait([timer, ex] {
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

  if (!f.srv.explain->cancel(ticket)) {
    // A slot was handed to us, perhaps at the last moment.
    if (abandoned->load()) {
      f.srv.explain->release();
      co_return gateResult::Abandoned;
    }
    co_return gateResult::Granted;
  }
  co_return abandoned->load() ? gateResult::Abandoned : gateResult::Busy;
}

// Runs fn on the worker pool and resumes on the connection's strand.
template <class Fn>
net::awaitable<void> onWorker(frame& f, Fn fn) {
  co_await net::co_spawn(
      f.workers,
      [&fn]() -> net::awaitable<void> {
        fn();
        co_return;
      },
      net::use_awaitable);
}

void runHandler(statusWriter& w, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    w = statusWriter{};
    fail(w, 500, "internal", e.what());
  }
}

// After a reply sent before the request body was read: stop sending and
// read what the client still sends for a moment, so the kernel does not
// reset the connection before the client has read the reply.
net::awaitable<void> lingerClose(conn& c) {
  beast::error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  c.stream.expires_after(500ms);
  char sink[4096];
  for (;;) {
    co_await c.stream.async_read_some(net::buffer(sink), net::redirect_error(net::use_awaitable, ec));
    if (ec) break;
  }
  c.stream.socket().close(ec);
}

net::awaitable<void> writePlain(conn& c, http::status st, unsigned version, std::string_view text) {
  http::response<http::string_body> res{st, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::string(text);
  res.prepare_payload();
  c.stream.expires_after(10s);
  beast::error_code ec;
  co_await http::async_write(c.stream, res, net::redirect_error(net::use_awaitable, ec));
}

net::awaitable<void> serveConn(frame& f, std::shared_ptr<conn> c) {
  Server& srv = f.srv;
  auto& stream = c->stream;
  beast::flat_buffer buf;
  beast::error_code ec;
  const auto readTimeout = srv.cfg.ReadTimeoutSeconds;
  const auto writeTimeout = srv.cfg.WriteTimeoutSeconds;
  std::string remote;
  {
    auto ep = stream.socket().remote_endpoint(ec);
    remote = ec ? std::string() : endpointString(ep);
  }

  for (;;) {
    c->idle = true;
    if (f.shuttingDown.load()) break;
    if (buf.size() == 0) {
      stream.expires_after(kIdleTimeout);
      const auto n = co_await stream.async_read_some(buf.prepare(8192),
                                                     net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
      buf.commit(n);
    }
    c->idle = false;
    const auto start = std::chrono::steady_clock::now();

    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // boost::none compares as exceeded in 1.74
    // The parser consumes complete header lines as they arrive, so its own
    // limit never sees a header sent in many pieces: count them here.
    stream.expires_after(kHeaderTimeout);
    std::size_t hdr = 0;
    while (!parser.is_header_done()) {
      const auto n = co_await http::async_read_some(stream, buf, parser,
                                                    net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
      hdr += n;
      if (hdr > kHeaderLimit) {
        ec = http::error::header_limit;
        break;
      }
    }
    if (ec == http::error::header_limit) {
      co_await writePlain(*c, http::status::request_header_fields_too_large, 11,
                          "431 Request Header Fields Too Large");
      co_await lingerClose(*c);
      co_return;
    }
    if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == net::error::eof ||
        ec == net::error::operation_aborted || ec == net::error::connection_reset) {
      break;
    }
    if (ec) {
      co_await writePlain(*c, http::status::bad_request, 11, "400 Bad Request");
      co_await lingerClose(*c);
      co_return;
    }

    auto& hreq = parser.get();
    Request req;
    req.method = std::string(hreq.method_string());
    std::string_view target = hreq.target();
    if (target.starts_with("http://") || target.starts_with("https://")) {
      const auto slash = target.find('/', target.find("//") + 2);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    std::string rawPath(target.substr(0, target.find('?')));
    if (const auto q = target.find('?'); q != std::string_view::npos) req.rawQuery = target.substr(q + 1);
    if (!percentDecode(rawPath, req.path)) req.path = rawPath;
    for (const auto& h : hreq) req.headers.emplace_back(std::string(h.name_string()), std::string(h.value()));
    req.remoteAddr = remote;

    const std::int64_t cap = std::max<std::int64_t>(0, srv.bodyCap(req.method, rawPath));
    req.bodyCap = cap;
    bool closeAfter = false;
    const bool hasBody = parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
    if (hasBody) {
      const bool skip = srv.isGuarded(req.method, rawPath) && !srv.hasAdminKey(req);
      if (parser.content_length() && *parser.content_length() > static_cast<std::uint64_t>(cap)) {
        req.bodyTooLarge = true;
        closeAfter = true;
      } else if (skip) {
        closeAfter = true;  // the guard refuses it: never read a stranger's upload
      } else {
        if (beast::iequals(hreq[http::field::expect], "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          stream.expires_after(kHeaderTimeout);
          co_await net::async_write(stream, net::buffer(kContinue.data(), kContinue.size()),
                                    net::redirect_error(net::use_awaitable, ec));
          if (ec) break;
        }
        parser.body_limit(static_cast<std::uint64_t>(cap));
        if (parser.content_length()) {
          hreq.body().reserve(static_cast<std::size_t>(*parser.content_length()) + 64);
        }
        if (readTimeout > 0) {
          stream.expires_at(start + std::chrono::seconds(readTimeout));
        } else {
          stream.expires_never();
        }
        co_await http::async_read(stream, buf, parser, net::redirect_error(net::use_awaitable, ec));
        if (ec == http::error::body_limit) {
          req.bodyTooLarge = true;
          closeAfter = true;
          ec = {};
        } else if (ec) {
          break;
        } else {
          req.body = std::move(hreq.body());
        }
      }
    }
    if (req.body.capacity() < req.body.size() + 64) req.body.reserve(req.body.size() + 64);
    const bool keepAlive = hreq.keep_alive();
    const unsigned version = hreq.version();
    const bool head = req.method == "HEAD";

    statusWriter w;
    // A slot is held from its grant until the gated step returns with its
    // reply written; the guard gives it back on any path that skips that.
    struct slotGuard {
      explainGate& g;
      bool held = false;
      void release() {
        if (held) g.release();
        held = false;
      }
      ~slotGuard() { release(); }
    } slot{*srv.explain};
    const auto runGated = [&] {
      auto gated = std::move(w.gated);
      w.gated = nullptr;
      runHandler(w, [&] { gated(w); });
      slot.release();
    };
    co_await onWorker(f, [&] {
      runHandler(w, [&] { srv.serveHTTP(w, req, rawPath); });
      // With a slot free there is nothing to wait for: finish on this worker.
      if (w.gated && !w.wroteHeader && srv.explain->tryAcquire()) {
        slot.held = true;
        runGated();
      }
    });

    if (w.gated && !w.wroteHeader) {
      switch (co_await acquireGate(f, c)) {
        case gateResult::Granted:
          slot.held = true;
          co_await onWorker(f, runGated);
          break;
        case gateResult::Busy:
          w.gated = nullptr;
          w.Set("Retry-After", "1");
          fail(w, 503, "busy", "too many explanations in progress");
          break;
        case gateResult::Abandoned: {
          const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - start).count();
          srv.logRequest(req, w.status, us);
          beast::error_code ignored;
          stream.socket().close(ignored);
          co_return;
        }
      }
    }

    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start).count();
    srv.logRequest(req, w.status, us);

    http::response<http::string_body> res{static_cast<http::status>(w.status), version};
    for (const auto& [k, v] : w.headers) res.insert(k, v);
    if (w.Get("Connection") == "close") closeAfter = true;
    res.keep_alive(keepAlive && !closeAfter && !f.shuttingDown.load());
    const bool noBody = w.status == 204 || w.status == 304 || (w.status >= 100 && w.status < 200);
    if (writeTimeout > 0) {
      stream.expires_after(std::chrono::seconds(writeTimeout));
    } else {
      stream.expires_never();
    }
    if (head) {
      if (!noBody) res.set(http::field::content_length, std::to_string(w.body.size()));
      http::response_serializer<http::string_body> sr{res};
      co_await http::async_write_header(stream, sr, net::redirect_error(net::use_awaitable, ec));
    } else {
      if (!noBody) {
        res.body() = std::move(w.body);
        res.prepare_payload();
      }
      co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
    }
    if (ec) break;
    if (closeAfter) {
      co_await lingerClose(*c);
      co_return;
    }
    if (!res.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

net::awaitable<void> session(frame& f, std::shared_ptr<conn> c, std::uint64_t id) {
  struct leave {
    frame& f;
    std::uint64_t id;
    ~leave() {
      {
        std::lock_guard lock(f.mu);
        f.conns.erase(id);
      }
      f.live.fetch_sub(1);
    }
  } guard{f, id};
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
    tcp::socket sock = co_await f.acceptor->async_accept(net::make_strand(f.ioc),
                                                         net::redirect_error(net::use_awaitable, ec));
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
    sock.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<conn>(std::move(sock));
    std::uint64_t id;
    {
      std::lock_guard lock(f.mu);
      id = f.nextID++;
      f.conns.emplace(id, c);
    }
    f.live.fetch_add(1);
    auto ex = c->stream.get_executor();
    net::co_spawn(ex, session(f, std::move(c), id), net::detached);
  }
}

// Closes the listener and every idle connection; busy ones finish their
// request and then close.
void beginShutdown(frame& f) {
  f.shuttingDown.store(true);
  net::post(f.ioc, [&f] {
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

}  // namespace

resk::Status Server::Run(std::stop_token stop) {
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  // One handler thread per processor: the handlers' work is processor time,
  // and more threads than processors only add wake-ups and switches to the
  // hand-off from the I/O thread (two per processor measured 25-30% fewer
  // small explains per second on two processors).
  auto f = std::make_unique<frame>(*this, std::max(2u, cpus));

  auto ep = resolveListen(cfg.Addr);
  if (!ep) return std::unexpected(ep.error());
  {
    beast::error_code ec;
    tcp::acceptor acc(f->ioc);
    const auto fail = [&](std::string_view op) {
      return resk::Fail("listen tcp " + cfg.Addr + ": " + std::string(op) + ": " + ec.message());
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
    f->acceptor.emplace(std::move(acc));
  }
  beast::error_code ec;
  const std::string bound = endpointString(f->acceptor->local_endpoint(ec));

  // Background tasks, stopped by their own token after the HTTP server.
  std::stop_source bg;
  std::vector<std::jthread> tasks;
  for (const auto& [name, cc] : cfg.Catalogs) {
    if (!cc.Feed) continue;
    tasks.emplace_back([this, tok = bg.get_token(), name, feed = *cc.Feed] {
      feedLoop(catalogs, now, *log, tok, name, feed);
    });
  }
  if (!cfg.DataDir.empty()) {
    tasks.emplace_back([this, tok = bg.get_token()] { snaps.loop(tok, cfg.SnapshotSeconds); });
  }
  if (rl) {
    tasks.emplace_back([this, tok = bg.get_token()] {
      while (sleepFor(tok, 60s)) rl->cleanup(now());
    });
  }

  net::co_spawn(f->ioc, acceptLoop(*f), net::detached);
  const unsigned ioThreads = std::max(1u, cpus / 2);
  std::vector<std::thread> io;
  auto work = net::make_work_guard(f->ioc);
  for (unsigned i = 0; i < ioThreads; ++i) io.emplace_back([&f] { f->ioc.run(); });

  log->Info("orinthd listening", {{"addr", bound}, {"items", catalogs.Total()}});
  if (onListening) onListening(bound);

  resk::Status result;
  {
    std::unique_lock lock(f->mu);
    f->cv.wait(lock, stop, [&] { return f->serveFailed; });
    if (f->serveFailed) result = resk::Fail(f->serveErr);
  }
  bool drained = true;
  if (!f->serveFailed) {
    beginShutdown(*f);
    const auto deadline = std::chrono::steady_clock::now() + kDrainDeadline;
    while (f->live.load() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    if (f->live.load() > 0) {
      drained = false;
      result = resk::Fail("shutdown: context deadline exceeded");
    }
  } else {
    beginShutdown(*f);
  }
  work.reset();
  f->ioc.stop();
  for (auto& t : io) t.join();
  if (drained) {
    f->workers.join();
  } else {
    // Handlers still running on the pool would block its destructor; the
    // process ends right after Run returns.
    f->workers.stop();
    (void)f.release();
  }

  bg.request_stop();
  tasks.clear();  // joins

  if (auto snap = snaps.Snapshot(); !snap && result) result = std::unexpected(snap.error());
  log->Info("orinthd stopped");
  return result;
}

}  // namespace orinthd
