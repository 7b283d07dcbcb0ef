#include "server/api/explain.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "server/http/decode.hpp"
#include "server/base/format.hpp"
#include "server/base/jsondecode.hpp"
#include "server/http/ratelimit.hpp"
#include "server/http/reply.hpp"
#include "server/api/limits.hpp"
#include "server/api/server.hpp"

namespace orinthd {
namespace {

// The most slot tests (slots times constraints) of an explain answered by
// counting on the connection's own thread: some tens of microseconds.
constexpr std::int64_t kInPlaceSlotTests = std::int64_t{1} << 18;

constexpr std::string_view kTooComplex =
    "this query has too many conflicting combinations of constraints to explain within the work "
    "budget: send fewer constraints or a smaller maxSize";


// Parsers kept for reuse: a parser keeps its buffers from one document to
// the next, so a reused one reads a small request without allocating. Ones
// grown large by a big request are not kept, and the pool keeps about as
// many as can be busy at once: a parser costs some fifteen times its
// capacity, so what the pool holds stays within a few megabytes.
std::shared_ptr<simdjson::dom::parser> takeParser() {
  struct pool {
    std::mutex mu;
    std::vector<std::unique_ptr<simdjson::dom::parser>> kept;
  };
  // Never destroyed: a handler may still give a parser back during exit.
  static pool* const shared = new pool;
  constexpr std::size_t kKeep = 16;
  constexpr std::size_t kKeepCapacity = 16 * 1024;
  std::unique_ptr<simdjson::dom::parser> p;
  {
    std::lock_guard lock(shared->mu);
    if (!shared->kept.empty()) {
      p = std::move(shared->kept.back());
      shared->kept.pop_back();
    }
  }
  if (!p) p = std::make_unique<simdjson::dom::parser>();
  return std::shared_ptr<simdjson::dom::parser>(p.release(), [](simdjson::dom::parser* q) {
    std::unique_ptr<simdjson::dom::parser> owned(q);
    if (owned->capacity() > kKeepCapacity) return;
    std::lock_guard lock(shared->mu);
    if (shared->kept.size() < kKeep) shared->kept.push_back(std::move(owned));
  });
}

using simdjson::dom::element;
using simdjson::dom::element_type;

// ---- request decoding ------------------------------------------------------

constexpr std::string_view constraintFields[] = {"attr", "op", "value", "values", "locked", "weight"};
constexpr std::string_view explainFields[] = {"constraints", "minItems",      "maxSize", "order",
                                              "withoutCounts", "preview", "members", "pareto",
                                              "whyNot",      "partial"};

// An operand member: null counts as absent.
jsonOperand operand(element v) { return v.is_null() ? jsonOperand{} : jsonOperand{v}; }

// An optional member: null counts as absent.
template <class T, class Get>
resk::Status getOptional(element v, std::optional<T>& out, Get get) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T x{};
  if (auto st = get(v, x); !st) return st;
  out = std::move(x);
  return {};
}

resk::Status decodeConstraintIn(element e, constraintIn& c) {
  return decodeObject(e, constraintFields, /*strict=*/true,
                      [&c](std::size_t f, element v) -> resk::Status {
                        switch (f) {
                          case 0: return getString(v, c.Attr);
                          case 1: return getString(v, c.Op);
                          case 2: c.Value = operand(v); return {};
                          case 3: c.Values = operand(v); return {};
                          case 4: return getBool(v, c.Locked);
                          default: return getOptional(v, c.Weight, getDouble);
                        }
                      });
}

// ---- constraint conversion -------------------------------------------------

resk::Error convError(std::string msg) { return resk::Error(std::move(msg)); }

// A JSON number as a double; a literal beyond the float64 range arrives as
// a beyondRange object and is no number here.
bool numberOf(element e, double& out) {
  switch (e.type()) {
    case element_type::INT64: out = static_cast<double>(e.get_int64().value_unsafe()); return true;
    case element_type::UINT64: out = static_cast<double>(e.get_uint64().value_unsafe()); return true;
    case element_type::DOUBLE: out = e.get_double().value_unsafe(); return true;
    default: return false;
  }
}

std::span<const std::string_view> opsOfKind(std::string_view kind) {
  for (const auto& [k, ops] : kindOps) {
    if (k == kind) return ops;
  }
  return {};
}

}  // namespace

resk::Status decodeExplainIn(element root, explainIn& in) {
  return decodeObject(
      root, explainFields, /*strict=*/true, [&in](std::size_t f, element v) -> resk::Status {
        switch (f) {
          case 0:
            in.Constraints.clear();
            return decodeArray(v, [&in](std::size_t, element e) -> resk::Status {
              in.Constraints.emplace_back();
              return decodeConstraintIn(e, in.Constraints.back());
            });
          case 1: return getInt64(v, in.MinItems);
          case 2: return getInt64(v, in.MaxSize);
          case 3: return getString(v, in.Order);
          case 4: return getBool(v, in.WithoutCounts);
          case 5: return getOptional(v, in.Preview, getInt64);
          case 6: return getBool(v, in.Members);
          case 7: return getBool(v, in.Pareto);
          case 8: return getOptional(v, in.WhyNot, getStringList);
          default: return getBool(v, in.Partial);
        }
      });
}

bool explainIn::anyLocked() const {
  return std::any_of(Constraints.begin(), Constraints.end(), [](const constraintIn& c) { return c.Locked; });
}

bool opAllowed(std::string_view kind, std::string_view op) {
  for (std::string_view o : opsOfKind(kind)) {
    if (o == op) return true;
  }
  return false;
}

resk::Result<resk::Constraint> toConstraint(const Schema& schema, std::string_view attr,
                                            std::string_view op, jsonOperand value,
                                            jsonOperand values) {
  const AttrDef* def = schema.attr(attr);
  if (def == nullptr) return std::unexpected(convError("unknown attribute " + quote(attr)));
  const std::pair<std::string_view, resk::Op>* named = nullptr;
  for (const auto& entry : opNames) {
    if (entry.first == op) named = &entry;
  }
  if (named == nullptr) return std::unexpected(convError("unknown op " + quote(op)));
  const std::string_view kind = def->Kind;
  if (!opAllowed(kind, op)) {
    auto allowed = opsOfKind(kind);
    return std::unexpected(convError("op " + quote(op) + " is not valid on the " +
                                     std::string(kind) + " attribute " + quote(attr) +
                                     " (valid: " +
                                     formatList(std::vector<std::string_view>(allowed.begin(),
                                                                              allowed.end())) +
                                     ")"));
  }

  resk::Constraint c;
  c.Attr = std::string(attr);
  c.Op = named->second;
  const bool numeric = kind == "numeric";
  const bool list = op == "in" || op == "notIn" || kind == "set";

  if (!list) {
    if (!value || values) {
      return std::unexpected(convError("op " + quote(op) + " takes a single \"value\""));
    }
    if (numeric) {
      if (!numberOf(*value, c.Num)) {
        return std::unexpected(convError("\"value\" must be a finite number"));
      }
    } else {
      if (!value->is_string()) return std::unexpected(convError("\"value\" must be a string"));
      c.Text = std::string(value->get_string().value_unsafe());
    }
    return c;
  }

  if (!values || value) {
    return std::unexpected(
        convError("op " + quote(op) + " takes \"values\" (a non-empty array)"));
  }
  if (numeric) {
    if (!values->is_array()) {
      return std::unexpected(convError("\"values\" must be an array of numbers"));
    }
    auto arr = values->get_array().value_unsafe();
    c.Nums.reserve(arr.size());
    for (element e : arr) {
      double x = 0;
      if (!e.is_null() && !numberOf(e, x)) {
        return std::unexpected(convError("\"values\" must be an array of numbers"));
      }
      c.Nums.push_back(x);
    }
    if (c.Nums.empty()) return std::unexpected(convError("\"values\" is empty"));
  } else {
    if (!values->is_array()) {
      return std::unexpected(convError("\"values\" must be an array of strings"));
    }
    auto arr = values->get_array().value_unsafe();
    c.Texts.reserve(arr.size());
    for (element e : arr) {
      if (e.is_null()) {
        c.Texts.emplace_back();
      } else if (e.is_string()) {
        c.Texts.emplace_back(e.get_string().value_unsafe());
      } else {
        return std::unexpected(convError("\"values\" must be an array of strings"));
      }
    }
    if (c.Texts.empty()) return std::unexpected(convError("\"values\" is empty"));
  }
  return c;
}

namespace {

// The analysis options of a request, checked against the configuration;
// nullopt once a 400 has been written.
std::optional<resk::Options> explainOptions(statusWriter& w, const Config& cfg, const explainIn& in) {
  const auto count = static_cast<std::int64_t>(in.Constraints.size());
  if (count > cfg.MaxConstraints) {
    fail(w, 400, "too_many_constraints",
         std::to_string(count) + " constraints, the maximum is " +
             std::to_string(cfg.MaxConstraints));
    return std::nullopt;
  }
  if (in.MinItems < 0 || in.MaxSize < 0) {
    fail(w, 400, "bad_options", "minItems and maxSize must not be negative");
    return std::nullopt;
  }
  resk::Options opt;
  opt.MinItems = in.MinItems == 0 ? 1 : in.MinItems;
  if (in.Order == "cost" || in.Order.empty()) {
    opt.Order = resk::OrderCost;
  } else if (in.Order == "canonical") {
    opt.Order = resk::OrderCanonical;
  } else {
    fail(w, 400, "bad_options", "order must be \"cost\" or \"canonical\"");
    return std::nullopt;
  }
  if (in.MaxSize > cfg.MaxExplainSize) {
    fail(w, 400, "bad_options", "maxSize is at most " + std::to_string(cfg.MaxExplainSize));
    return std::nullopt;
  }
  opt.MaxSize = in.MaxSize;
  // The engine reads a negative size as no limit, so a negative setting
  // here means the same as 0.
  if (opt.MinItems > 1 && opt.MaxSize == 0) opt.MaxSize = cfg.DefaultMinItemsSize;
  opt.MaxWork = cfg.MaxExplainWork;
  opt.FastSearch = cfg.FastSearch;
  for (std::size_t i = 0; i < in.Constraints.size(); ++i) {
    const constraintIn& c = in.Constraints[i];
    if (c.Locked) opt.Locked |= std::uint64_t{1} << i;
    if (!c.Weight) continue;
    // A JSON number is finite; one beyond the range of doubles is refused
    // while decoding.
    if (!(*c.Weight > 0 && *c.Weight <= kMaxWeight)) {
      fail(w, 400, "bad_options",
           "constraint " + std::to_string(i) + ": weight must be a positive number of at most " +
               std::to_string(static_cast<std::int64_t>(kMaxWeight)));
      return std::nullopt;
    }
    opt.Weights.resize(in.Constraints.size(), 1.0);
    opt.Weights[i] = *c.Weight;
  }
  if (in.Preview && (*in.Preview < 0 || *in.Preview > kMaxPreview)) {
    fail(w, 400, "bad_options", "preview must be between 0 and " + std::to_string(kMaxPreview));
    return std::nullopt;
  }
  if (in.WhyNot && in.WhyNot->size() > kMaxWhyNot) {
    fail(w, 400, "bad_options", "whyNot holds at most " + std::to_string(kMaxWhyNot) + " ids");
    return std::nullopt;
  }
  opt.WithoutCounts = in.WithoutCounts;
  opt.Preview = in.Preview.value_or(0);
  opt.Members = in.Members;
  opt.Pareto = in.Pareto;
  opt.Partial = in.Partial;
  return opt;
}

// An item's value of the attribute named attr as JSON (null when missing).
std::string valueJSON(const resk::Catalog& cat, std::string_view attr, std::int64_t slot) {
  JSONWriter j;
  for (std::size_t k = 0; k < cat.Columns(); ++k) {
    if (cat.Attr(k).Name != attr) continue;
    switch (cat.Attr(k).Kind) {
      case resk::KindNumeric: {
        const double x = cat.Num(k, slot);
        if (std::isnan(x)) j.Null();
        else j.Float(x);
        break;
      }
      case resk::KindText:
        if (auto t = cat.Text(k, slot)) j.String(*t);
        else j.Null();
        break;
      default: {
        std::vector<std::string_view> ms;
        if (!cat.Members(k, slot, ms)) {
          j.Null();
          break;
        }
        j.BeginArray();
        for (std::string_view m : ms) j.String(m);
        j.EndArray();
      }
    }
    return j.Take();
  }
  return "null";
}

// The ids and values the answer's extra parts show, read from the store
// while its lock is held.
itemFacts collectFacts(const resk::Analysis& a, const explainIn& in, const store& st)
    REQUIRES_SHARED(st.contentMu()) {
  itemFacts f;
  const idList& ids = st.ids();
  auto name = [&](std::int32_t s) { f.ids.try_emplace(s, ids[static_cast<std::size_t>(s)]); };
  for (std::int32_t s : a.Preview) name(s);
  for (const resk::GlobalRelaxation& g : a.GRS)
    for (std::int32_t s : g.Preview) name(s);
  for (const resk::WhyNot& w : a.WhyNot) {
    std::vector<std::string>& vals = f.values.emplace_back();
    for (const resk::Violation& v : w.Violations)
      vals.push_back(valueJSON(st.catalog(), in.Constraints[static_cast<std::size_t>(v.Constraint)].Attr, w.Slot));
  }
  return f;
}

}  // namespace

// ---- handlers --------------------------------------------------------------

void Server::handlePreflight(statusWriter& w, Request& req) { preflight(w, req, "POST, OPTIONS"); }

namespace {

// A checked explain request and what its gated step needs: the store it
// asks about, and the parser that the request's operands point into, which
// travels with them (declared before them, so it is destroyed after them).
struct explainCall {
  std::shared_ptr<store> st;
  std::shared_ptr<simdjson::dom::parser> parser;
  explainIn in;
  resk::Options opt;
  histogram* analysisTime;
  bool journaled = false;  // replies name the revision analysed

  // Only a plain question is settled by counting alone.
  [[nodiscard]] bool plain() const {
    return !in.WithoutCounts && !in.Preview && !in.Members && !in.Pareto && !in.WhyNot && !in.Partial &&
           !in.anyLocked();
  }
};

// Reads the body into a request and checks its options; nullopt once the
// refusal has been written.
std::optional<explainCall> decodeExplain(statusWriter& w, const Request& req, const Config& cfg,
                                         std::shared_ptr<store> st, histogram& analysisTime) {
  explainCall call{.st = std::move(st), .parser = takeParser(), .in = {}, .opt = {}, .analysisTime = &analysisTime};
  explainIn& in = call.in;
  if (!decodeBody(w, req, explainBodyCap(cfg), *call.parser,
                  [&in](element root) { return decodeExplainIn(root, in); }, /*markBeyondRange=*/true)) {
    return std::nullopt;
  }
  auto opt = explainOptions(w, cfg, in);
  if (!opt) return std::nullopt;
  call.opt = std::move(*opt);
  return call;
}

// The request's constraints converted against schema, in request order; the
// first that fails gives the reply's "constraint %d: %v" message.
resk::Result<std::vector<resk::Constraint>> convertConstraints(const Schema& schema, const explainIn& in) {
  std::vector<resk::Constraint> cs;
  cs.reserve(in.Constraints.size());
  for (std::size_t i = 0; i < in.Constraints.size(); ++i) {
    const constraintIn& c = in.Constraints[i];
    auto conv = toConstraint(schema, c.Attr, c.Op, c.Value, c.Values);
    if (!conv) return std::unexpected(conv.error().Wrap("constraint " + std::to_string(i)));
    cs.push_back(std::move(*conv));
  }
  return cs;
}

// The slot of each id to explain (-1 for none), named while the store's lock
// is held, and the options that ask for the ids that name an item.
std::vector<std::int64_t> whyNotSlots(const explainCall& call, const store& st,
                                      std::optional<resk::Options>& withWhy) REQUIRES_SHARED(st.contentMu()) {
  std::vector<std::int64_t> whySlots;
  if (!call.in.WhyNot) return whySlots;
  withWhy = call.opt;
  for (const std::string& id : *call.in.WhyNot) {
    whySlots.push_back(st.slotOf(id));
    if (whySlots.back() >= 0) withWhy->WhyNot.push_back(whySlots.back());
  }
  return whySlots;
}

// The reply to an analysis: its refusal, or the answer with the time taken
// since start.
void replyExplain(statusWriter& w, const resk::Result<resk::Analysis>& res, std::int64_t items,
                  const explainIn& in, std::span<const std::int64_t> whySlots, const itemFacts& facts,
                  std::chrono::steady_clock::time_point start) {
  if (!res) {
    if (res.error().Is(resk::ErrTooComplex)) {
      fail(w, 422, "too_complex", kTooComplex);
    } else {
      fail(w, 422, "cannot_explain", res.error().Msg());
    }
    return;
  }
  const auto took =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                            start);
  writeJSON(w, 200, encodeExplain(*res, items, in, whySlots, facts, static_cast<double>(took.count()) / 1000.0));
}

// The gated step (see gatedStep): converts and analyses under the store's
// read lock, then replies. Asked to be quick, it answers only a plain
// question over a small catalog that counting settles, and never waits for
// the store: a writer may hold it for long.
bool explainStep(statusWriter& w, const explainCall& call, bool quickOnly) {
  const auto start = std::chrono::steady_clock::now();
  const std::shared_ptr<store>& st = call.st;
  const explainIn& in = call.in;
  const bool plain = call.plain();
  if (quickOnly && !plain) return false;
  store::reader lock(*st, std::defer_lock);
  if (!quickOnly) lock.lock();
  else if (!lock.try_lock()) return false;
  if (quickOnly && st->catalog().Slots() * std::ssize(in.Constraints) > kInPlaceSlotTests) {
    return false;
  }
  auto cs = convertConstraints(*st->schema(), in);
  if (!cs) {
    lock.unlock();
    fail(w, 400, "bad_constraint", cs.error().Msg());
    return true;
  }
  std::optional<resk::Options> withWhy;
  const std::vector<std::int64_t> whySlots = whyNotSlots(call, *st, withWhy);
  auto res = quickOnly ? st->catalog().AnalyzeByCounting(*cs, call.opt)
                       : std::optional(st->catalog().Analyze(*cs, withWhy ? *withWhy : call.opt));
  if (!res) return false;
  const std::int64_t items = st->catalog().Len();
  const std::uint64_t revision = st->revision.load();  // of the content analysed
  itemFacts facts;
  if (*res && !plain) facts = collectFacts(**res, in, *st);
  lock.unlock();
  call.analysisTime->observe(std::chrono::steady_clock::now() - start);
  if (call.journaled && *res) w.Set("X-Orinth-Revision", std::to_string(revision));
  replyExplain(w, *res, items, in, whySlots, facts, start);
  return true;
}

}  // namespace

gatedStep Server::handleExplain(statusWriter& w, Request& req) {
  auto st = publicRead(w, req);
  if (!st) return nullptr;
  auto call = decodeExplain(w, req, cfg, std::move(st), metrics.explainAnalysis);
  if (!call) return nullptr;
  call->journaled = catalogs.journaled();
  // The rest holds a slot of the explain gate; the frame takes it, runs
  // this on its gated pool and gives it back once the reply is written.
  return [call = std::move(*call)](statusWriter& w, bool quickOnly) { return explainStep(w, call, quickOnly); };
}

}  // namespace orinthd
