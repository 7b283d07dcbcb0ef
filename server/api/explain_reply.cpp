// The explain reply, written straight from the engine's analysis.
#include <cmath>
#include <string>

#include "server/api/explain.hpp"

namespace orinthd {
namespace {

// What the writers below need besides the analysis.
struct replyParts {
  // References and a view only: the arguments of encodeExplain must outlive this.
  const explainIn& in;
  std::span<const std::int64_t> whySlots;
  const itemFacts& facts;
};

void writeRelaxList(JSONWriter& j, const std::vector<resk::Relaxation>& rs) {
  j.BeginArray();
  for (const resk::Relaxation& r : rs) {
    j.BeginObject().Key("constraint").Int(r.Constraint).Key("action").String(r.Adapt ? "adapt" : "clear");
    if (r.Adapt) j.Key("value").Float(r.Value);
    j.Key("cost").Float(r.Cost).EndObject();
  }
  j.EndArray();
}

void writeStrings(JSONWriter& j, const std::vector<std::string>& ss) {
  j.BeginArray();
  for (const auto& s : ss) j.String(s);
  j.EndArray();
}

// The ids of slots, as a JSON array ("" for a slot the facts do not name).
void writeIDs(JSONWriter& j, std::span<const std::int32_t> slots, const itemFacts& facts) {
  j.BeginArray();
  for (const std::int32_t s : slots) {
    const auto it = facts.ids.find(s);
    j.String(it == facts.ids.end() ? std::string_view() : std::string_view(it->second));
  }
  j.EndArray();
}

// The key names the direction and holds the alternatives, each with its own result count, as in
// {"constraint":2,"remove":[{"values":["a"],"results":5}]}.
void writeMembers(JSONWriter& j, const std::vector<resk::MemberRelaxation>& ms) {
  j.BeginArray();
  for (const resk::MemberRelaxation& m : ms) {
    j.BeginObject().Key("constraint").Int(m.Constraint).Key(m.Remove ? "remove" : "add").BeginArray();
    for (const resk::MemberChange& c : m.Changes) {
      j.BeginObject().Key("values");
      writeStrings(j, c.Values);
      j.Key("results").Int(c.Results).EndObject();
    }
    j.EndArray().EndObject();
  }
  j.EndArray();
}

// A global relaxation; with parts, the preview, members and Pareto
// alternatives the request asked for (a Pareto entry or a why-not change
// is written bare).
void writeGlobal(JSONWriter& j, const resk::GlobalRelaxation& g, const replyParts* parts) {
  j.BeginObject().Key("changes");
  writeRelaxList(j, g.Changes);
  j.Key("results").Int(g.Results).Key("cost").Float(g.Cost);
  if (parts) {
    // Tests that preview was sent, not its size, so an explicit 0 still gets the member.
    if (parts->in.Preview) writeIDs(j.Key("preview"), g.Preview, parts->facts);
    if (parts->in.Members) writeMembers(j.Key("members"), g.Members);
    if (parts->in.Pareto) {
      j.Key("pareto").BeginArray();
      // Null parts also ends the recursion after one level, whatever lists p itself carries.
      for (const resk::GlobalRelaxation& p : g.Pareto) writeGlobal(j, p, nullptr);
      j.EndArray();
    }
  }
  j.EndObject();
}

// Needs in.WhyNot set and one whySlots entry per id. Two positions advance separately: i over the
// requested ids, next over the analysis, which has no entry for an id without an item. With
// whySlots {7, -1, 3}, the first id takes a.WhyNot[0], the second is written as not found and
// leaves next at 1, and the third takes a.WhyNot[1].
void writeWhyNots(JSONWriter& j, const resk::Analysis& a, const replyParts& parts) {
  const auto& ids = *parts.in.WhyNot;
  j.Key("whyNot").BeginArray();
  std::size_t next = 0;  // the engine explains the ids that name an item, in order
  for (std::size_t i = 0; i < ids.size(); ++i) {
    j.BeginObject().Key("id").String(ids[i]);
    if (parts.whySlots[i] < 0 || next >= a.WhyNot.size()) {
      j.Key("found").Bool(false).EndObject();
      continue;
    }
    const resk::WhyNot& w = a.WhyNot[next];
    // facts.values runs parallel to a.WhyNot, not to the requested ids, hence next and not i.
    const auto* values = next < parts.facts.values.size() ? &parts.facts.values[next] : nullptr;
    j.Key("found").Bool(true).Key("violations").BeginArray();
    for (std::size_t k = 0; k < w.Violations.size(); ++k) {
      const resk::Violation& v = w.Violations[k];
      j.BeginObject().Key("constraint").Int(v.Constraint).Key("value");
      // The text is already JSON, made by valueJSON, so it goes in raw; String would quote it a
      // second time.
      j.Raw(values && k < values->size() ? std::string_view((*values)[k]) : std::string_view("null"));
      // NaN marks a violation without a distance, and JSON has no way to write it as a number.
      if (!std::isnan(v.Distance)) j.Key("distance").Float(v.Distance);
      j.EndObject();
    }
    j.EndArray();
    if (w.Change) writeGlobal(j.Key("change"), *w.Change, nullptr);
    j.EndObject();
    ++next;
  }
  j.EndArray();
}

}  // namespace

// Runs after handleExplain has released the store's lock, so it must take item ids and values from
// facts and never from the catalog. Optional members appear according to what in asked for, not
// according to whether the analysis holds data for them.
std::string encodeExplain(const resk::Analysis& a, std::int64_t items, const explainIn& in,
                          std::span<const std::int64_t> whySlots, const itemFacts& facts, double tookMs) {
  const replyParts parts{in, whySlots, facts};
  JSONWriter j;
  // A size guess from the list lengths: 2 relaxations and 3 conflicts give 160 + 192 + 288 = 640
  // bytes. The optional parts are not counted.
  j.Reserve(160 + 96 * a.GRS.size() + 96 * a.MCS.size());
  j.BeginObject().Key("items").Int(items).Key("matching").Int(a.Matching).Key("success").Bool(a.Success);
  if (in.WithoutCounts) {
    j.Key("withoutCounts").BeginArray();
    for (const std::int64_t n : a.WithoutCounts) j.Int(n);
    j.EndArray();
  }
  if (in.Preview) writeIDs(j.Key("preview"), a.Preview, facts);
  j.Key("relaxations").BeginArray();
  for (const resk::GlobalRelaxation& g : a.GRS) writeGlobal(j, g, &parts);
  j.EndArray().Key("conflicts").BeginArray();
  // Scans the constraints, so it is done once before the loop. One locked constraint anywhere puts
  // "relaxable" on each conflict, even those that do not involve it.
  const bool locked = in.anyLocked();
  for (const resk::Conflict& k : a.MCS) {
    j.BeginObject().Key("constraints").BeginArray();
    for (const std::int64_t c : k.Constraints) j.Int(c);
    j.EndArray().Key("local");
    writeRelaxList(j, k.Local);
    // A conflict of locked constraints only has nothing to offer.
    if (locked) j.Key("relaxable").Bool(!k.Local.empty());
    j.EndObject();
  }
  j.EndArray();
  if (in.WhyNot) writeWhyNots(j, a, parts);
  if (in.Partial) j.Key("complete").Bool(a.Complete);
  // Measured by the caller before encoding, so the time spent building this text is not included.
  j.Key("tookMs").Float(tookMs).EndObject();
  return j.Take();
}

}  // namespace orinthd
