/*
 * Moves parsed rows into a batch in blocks, using two threads once there is enough data. The
 * caller builds rows in the current block; a full block is queued, stored by the worker in order,
 * cleared and handed back for reuse. One mutex and one condition variable carry both the hand-over
 * and the limit on waiting blocks. The final partial block is stored by the caller after the
 * worker has ended, which keeps the rows in source order.
 */
#include "server/ingest/writer.hpp"

#include <utility>

namespace orinthd {

void rowBlock::clear() {
  bytes.clear();
  ids.clear();
  cells.clear();
  members.clear();
  reserve = 0;
}

namespace {

// Records an offset rather than a pointer, because bytes may move as it grows.
rowBlock::span copyInto(std::string& bytes, std::string_view s) {
  const rowBlock::span out{bytes.size(), static_cast<std::uint32_t>(s.size())};
  bytes.append(s);
  return out;
}

}  // namespace

// The new cells start with kind 0, so a column the caller never sets stays missing. With 3
// columns, the third row starts at cell 6.
void rowBlock::begin(std::string_view id, std::size_t columns) {
  ids.push_back(copyInto(bytes, id));
  row_ = cells.size();
  cells.resize(row_ + columns);
}

void rowBlock::text(std::size_t col, std::string_view s) {
  const span t = copyInto(bytes, s);
  at(col) = cell{resk::KindText + 1, 0, t.off, t.len};
}

void rowBlock::member(std::string_view s) {
  members.push_back(copyInto(bytes, s));
  // open_ points into cells, which begin may reallocate; a set's members must therefore be added
  // before the next row begins.
  ++open_->len;
}

std::string_view rowBlock::id(std::size_t r) const {
  return std::string_view(bytes.data() + ids[r].off, ids[r].len);
}

// columns must equal the width given to begin, since row r is found at r * columns.
void rowBlock::read(std::size_t r, std::size_t columns, resk::Row& out) const {
  out.Reset(columns);
  const cell* cs = cells.data() + r * columns;
  for (std::size_t i = 0; i < columns; ++i) {
    const cell& c = cs[i];
    switch (c.kind) {
      case 0:
        break;
      case resk::KindNumeric + 1:
        out.Num(i, c.num);
        break;
      case resk::KindText + 1:
        out.Text(i, std::string_view(bytes.data() + c.off, c.len));
        break;
      case resk::KindSet + 1:
        out.Set(i);
        // For a set, off counts entries of members, not bytes: off 5 and len 2 mean members 5 and
        // 6.
        for (std::size_t m = c.off; m < c.off + c.len; ++m) {
          out.Member(std::string_view(bytes.data() + members[m].off, members[m].len));
        }
        break;
    }
  }
}

batchWriter::batchWriter(itemBatch& out)
    : out_(out),
      columns_(out.schema->Attributes.size()),
      expect_(std::exchange(out.expect, nullptr)),
      cur_(std::make_unique<rowBlock>()) {
}

// Blocks still queued are dropped, while one already being stored is completed before the join
// returns.
batchWriter::~batchWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    queue_.clear();
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

rowBlock& batchWriter::start(std::string_view id) {
  cur_->begin(id, columns_);
  return *cur_;
}

void batchWriter::added() {
  // After the first rows, the pace so far tells how many the whole source
  // holds: room for them is made once, before they are stored.
  if (++given_ == itemBatch::kProbeItems && expect_) cur_->reserve = expect_(given_);
  // Comes after the estimate is set, so that it travels with the block even when this row fills
  // it.
  if (cur_->rows() == kBlockRows) submit();
}

void batchWriter::store(const rowBlock& b, resk::Row& row) {
  if (b.reserve > out_.given + b.rows()) {
    out_.built.cat.Reserve(b.reserve);
    out_.built.ids.reserve(b.reserve);
  }
  for (std::size_t r = 0; r < b.rows(); ++r) {
    b.read(r, columns_, row);
    (void)out_.put(b.id(r), row);  // checked by put above: cannot be refused
  }
}

// The thread is started by the first full block, so a feed of under 1024 rows never needs one.
void batchWriter::submit() {
  std::unique_lock lock(mu_);
  if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
  // At most kInFlight blocks wait, so memory stays bounded when storing is
  // the slower side.
  changed_.wait(lock, [this] { return inFlight_ < kInFlight; });
  queue_.push_back(std::move(cur_));
  ++inFlight_;
  if (!spare_.empty()) {
    cur_ = std::move(spare_.back());
    spare_.pop_back();
  } else {
    cur_ = std::make_unique<rowBlock>();
  }
  lock.unlock();
  changed_.notify_all();
}

void batchWriter::work() {
  resk::Row row;
  for (;;) {
    std::unique_ptr<rowBlock> b;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      // Tested instead of stop_, so blocks still queued are stored before the thread exits.
      if (queue_.empty()) return;
      b = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock, letting the caller queue more blocks meanwhile.
    store(*b, row);
    b->clear();
    {
      std::lock_guard lock(mu_);
      spare_.push_back(std::move(b));
      --inFlight_;
    }
    changed_.notify_all();
  }
}

void batchWriter::finish() {
  if (worker_.joinable()) {
    {
      std::unique_lock lock(mu_);
      // inFlight_ includes the block being stored, so zero means that the batch holds every full
      // block.
      changed_.wait(lock, [this] { return inFlight_ == 0; });
      stop_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }
  // The last, partial block (a small feed's only one) is stored here.
  store(*cur_, scratch_);
  cur_->clear();
}

}  // namespace orinthd
