#pragma once

// Request bodies as they arrive: the byte budget shared by connections, the
// buffer a body grows in, the chunked decoder, and the checks on a header
// block's lines. No socket here: the frame feeds these what it reads.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orinthd {

// A byte budget shared by every connection: the request bodies held in
// memory at once. Bytes are taken as they arrive, never for a declared
// length, and given back when the request has been answered.
class bodyBudget {
 public:
  explicit bodyBudget(std::int64_t limit) : limit_(limit) {}
  // Takes n bytes; false (and nothing taken) when they would exceed the limit.
  [[nodiscard]] bool take(std::int64_t n);
  void give(std::int64_t n);
  [[nodiscard]] std::int64_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::int64_t limit_;
  std::atomic<std::int64_t> used_{0};
};

// One request's body while it is read. The first kFirstBlock bytes grow in
// one string; beyond them the body goes into page blocks of kBlock bytes, so
// that growing never copies what has arrived, and a body refused at its cap
// never costs much more than the cap. Bytes charged to the budget are given
// back when the buffer is destroyed.
class bodyBuffer {
 public:
  static constexpr std::size_t kFirstBlock = 1 << 20;
  static constexpr std::size_t kBlock = 4 << 20;
  // Room simdjson reads past the end of a body it parses in place.
  static constexpr std::size_t kPadding = 64;

  // cap: the most bytes accepted; budget: charged for every byte, or null.
  bodyBuffer(std::uint64_t cap, bodyBudget* budget) : cap_(cap), budget_(budget) {}
  ~bodyBuffer();
  bodyBuffer(const bodyBuffer&) = delete;
  bodyBuffer& operator=(const bodyBuffer&) = delete;

  enum class putResult { Ok, TooLarge, NoBudget };
  // Appends data; TooLarge when the body would pass the cap, NoBudget when
  // the budget cannot cover it. After TooLarge nothing is kept.
  [[nodiscard]] putResult put(std::string_view data);
  [[nodiscard]] std::uint64_t size() const { return size_; }
  // How many more bytes the cap allows.
  [[nodiscard]] std::uint64_t room() const { return cap_ - size_; }
  // Drops what has arrived and gives its budget back (a refused body).
  void clear();
  // The whole body, its capacity at least kPadding beyond its size. The
  // blocks are copied out one at a time and freed as they go, so the copy
  // costs one block beyond the body.
  [[nodiscard]] std::string take();

 private:
  struct block {
    char* data = nullptr;
    std::size_t used = 0;
  };
  void freeBlocks();

  const std::uint64_t cap_;
  bodyBudget* const budget_;
  std::int64_t charged_ = 0;  // taken from budget_
  std::uint64_t size_ = 0;
  std::string first_;
  std::vector<block> rest_;
};

// Decodes a chunked body (RFC 9112 section 7.1) strictly: every line ends in
// CRLF, a chunk size is hex digits that fit 64 bits, extensions are tokens
// or quoted strings, the data is followed by CRLF, and trailer lines are
// well-formed fields that neither fold nor carry framing (Content-Length,
// Transfer-Encoding). Anything else is a fault, never guessed at.
class chunkedDecoder {
 public:
  // The longest chunk-size line, and the whole trailer section.
  static constexpr std::size_t kLineLimit = 16384;

  enum class outcome { More, Done, Bad, TooLarge, NoBudget };
  struct step {
    std::size_t used = 0;  // bytes of the input consumed
    outcome result = outcome::More;
  };
  // Consumes what it can of in (more input may follow it later) and puts
  // the data into body. More: everything whole has been consumed, the rest
  // (at most one partial line) is left for the next call. Done: the body
  // has ended; used is where the next request starts.
  step feed(std::string_view in, bodyBuffer& body);

 private:
  enum class state { Size, Data, DataEnd, Trailer, Done };
  state st_ = state::Size;
  std::uint64_t left_ = 0;        // Data: bytes of the chunk still to come
  std::size_t trailerBytes_ = 0;  // Trailer: bytes of the section so far
};

// Checks the header block head (the request line and field lines, each
// ending in CRLF, up to but without the final empty line): false on a bare
// CR or LF, or a line that begins with white space (obs-fold, or white
// space before the first field).
[[nodiscard]] bool headerLinesSound(std::string_view head);

// Whether a trailer or header field name is one of those that frame the
// message.
[[nodiscard]] bool framingField(std::string_view name);

}  // namespace orinthd
