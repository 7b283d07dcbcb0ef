/*
 * Checks that the faster versions of the kernels compute what the plain ones do, and that the
 * plain ones are right. Each kernel under test is a struct with an input type, a maker of random
 * inputs and a list of versions that starts with the plain one. The typed test draws one input per
 * length, takes the plain result as the reference and runs the versions the processor supports on
 * that same input. Cases worked by hand then pin the plain results, and the last test covers the
 * cap on the instruction set.
 */
#include "resk/kernels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <vector>

namespace resk {
namespace {

// One version of a kernel: what it needs of the processor, and how to run
// it on an input.
template <class In, class Out>
struct version {
  const char* name;
  isa needs;
  bool bmi2;  // needs BMI2 besides
  // A plain function pointer: the lambdas in the version lists capture nothing, so they convert to
  // it.
  Out (*run)(const In&);
};

template <class In, class Out>
bool runs(const version<In, Out>& v) {
  // The comparison relies on isa's values being ordered from the narrowest set to the widest. It
  // asks cpuIsa, not the capped kernelIsa, so a run under RESK_MAX_ISA still tests the wide
  // versions.
  return v.needs <= cpuIsa() && (!v.bmi2 || cpuBmi2());
}

// --- the kernels under test, each with its inputs and its versions ---

template <class M>
struct countClearKernel {
  struct In {
    std::vector<M> blk;
    std::vector<std::uint8_t> live;
  };
  using Out = std::uint32_t;
  static In make(std::mt19937_64& rng, std::int64_t n) {
    In in;
    for (std::int64_t k = 0; k < n; ++k) {
      // About a third of the masks are clear. The low bit set in the others survives the narrowing
      // to M, so none of them turns into a zero by chance.
      in.blk.push_back(rng() % 3 == 0 ? M{0} : static_cast<M>(rng() | 1));
      in.live.push_back(static_cast<std::uint8_t>(rng() % 4 != 0));
    }
    return in;
  }
  static Out call(std::uint32_t (*fn)(const M*, const std::uint8_t*, std::int64_t), const In& in) {
    return fn(in.blk.data(), in.live.data(), static_cast<std::int64_t>(in.blk.size()));
  }
  static std::vector<version<In, Out>> versions() {
    return {{"plain", isa::plain, false, [](const In& in) { return call(countClearPlain<M>, in); }},
            {"avx512", isa::avx512, false, [](const In& in) { return call(countClearAvx512, in); }},
            {"chosen", isa::plain, false, [](const In& in) { return call(countClear<M>, in); }}};
  }
};

// The slots' places in the arena and the cursors after placing.
struct placed {
  std::vector<std::int32_t> arena;
  std::vector<std::int64_t> cursors;
  bool operator==(const placed&) const = default;
};

// Groups of slots [lo, n) (some freed, -1), some of them wanted, with
// cursors that give each wanted group room for its slots.
template <class Gid>
struct placeInput {
  std::vector<Gid> gid;
  std::int64_t lo = 0;
  std::vector<char> want;
  std::vector<std::int64_t> cursors;
  // The slots of all wanted groups together, which is the exact size of the arena.
  std::size_t room = 0;
  static placeInput make(std::mt19937_64& rng, std::int64_t n, std::size_t groups) {
    placeInput in;
    // Below a length of 5 the range is empty: n = 3 gives [3, 3), while n = 7 gives [2, 7).
    in.lo = n % 5;  // a start off any vector's boundary
    in.want.resize(groups);
    for (char& w : in.want) w = static_cast<char>(rng() % 3 == 0);
    std::vector<std::int64_t> count(groups, 0);
    for (std::int64_t s = 0; s < n; ++s) {
      const auto g = rng() % 8 == 0 ? -1 : static_cast<std::int64_t>(rng() % groups);
      in.gid.push_back(static_cast<Gid>(g));
      // Slots before lo get no room, since the kernel is to skip them; one placed by mistake would
      // shift or overrun the ranges.
      if (s >= in.lo && g >= 0) ++count[static_cast<std::size_t>(g)];
    }
    // An unwanted group gets a cursor but no room, so its cursor equals the start of the next
    // wanted group. With counts 3, 2, 4 and groups 0 and 2 wanted, the cursors are 0, 3, 3 and
    // room is 7. A kernel that wrongly advances an unwanted cursor shows up in the compared
    // cursors.
    for (std::size_t g = 0; g < groups; ++g) {
      in.cursors.push_back(static_cast<std::int64_t>(in.room));
      if (in.want[g]) in.room += static_cast<std::size_t>(count[g]);
    }
    return in;
  }
};

template <class Gid>
struct placeFewKernel {
  using In = placeInput<Gid>;
  using Out = placed;
  using fn = void (*)(const Gid*, std::int64_t, std::int64_t, const char*, std::size_t, std::int64_t*,
                      std::int32_t*);
  // More groups than the vector filter's 512 bits, so that some share a bit.
  static In make(std::mt19937_64& rng, std::int64_t n) {
    return In::make(rng, n, 1 + static_cast<std::size_t>(rng() % 700));
  }
  static Out call(fn f, const In& in) {
    // No slot number is -7, so a place left unwritten differs from the expected arena. The cursors
    // are copied because the kernel advances them and the next version needs the same input.
    placed out{std::vector<std::int32_t>(in.room, -7), in.cursors};
    f(in.gid.data(), in.lo, static_cast<std::int64_t>(in.gid.size()), in.want.data(), in.want.size(),
      out.cursors.data(), out.arena.data());
    return out;
  }
  static std::vector<version<In, Out>> versions() {
    std::vector<version<In, Out>> v{{"plain", isa::plain, false, [](const In& in) { return call(placeFewPlain<Gid>, in); }},
                                    {"chosen", isa::plain, false, [](const In& in) { return call(placeFew<Gid>, in); }}};
    // The AVX-512 version is listed for 16-bit groups only. Under if constexpr the call is not
    // even instantiated for 32-bit ones, where the pointer types would not match.
    if constexpr (sizeof(Gid) == 2)
      v.push_back({"avx512", isa::avx512, false, [](const In& in) { return call(placeFewAvx512, in); }});
    return v;
  }
};

struct placeCellsKernel {
  using In = placeInput<std::int32_t>;
  using Out = placed;
  using fn = void (*)(const std::int32_t*, std::int64_t, std::int64_t, const std::uint32_t*, std::int64_t*,
                      std::int32_t*);
  static In make(std::mt19937_64& rng, std::int64_t n) {
    // Up to 5000 groups, so the wanted bits span as many as 157 words.
    return In::make(rng, n, 1 + static_cast<std::size_t>(rng() % 5000));
  }
  static Out call(fn f, const In& in) {
    // The wanted flags packed 32 to a word, rounded up to whole words: group 37 is bit 5 of word
    // 1.
    std::vector<std::uint32_t> bits((in.want.size() + 31) / 32, 0);
    for (std::size_t c = 0; c < in.want.size(); ++c)
      if (in.want[c]) bits[c / 32] |= std::uint32_t{1} << (c % 32);
    placed out{std::vector<std::int32_t>(in.room, -7), in.cursors};
    f(in.gid.data(), in.lo, static_cast<std::int64_t>(in.gid.size()), bits.data(), out.cursors.data(),
      out.arena.data());
    return out;
  }
  static std::vector<version<In, Out>> versions() {
    return {{"plain", isa::plain, false, [](const In& in) { return call(placeCellsPlain, in); }},
            {"avx512", isa::avx512, false, [](const In& in) { return call(placeCellsAvx512, in); }},
            {"chosen", isa::plain, false, [](const In& in) { return call(placeCells, in); }}};
  }
};

struct subsetSumsKernel {
  using In = std::vector<std::uint32_t>;
  using Out = std::vector<std::uint32_t>;
  // A table of 2^p entries for p up to 13, the lengths below 16 included.
  static In make(std::mt19937_64& rng, std::int64_t n) {
    // The length only picks the table's size: 13 gives 8192 entries, 14 starts again at one, and
    // 130 gives 16. With entries below 1000 the largest sum stays under 8.2 million, well within
    // 32 bits.
    const int p = static_cast<int>(n % 14);
    In a(std::size_t{1} << p);
    for (auto& x : a) x = static_cast<std::uint32_t>(rng() % 1000);
    return a;
  }
  static Out call(void (*f)(std::uint32_t*, int), const In& in) {
    // The kernel works in place, so each version gets a copy of its own.
    Out a = in;
    // The size is a power of two, so its trailing zeros give p back: 16 entries give 4.
    f(a.data(), std::countr_zero(a.size()));
    return a;
  }
  static std::vector<version<In, Out>> versions() {
    return {{"plain", isa::plain, false, [](const In& in) { return call(subsetSumsPlain, in); }},
            {"avx512", isa::avx512, false, [](const In& in) { return call(subsetSumsAvx512, in); }},
            {"chosen", isa::plain, false, [](const In& in) { return call(subsetSums, in); }}};
  }
};

struct countGatheredKernel {
  struct In {
    std::vector<pcount> groups;
    std::uint64_t sel = 0;
  };
  using Out = std::vector<std::uint32_t>;
  // sel of up to 16 bits, in runs and alone, the top bit among them at times.
  static In make(std::mt19937_64& rng, std::int64_t n) {
    In in;
    // Stops at 16 bits, before a run that would pass them, or at random after a run. The cap keeps
    // the result table to 65,536 entries.
    while (std::popcount(in.sel) < 16) {
      const int at = static_cast<int>(rng() % 64), len = 1 + static_cast<int>(rng() % 6);
      // Bits shifted past the top are dropped: a run of 4 at position 62 leaves only bits 62 and
      // 63.
      const std::uint64_t run = ((std::uint64_t{1} << len) - 1) << at;
      if (std::popcount(in.sel | run) > 16) break;
      in.sel |= run;
      if (rng() % 3 == 0) break;
    }
    for (std::int64_t k = 0; k < n; ++k) in.groups.push_back({rng(), static_cast<std::int64_t>(rng() % 50)});
    return in;
  }
  static Out call(void (*f)(std::uint32_t*, std::span<const pcount>, std::uint64_t), const In& in) {
    // One entry for each subset of sel's bits.
    Out z(std::size_t{1} << std::popcount(in.sel), 0);
    f(z.data(), in.groups, in.sel);
    return z;
  }
  static std::vector<version<In, Out>> versions() {
    return {{"plain", isa::plain, false, [](const In& in) { return call(countGatheredPlain, in); }},
            {"bmi2", isa::plain, true, [](const In& in) { return call(countGatheredBmi2, in); }},
            {"chosen", isa::plain, false, [](const In& in) { return call(countGathered, in); }}};
  }
};

struct countPassingKernel {
  struct In {
    std::vector<std::vector<double>> cols;
    std::vector<double> ts;
  };
  using Out = std::int64_t;
  // One to five bounds (the one and two fused, more through the scratch).
  static In make(std::mt19937_64& rng, std::int64_t n) {
    In in;
    const int d = 1 + static_cast<int>(rng() % 5);
    for (int k = 0; k < d; ++k) {
      std::vector<double> col;
      // Whole numbers from 0 to 99 against bounds from 30 to 99 make ties common, so a version
      // that treats equality differently is caught.
      for (std::int64_t s = 0; s < n; ++s) col.push_back(static_cast<double>(rng() % 100));
      in.cols.push_back(std::move(col));
      in.ts.push_back(static_cast<double>(30 + rng() % 70));
    }
    return in;
  }
  static Out call(std::int64_t (*f)(std::span<const double* const>, std::span<const double>, std::size_t,
                                    std::uint64_t*),
                  const In& in) {
    std::vector<const double*> cols;
    for (const auto& c : in.cols) cols.push_back(c.data());
    const std::size_t size = in.cols[0].size();
    // The extra word gives the kernel real storage even at length 0. Only the returned count is
    // compared, not what is left in pass.
    std::vector<std::uint64_t> pass(size + 1);
    return f(cols, in.ts, size, pass.data());
  }
  static std::vector<version<In, Out>> versions() {
    return {{"plain", isa::plain, false, [](const In& in) { return call(countPassingPlain, in); }},
            {"avx2", isa::avx2, false, [](const In& in) { return call(countPassingAvx2, in); }},
            {"avx512", isa::avx512, false, [](const In& in) { return call(countPassingAvx512, in); }},
            {"chosen", isa::plain, false, [](const In& in) { return call(countPassing, in); }}};
  }
};

template <class K>
class KernelTest : public ::testing::Test {};

using Kernels = ::testing::Types<countClearKernel<std::uint8_t>, countClearKernel<std::uint16_t>,
                                 placeFewKernel<std::int16_t>, placeFewKernel<std::int32_t>, placeCellsKernel,
                                 subsetSumsKernel, countGatheredKernel, countPassingKernel>;
TYPED_TEST_SUITE(KernelTest, Kernels);

// Every version the processor runs gives the plain version's result, on
// inputs of every length around the vectors' widths (the tails the wide
// loops leave to the plain one) and some long ones.
TYPED_TEST(KernelTest, VersionsAgreeWithPlain) {
  using K = TypeParam;
  const auto versions = K::versions();
  // The loop below takes entry 0 as the reference, so the order of each versions list matters.
  ASSERT_STREQ(versions[0].name, "plain");
  // A fixed seed repeats the same inputs on every run. The one generator serves all lengths in
  // turn, so a change to how many numbers a make draws also changes the inputs of later lengths.
  std::mt19937_64 rng(20260104);
  std::vector<std::int64_t> lengths;
  for (std::int64_t n = 0; n <= 130; ++n) lengths.push_back(n);
  for (std::int64_t n : {255, 256, 257, 1000, 4096, 4099}) lengths.push_back(n);
  for (std::int64_t n : lengths) {
    SCOPED_TRACE(n);
    const typename K::In in = K::make(rng, n);
    const typename K::Out want = versions[0].run(in);
    for (const auto& v : versions) {
      // Running a version the processor lacks would stop the whole test program with an illegal
      // instruction. A skipped version leaves no trace in the result.
      if (!runs(v)) continue;
      SCOPED_TRACE(v.name);
      ASSERT_EQ(v.run(in), want);
    }
  }
}

// The plain versions are right, not only alike: each against a direct
// reading of its contract on a small input.
TEST(KernelPlainTest, MatchContracts) {
  const std::vector<std::uint16_t> blk{0, 3, 0, 0, 1};
  const std::vector<std::uint8_t> live{1, 1, 0, 1, 1};
  // Slots 0 and 3 count. Slot 2 is clear too, but freed.
  EXPECT_EQ(countClearPlain(blk.data(), live.data(), 5), 2u);

  // 0b101 gathers at bits 0 and 2 to 0b11; masks outside sel are ignored.
  std::vector<std::uint32_t> z(4, 0);
  const std::vector<pcount> groups{{0b101, 3}, {0b111, 2}, {0b010, 5}, {0b100, 1}};
  countGatheredPlain(z.data(), groups, 0b101);
  // The first two groups both gather to 0b11 and add up to 3 + 2 = 5. 0b010 has no bit in sel and
  // goes to entry 0, and 0b100 gathers to 0b10, entry 2.
  EXPECT_EQ(z, (std::vector<std::uint32_t>{5, 0, 1, 5}));

  // Entry x: the sum over the subsets of x.
  std::vector<std::uint32_t> a{1, 2, 4, 8};
  subsetSumsPlain(a.data(), 2);
  // Entry 3 takes all four values, 1 + 2 + 4 + 8 = 15, while entry 2 takes only entries 0 and 2, 1
  // + 4 = 5.
  EXPECT_EQ(a, (std::vector<std::uint32_t>{1, 3, 5, 15}));

  const std::vector<double> c0{1, 5, 3}, c1{9, 0, 2};
  const std::vector<const double*> cols{c0.data(), c1.data()};
  const std::vector<double> ts{3, 2};
  std::vector<std::uint64_t> pass(3);
  // Slot 2 equals both bounds, so a tie passes. Slots 0 and 1 each lie above one bound and below
  // the other.
  EXPECT_EQ(countPassingPlain(cols, ts, 3, pass.data()), 1);  // slot 2 only

  // Slots 1..4 of gid (slot 0 lies before lo), groups 0 and 2 wanted.
  const std::vector<std::int16_t> gid{0, 0, 1, 0, 2};
  const std::vector<char> want{1, 0, 1};
  std::vector<std::int64_t> cp{0, 0, 2};
  std::vector<std::int32_t> arena(3, -1);
  placeFewPlain(gid.data(), 1, 5, want.data(), want.size(), cp.data(), arena.data());
  // Group 0 gets slots 1 and 3 and group 2 gets slot 4; slot 2 belongs to the unwanted group 1 and
  // is left out.
  EXPECT_EQ(arena, (std::vector<std::int32_t>{1, 3, 4}));
  // Each wanted cursor ends just past its group's last slot, and the unwanted group's stays at 0.
  EXPECT_EQ(cp, (std::vector<std::int64_t>{2, 0, 3}));
}

TEST(KernelIsaTest, CapTakesTheNarrowerSet) {
  struct tc {
    isa cpu;
    const char* cap;
    isa want;
  };
  // The cases fix these rules: a cap above the processor's set changes nothing, letter case is
  // ignored, and a name that is not known, such as "sse4" or "avx", falls back to plain.
  const tc cases[] = {
      {isa::avx512, nullptr, isa::avx512}, {isa::avx512, "", isa::avx512},
      {isa::avx512, "avx2", isa::avx2},    {isa::avx512, "PLAIN", isa::plain},
      {isa::avx2, "avx512", isa::avx2},    {isa::plain, "avx512", isa::plain},
      {isa::avx512, "Avx512", isa::avx512}, {isa::avx512, "sse4", isa::plain},
      {isa::avx2, "avx", isa::plain},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.cap == nullptr ? "(unset)" : c.cap);
    EXPECT_EQ(cappedIsa(c.cpu, c.cap), c.want);
  }
  EXPECT_LE(kernelIsa(), cpuIsa());
  // The expected value is worked out from the same environment variable, so the test holds
  // whatever cap it is run under.
  EXPECT_EQ(kernelIsa(), cappedIsa(cpuIsa(), std::getenv("RESK_MAX_ISA")));
}

}  // namespace
}  // namespace resk
