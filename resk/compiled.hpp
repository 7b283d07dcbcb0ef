#pragma once

// Compiled constraint tests: a Constraint checked against its column's kind
// and bound to the column.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "resk/constraint.hpp"
#include "resk/error.hpp"
#include "resk/internal.hpp"
#include "resk/kernels.hpp"

namespace resk {

// One constraint's test over its column. Belongs to one query: mark and
// violated only read it (workers may share it); sync writes it.
struct compiled {
  const column* col = nullptr;  // shared with the catalog, not owned
  Constraint c;
  std::vector<double> nums;       // numeric IN / NOT IN operands, sorted, distinct
  // ok[k] is true when code k satisfies on its own: text and set dictionary
  // codes, or a coded numeric column's level codes.
  std::vector<std::uint8_t> ok;
  std::vector<std::string> targets;  // text/set operands, sorted, distinct
  std::int64_t need = 0;          // distinct targets (ALL OF)
  // Derived by sync for the bulk marking:
  std::uint64_t okBits = 0;  // text: bit k is ok[k], while ok has at most 64 entries
  // Text EQ / NE: the target's code once it is in the dictionary (else 0),
  // which a compare per slot tests.
  std::uint32_t single = 0;
  // Set: want holds the targets' member bits (memberBit), amb those of them
  // that another dictionary code shares, where a slot's word cannot tell a
  // target from another member.
  std::uint64_t want = 0, amb = 0;
  std::int64_t found = 0;  // set: targets in the dictionary
  // Numeric in levels or decimals: whether the stored numbers that satisfy
  // are the run of runLen from runFirst (as unsigned numbers; none when
  // runLen is 0), and the column's numEpoch that this and ok were made for.
  bool codeRun = false;
  std::uint32_t runFirst = 0, runLen = 0;
  std::uint32_t numEpoch = ~std::uint32_t{0};

  // Extends ok, and the words derived from it, to the column's current
  // dictionary or levels.
  void sync();
  // Whether the item in the slot violates the constraint.
  [[nodiscard]] bool violated(std::int64_t slot) const;
  // Numeric: whether the value x (NaN: missing) violates the constraint.
  [[nodiscard]] bool violatedBy(double x) const;
  // ORs bit into mask[s] for every violating slot s in [lo, hi). Freed slots
  // are tested on their stale values.
  void mark(std::span<std::uint64_t> mask, std::int64_t lo, std::int64_t hi, std::uint64_t bit) const;
  // As mark, but out[0] stands for slot lo: the block form used by queries,
  // which keep masks of 16 or 32 bits when the constraints fit (instantiated
  // for uint8_t, uint16_t, uint32_t and uint64_t words).
  template <class M>
  void markBlock(M* out, std::int64_t lo, std::int64_t hi, M bit) const;
  // As markBlock, with the copy compiled for the instruction set set (which
  // the processor must run) rather than kernelIsa()'s.
  template <class M>
  void markBlockWith(isa set, M* out, std::int64_t lo, std::int64_t hi, M bit) const;

 private:
  void syncNumeric();
  void decimalRun();
};

// Validates a constraint against its column and builds its test.
Result<compiled> compile(const column& col, const Constraint& c);

}  // namespace resk
