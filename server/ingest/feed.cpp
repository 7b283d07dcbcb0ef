// Opening a feed's source: a local file, or an HTTP(S) GET streamed through
// libcurl's multi interface.

#include "server/ingest/feed.hpp"

#include <boost/beast/http/status.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <tuple>
#include <vector>

#include "server/base/format.hpp"
#include "server/base/scope.hpp"
#include "server/base/text.hpp"
#include "server/base/log.hpp"

namespace orinthd {

std::string canonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

namespace {

// --- HTTP -----------------------------------------------------------------------

bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// One GET transfer on its own multi handle, read by pulling: read() drives
// libcurl until body bytes are buffered. A stop request wakes a waiting
// read() at once.
struct transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::string body;  // received and not yet read, from off on
  std::size_t off = 0;
  std::string status;  // the last status line after its version: "404 Not Found"
  bool refused = false;  // the response's status is not 200: its body is not wanted
  bool done = false;
  CURLcode result = CURLE_OK;

  std::atomic<bool> cancelled{false};
  std::optional<std::stop_callback<std::function<void()>>> onStop;

  ~transfer() { shutdown(); }

  void shutdown() {
    onStop.reset();  // waits for a callback in progress, which uses multi
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (headers) curl_slist_free_all(headers);
    multi = nullptr;
    easy = nullptr;
    headers = nullptr;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<transfer*>(self);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      const auto sp = line.find(' ');
      std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) {
        rest.remove_suffix(1);
      }
      t->status.assign(rest);
      if (t->status.find(' ') == std::string::npos) {
        // A status line without a reason phrase (HTTP/2 has none) gets the usual one.
        namespace bh = boost::beast::http;
        const bh::status code = bh::int_to_status(static_cast<unsigned>(std::atol(t->status.c_str())));
        if (code != bh::status::unknown) (t->status += ' ') += bh::obsolete_reason(code);
      }
    }
    return size * n;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<transfer*>(self);
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) {
      t->refused = true;
      return 0;  // aborts the transfer: the status alone decides
    }
    if (t->off == t->body.size()) {
      t->body.clear();
      t->off = 0;
    }
    t->body.append(data, size * n);
    return size * n;
  }

  [[nodiscard]] resk::Error transportError() const {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    return resk::Error("fetch feed: " + text);
  }

  // Drives the transfer until body bytes are buffered or it has finished.
  resk::Status wait() {
    for (;;) {
      if (cancelled.load()) return resk::Fail("fetch feed: context canceled");
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return resk::Fail(std::string("fetch feed: ") + curl_multi_strerror(mc));
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) {
          done = true;
          result = m->data.result;
        }
      }
      if (off < body.size() || done) return {};
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) return resk::Fail(std::string("fetch feed: ") + curl_multi_strerror(mc));
    }
  }

  resk::Result<std::size_t> read(char* buf, std::size_t n) {
    if (off == body.size()) {
      if (!done) {
        if (auto st = wait(); !st) return std::unexpected(st.error());
      }
      if (off == body.size()) {
        if (result != CURLE_OK) return std::unexpected(transportError());
        return 0;
      }
    }
    const std::size_t k = std::min(n, body.size() - off);
    std::memcpy(buf, body.data() + off, k);
    off += k;
    return k;
  }
};

// The origin of an absolute URL: "scheme://host:port" with the default port
// filled in and scheme and host lower-cased; empty when it does not parse.
std::string originOf(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return {};
  scopeExit freeURL{[u] { curl_url_cleanup(u); }};
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  std::string out;
  for (const auto& [part, flags, sep] : {std::tuple{CURLUPART_SCHEME, 0u, ""},
                                        std::tuple{CURLUPART_HOST, 0u, "://"},
                                        std::tuple{CURLUPART_PORT, static_cast<unsigned>(CURLU_DEFAULT_PORT), ":"}}) {
    char* v = nullptr;
    if (curl_url_get(u, part, &v, flags) != CURLUE_OK || !v) return {};
    out += sep;
    out += v;
    curl_free(v);
  }
  for (char& c : out) c = asciiLower(c);
  return out;
}

constexpr int kMaxRedirects = 10;

// Starts a GET of url on its own multi handle with the given header lines.
resk::Result<std::shared_ptr<transfer>> startTransfer(const std::string& url,
                                                      const std::vector<std::string>& lines,
                                                      const std::stop_token& ctx) {
  auto t = std::make_shared<transfer>();
  for (const std::string& line : lines) {
    curl_slist* next = curl_slist_append(t->headers, line.c_str());
    if (!next) return resk::Fail("fetch feed: out of memory");
    t->headers = next;
  }
  t->multi = curl_multi_init();
  t->easy = curl_easy_init();
  if (!t->multi || !t->easy) return resk::Fail("fetch feed: cannot create a transfer");
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Redirects are followed by hand, so that the configured headers go to
  // the configured origin only and https never turns into http.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_TIMEOUT, 600L);
  // HTTP/1.1 status lines carry the reason phrase that errors report.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &transfer::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (t->headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  if (curl_multi_add_handle(t->multi, e) != CURLM_OK) {
    return resk::Fail("fetch feed: cannot start the transfer");
  }
  transfer* raw = t.get();
  t->onStop.emplace(ctx, std::function<void()>([raw] {
                      raw->cancelled.store(true);
                      curl_multi_wakeup(raw->multi);
                    }));
  return t;
}

resk::Result<byteStream> openHTTP(const FeedConfig& feed, std::stop_token ctx) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::vector<std::string> lines;
  for (const auto& [name, value] : feed.Headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), tokenChar)) {
      return resk::Fail("invalid header field name " + quote(name));
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return resk::Fail("invalid header field value for " + quote(name));
    }
    // "Name;" is libcurl's way to send a header with an empty value.
    lines.push_back(canonicalHeader(name) + (value.empty() ? ";" : ": " + value));
  }
  const std::string origin = originOf(feed.Source);
  const std::vector<std::string> none;
  std::string url = feed.Source;
  for (int hop = 0;; ++hop) {
    auto started = startTransfer(url, originOf(url) == origin ? lines : none, ctx);
    if (!started) return std::unexpected(started.error());
    std::shared_ptr<transfer> t = std::move(*started);
    // Wait for the response: its status decides before any body is read.
    if (auto st = t->wait(); !st) return std::unexpected(st.error());
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    char* location = nullptr;
    if (code >= 300 && code < 400 &&
        curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
      if (hop == kMaxRedirects) {
        return resk::Fail("fetch feed: Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
      }
      std::string next = location;
      if (!next.starts_with("http://") && !next.starts_with("https://")) {
        return resk::Fail("fetch feed: redirect to " + quote(next) + " refused: not http or https");
      }
      if (url.starts_with("https://") && next.starts_with("http://")) {
        return resk::Fail("fetch feed: redirect from https to http refused: " + quote(next));
      }
      url = std::move(next);
      continue;
    }
    if (t->refused || (t->done && t->result == CURLE_OK)) {
      if (t->refused || code != 200) return resk::Fail("GET feed: " + t->status);
    }
    if (t->done && t->result != CURLE_OK && t->off == t->body.size()) {
      return std::unexpected(t->transportError());
    }
    byteStream out;
    out.read = [t](char* buf, std::size_t n) { return t->read(buf, n); };
    out.close = [t] { t->shutdown(); };
    return out;
  }
}

}  // namespace

resk::Result<byteStream> openFeed(const FeedConfig& feed, std::stop_token ctx) {
  if (feed.Source.starts_with("http://") || feed.Source.starts_with("https://")) {
    return openHTTP(feed, std::move(ctx));
  }
  return openFile(feed.Source);
}

}  // namespace orinthd
