#pragma once

// The write step of the feed parsers: converted rows go into the batch
// through a second thread, so that parsing the next records overlaps with
// storing the previous ones. Internal to the feed parser.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "resk/catalog.hpp"
#include "server/catalog/store.hpp"

namespace orinthd {

// Rows copied out of a parser's reused buffers: ids, texts and members back
// to back in one byte buffer, one fixed-size record per cell.
struct rowBlock {
  struct cell {
    std::uint8_t kind = 0;  // resk::Kind + 1; 0 for nothing
    double num = 0;
    std::uint64_t off = 0;  // text: bytes offset; set: first member in spans
    std::uint32_t len = 0;  // text: bytes; set: members
  };
  struct span {
    std::uint64_t off;
    std::uint32_t len;
  };
  std::string bytes;
  std::vector<span> ids;       // one per row
  std::vector<cell> cells;     // columns per row
  std::vector<span> members;   // of every set cell
  std::size_t reserve = 0;     // when not 0: room for this many items before the rows go in

  [[nodiscard]] std::size_t rows() const { return ids.size(); }
  void clear();
  // Builds a row: begin with its id and width, then its present cells,
  // each set's members right after it. Copies every view.
  void begin(std::string_view id, std::size_t columns);
  void num(std::size_t col, double x) { at(col) = cell{resk::KindNumeric + 1, x, 0, 0}; }
  void text(std::size_t col, std::string_view s);
  void set(std::size_t col) { open_ = &(at(col) = cell{resk::KindSet + 1, 0, members.size(), 0}); }
  void member(std::string_view s);  // of the set opened last
  // Row r as views into this block.
  [[nodiscard]] std::string_view id(std::size_t r) const;
  void read(std::size_t r, std::size_t columns, resk::Row& out) const;

 private:
  cell& at(std::size_t col) { return cells[row_ + col]; }
  std::size_t row_ = 0;     // the first cell of the row being built
  cell* open_ = nullptr;    // the set being built
};

// Puts rows into an itemBatch in order. The first kBlockRows rows are held
// back; a feed with more gets a worker thread that stores full blocks while
// the caller converts the next ones. Rows are built in place with cells of
// the catalog's own kinds, so the batch never refuses a queued row; finish
// (or the destructor) waits for the worker, after which the batch is
// complete. The batch must not be moved or read while the writer lives.
class batchWriter {
 public:
  static constexpr std::size_t kBlockRows = 1024;
  static constexpr std::size_t kInFlight = 4;  // blocks queued or being stored

  explicit batchWriter(itemBatch& out);
  ~batchWriter();
  batchWriter(const batchWriter&) = delete;
  batchWriter& operator=(const batchWriter&) = delete;

  // Queues an item built in place: start returns the block to build it in
  // (begun with id), with cells of the catalog's own kinds only; added ends
  // it. A started item must be added before the next one starts,
  // unless the caller gives up the whole batch.
  rowBlock& start(std::string_view id);
  void added();
  // Stores every queued item.
  void finish();

 private:
  void submit();
  void store(const rowBlock& b, resk::Row& row);
  void work();

  itemBatch& out_;
  const std::size_t columns_;
  std::function<std::size_t(std::size_t)> expect_;  // taken from the batch: asked here, never by the worker
  std::size_t given_ = 0;
  std::unique_ptr<rowBlock> cur_;
  resk::Row scratch_;  // for the rows stored on the caller's thread

  std::mutex mu_;  // guards queue_, spare_ and stop_
  std::condition_variable changed_;
  std::deque<std::unique_ptr<rowBlock>> queue_;  // full blocks, in order
  std::vector<std::unique_ptr<rowBlock>> spare_;  // stored blocks for reuse
  std::size_t inFlight_ = 0;  // blocks handed to the worker and not yet back
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace orinthd
