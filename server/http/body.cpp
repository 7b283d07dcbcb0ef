#include "server/http/body.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "server/base/text.hpp"

namespace orinthd {

bool bodyBudget::take(std::int64_t n) {
  // Taken only when it fits, so a take that fails never makes another fail.
  std::int64_t used = used_.load(std::memory_order_relaxed);
  do {
    if (used + n > limit_) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

void bodyBudget::give(std::int64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

bodyBuffer::~bodyBuffer() { clear(); }

void bodyBuffer::clear() {
  first_ = std::string();
  freeBlocks();
  if (budget_ && charged_ > 0) budget_->give(charged_);
  charged_ = 0;
  size_ = 0;
}

void bodyBuffer::freeBlocks() {
  // Page blocks go back to the system at once, not to the heap, so the
  // copy in take() and a refused upload end with their memory returned.
  for (const block& b : rest_) ::munmap(b.data, kBlock);
  rest_.clear();
}

bodyBuffer::putResult bodyBuffer::put(std::string_view data) {
  if (data.empty()) return putResult::Ok;
  if (data.size() > cap_ - size_) {
    clear();
    return putResult::TooLarge;
  }
  const auto n = static_cast<std::int64_t>(data.size());
  if (budget_) {
    if (!budget_->take(n)) return putResult::NoBudget;
    charged_ += n;
  }
  size_ += data.size();
  if (first_.size() < kFirstBlock) {
    const std::size_t k = std::min(data.size(), kFirstBlock - first_.size());
    const std::size_t need = first_.size() + k + kPadding;
    if (first_.capacity() < need) {
      // Doubling, but never past the first block: small bodies take one or
      // two allocations, and the block's size bounds the step.
      first_.reserve(std::min(kFirstBlock + kPadding, std::max(need, 2 * first_.capacity())));
    }
    first_.append(data.data(), k);
    data.remove_prefix(k);
  }
  while (!data.empty()) {
    if (rest_.empty() || rest_.back().used == kBlock) {
      void* p = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      rest_.push_back(block{static_cast<char*>(p), 0});
    }
    block& b = rest_.back();
    const std::size_t k = std::min(data.size(), kBlock - b.used);
    std::memcpy(b.data + b.used, data.data(), k);
    b.used += k;
    data.remove_prefix(k);
  }
  return putResult::Ok;
}

std::string bodyBuffer::take() {
  if (rest_.empty()) {
    if (first_.capacity() < first_.size() + kPadding) first_.reserve(first_.size() + kPadding);
    return std::move(first_);
  }
  std::string out;
  out.reserve(size_ + kPadding);  // pages are taken as the copy reaches them
  out.append(first_);
  first_ = std::string();
  for (block& b : rest_) {
    out.append(b.data, b.used);
    ::munmap(b.data, kBlock);
    b.data = nullptr;
  }
  rest_.clear();
  return out;
}

namespace {

bool isTchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The token at the front of s, removed; false when there is none.
bool eatToken(std::string_view& s) {
  std::size_t i = 0;
  while (i < s.size() && isTchar(static_cast<unsigned char>(s[i]))) ++i;
  if (i == 0) return false;
  s.remove_prefix(i);
  return true;
}

void eatBWS(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// A quoted string at the front of s, removed; false when malformed.
bool eatQuoted(std::string_view& s) {
  if (s.empty() || s.front() != '"') return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      if (++i == s.size()) return false;
      const auto q = static_cast<unsigned char>(s[i]);
      if (q != '\t' && (q < 0x20 || q == 0x7F)) return false;
      continue;
    }
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
  }
  return false;
}

// chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )
bool soundExtensions(std::string_view s) {
  for (;;) {
    eatBWS(s);
    if (s.empty()) return true;
    if (s.front() != ';') return false;
    s.remove_prefix(1);
    eatBWS(s);
    if (!eatToken(s)) return false;
    eatBWS(s);
    if (!s.empty() && s.front() == '=') {
      s.remove_prefix(1);
      eatBWS(s);
      if (!eatToken(s) && !eatQuoted(s)) return false;
    }
  }
}

// The chunk size at the front of line, with what follows it; false unless
// it is one or more hex digits whose value fits 64 bits.
bool chunkSize(std::string_view& line, std::uint64_t& size) {
  size = 0;
  std::size_t i = 0;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else break;
    if (size >> 60) return false;  // a further digit would not fit
    size = size << 4 | d;
  }
  if (i == 0) return false;
  line.remove_prefix(i);
  return true;
}

// field-line = field-name ":" OWS field-value OWS, with no obs-fold and
// no control characters but HTAB in the value.
bool soundField(std::string_view line, std::string_view& name) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  name = line.substr(0, colon);
  std::string_view n = name;
  if (!eatToken(n) || !n.empty()) return false;
  for (const char ch : line.substr(colon + 1)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
  }
  return true;
}

}  // namespace

bool framingField(std::string_view name) {
  return asciiIEqual(name, "Content-Length") || asciiIEqual(name, "Transfer-Encoding");
}

chunkedDecoder::step chunkedDecoder::feed(std::string_view in, bodyBuffer& body) {
  step s;
  // One line from the input at s.used, without its CRLF; false when it is
  // not all there yet (or is not sound: s.result says which).
  const auto nextLine = [&](std::string_view& line, std::size_t limit) {
    const std::string_view rest = in.substr(s.used);
    const std::size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) {
      // A CR must be the line's last byte; a line may not pass the limit.
      const std::size_t cr = rest.find('\r');
      if ((cr != std::string_view::npos && cr + 1 < rest.size()) || rest.size() > limit) {
        s.result = outcome::Bad;
      }
      return false;
    }
    if (lf == 0 || rest[lf - 1] != '\r' || lf + 1 > limit) {
      s.result = outcome::Bad;
      return false;
    }
    line = rest.substr(0, lf - 1);
    if (line.find('\r') != std::string_view::npos) {
      s.result = outcome::Bad;
      return false;
    }
    s.used += lf + 1;
    return true;
  };
  while (st_ != state::Done) {
    std::string_view line;
    switch (st_) {
      case state::Size: {
        if (!nextLine(line, kLineLimit)) return s;
        std::uint64_t size;
        if (!chunkSize(line, size) || !soundExtensions(line)) {
          s.result = outcome::Bad;
          return s;
        }
        if (size > body.room()) {  // refused before its data is read
          s.result = outcome::TooLarge;
          return s;
        }
        left_ = size;
        st_ = size == 0 ? state::Trailer : state::Data;
        break;
      }
      case state::Data: {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size() - s.used));
        if (k == 0) return s;
        switch (body.put(in.substr(s.used, k))) {
          case bodyBuffer::putResult::Ok: break;
          case bodyBuffer::putResult::TooLarge: s.result = outcome::TooLarge; return s;
          case bodyBuffer::putResult::NoBudget: s.result = outcome::NoBudget; return s;
        }
        s.used += k;
        left_ -= k;
        if (left_ == 0) st_ = state::DataEnd;
        break;
      }
      case state::DataEnd: {
        const std::string_view rest = in.substr(s.used);
        if (rest.empty() || (rest.size() == 1 && rest[0] == '\r')) return s;
        if (rest[0] != '\r' || rest[1] != '\n') {
          s.result = outcome::Bad;
          return s;
        }
        s.used += 2;
        st_ = state::Size;
        break;
      }
      case state::Trailer: {
        const std::size_t before = s.used;
        if (!nextLine(line, kLineLimit - trailerBytes_)) return s;
        trailerBytes_ += s.used - before;
        if (line.empty()) {
          st_ = state::Done;
          break;
        }
        std::string_view name;
        if (line.front() == ' ' || line.front() == '\t' || !soundField(line, name) || framingField(name)) {
          s.result = outcome::Bad;
          return s;
        }
        break;
      }
      case state::Done:
        break;
    }
  }
  s.result = outcome::Done;
  return s;
}

bool headerLinesSound(std::string_view head) {
  for (std::size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '\r') {
      if (i + 1 >= head.size() || head[i + 1] != '\n') return false;
    } else if (c == '\n') {
      if (i == 0 || head[i - 1] != '\r') return false;
      if (i + 1 < head.size() && (head[i + 1] == ' ' || head[i + 1] == '\t')) return false;
    }
  }
  return true;
}

}  // namespace orinthd
