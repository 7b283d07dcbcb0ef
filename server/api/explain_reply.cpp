// The explain reply: the engine's analysis as reply records, and their JSON.
#include <algorithm>
#include <cmath>
#include <string>

#include "server/api/explain.hpp"
#include "server/base/format.hpp"

namespace orinthd {
namespace {

void writeRelax(JSONWriter& j, const relaxOut& r) {
  j.BeginObject().Key("constraint").Int(r.Constraint).Key("action").String(r.Action);
  if (r.Value) j.Key("value").Float(*r.Value);
  j.Key("cost").Float(r.Cost).EndObject();
}

void writeRelaxList(JSONWriter& j, const std::vector<relaxOut>& rs) {
  j.BeginArray();
  for (const auto& r : rs) writeRelax(j, r);
  j.EndArray();
}

void writeStrings(JSONWriter& j, const std::vector<std::string>& ss) {
  j.BeginArray();
  for (const auto& s : ss) j.String(s);
  j.EndArray();
}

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

void writeGlobal(JSONWriter& j, const globalOut& g) {
  j.BeginObject().Key("changes");
  writeRelaxList(j, g.Changes);
  j.Key("results").Int(g.Results).Key("cost").Float(g.Cost);
  if (g.Preview) writeStrings(j.Key("preview"), *g.Preview);
  if (g.Members) writeMembers(j.Key("members"), *g.Members);
  if (g.Pareto) {
    j.Key("pareto").BeginArray();
    for (const globalOut& p : *g.Pareto) writeGlobal(j, p);
    j.EndArray();
  }
  j.EndObject();
}

void writeWhyNot(JSONWriter& j, const whyNotOut& w) {
  j.BeginObject().Key("id").String(w.Id).Key("found").Bool(w.Found);
  if (w.Found) {
    j.Key("violations").BeginArray();
    for (const violationOut& v : w.Violations) {
      j.BeginObject().Key("constraint").Int(v.Constraint).Key("value").Raw(v.Value);
      if (v.Distance) j.Key("distance").Float(*v.Distance);
      j.EndObject();
    }
    j.EndArray();
  }
  if (w.Change) writeGlobal(j.Key("change"), *w.Change);
  j.EndObject();
}

}  // namespace

std::vector<relaxOut> relaxations(std::span<const resk::Relaxation> rs) {
  std::vector<relaxOut> out;
  out.reserve(rs.size());
  for (const auto& r : rs) {
    relaxOut o;
    o.Constraint = r.Constraint;
    o.Cost = r.Cost;
    if (r.Adapt) {
      o.Action = "adapt";
      o.Value = r.Value;
    } else {
      o.Action = "clear";
    }
    out.push_back(o);
  }
  return out;
}

explainOut toExplainOut(const resk::Analysis& a, std::int64_t items) {
  explainOut out;
  out.Items = items;
  out.Matching = a.Matching;
  out.Success = a.Success;
  out.Relaxations.reserve(a.GRS.size());
  for (const auto& g : a.GRS) {
    out.Relaxations.push_back(globalOut{.Changes = relaxations(g.Changes), .Results = g.Results, .Cost = g.Cost});
  }
  out.Conflicts.reserve(a.MCS.size());
  for (const auto& k : a.MCS) {
    out.Conflicts.push_back(conflictOut{.Constraints = k.Constraints, .Local = relaxations(k.Local)});
  }
  return out;
}

namespace {

globalOut toGlobalOut(const resk::GlobalRelaxation& g) {
  return globalOut{relaxations(g.Changes), g.Results, g.Cost, {}, {}, {}};
}

std::vector<std::string> idsOf(std::span<const std::int32_t> slots, const itemFacts& facts) {
  std::vector<std::string> out;
  out.reserve(slots.size());
  for (std::int32_t s : slots) {
    const auto it = facts.ids.find(s);
    out.push_back(it == facts.ids.end() ? std::string() : it->second);
  }
  return out;
}

std::vector<whyNotOut> whyNots(const resk::Analysis& a, const explainIn& in, std::span<const std::int64_t> whySlots,
                               const itemFacts& facts) {
  std::vector<whyNotOut> out;
  std::size_t next = 0;  // the engine explains the ids that name an item, in order
  for (std::size_t i = 0; i < in.WhyNot->size(); ++i) {
    whyNotOut& o = out.emplace_back();
    o.Id = (*in.WhyNot)[i];
    if (whySlots[i] < 0 || next >= a.WhyNot.size()) continue;
    const resk::WhyNot& w = a.WhyNot[next];
    o.Found = true;
    for (std::size_t k = 0; k < w.Violations.size(); ++k) {
      const resk::Violation& v = w.Violations[k];
      violationOut& vo = o.Violations.emplace_back();
      vo.Constraint = v.Constraint;
      vo.Value = next < facts.values.size() && k < facts.values[next].size() ? facts.values[next][k] : "null";
      if (!std::isnan(v.Distance)) vo.Distance = v.Distance;
    }
    if (w.Change) o.Change = toGlobalOut(*w.Change);
    ++next;
  }
  return out;
}

}  // namespace

explainOut toExplainOut(const resk::Analysis& a, std::int64_t items, const explainIn& in,
                        std::span<const std::int64_t> whySlots, const itemFacts& facts) {
  explainOut out = toExplainOut(a, items);
  if (in.WithoutCounts) out.WithoutCounts = a.WithoutCounts;
  if (in.Preview) out.Preview = idsOf(a.Preview, facts);
  for (std::size_t g = 0; g < a.GRS.size(); ++g) {
    const resk::GlobalRelaxation& gr = a.GRS[g];
    globalOut& o = out.Relaxations[g];
    if (in.Preview) o.Preview = idsOf(gr.Preview, facts);
    if (in.Members) o.Members = gr.Members;
    if (!in.Pareto) continue;
    o.Pareto.emplace();
    for (const resk::GlobalRelaxation& p : gr.Pareto) o.Pareto->push_back(toGlobalOut(p));
  }
  if (in.anyLocked())
    for (std::size_t k = 0; k < a.MCS.size(); ++k) out.Conflicts[k].Relaxable = !a.MCS[k].Local.empty();
  if (in.WhyNot) out.WhyNot = whyNots(a, in, whySlots, facts);
  if (in.Partial) out.Complete = a.Complete;
  return out;
}

std::string encodeExplainOut(const explainOut& out) {
  JSONWriter j;
  j.Reserve(160 + 96 * out.Relaxations.size() + 96 * out.Conflicts.size());
  j.BeginObject()
      .Key("items")
      .Int(out.Items)
      .Key("matching")
      .Int(out.Matching)
      .Key("success")
      .Bool(out.Success);
  if (out.WithoutCounts) {
    j.Key("withoutCounts").BeginArray();
    for (std::int64_t n : *out.WithoutCounts) j.Int(n);
    j.EndArray();
  }
  if (out.Preview) writeStrings(j.Key("preview"), *out.Preview);
  j.Key("relaxations").BeginArray();
  for (const auto& g : out.Relaxations) writeGlobal(j, g);
  j.EndArray().Key("conflicts").BeginArray();
  for (const auto& k : out.Conflicts) {
    j.BeginObject().Key("constraints").BeginArray();
    for (auto c : k.Constraints) j.Int(c);
    j.EndArray().Key("local");
    writeRelaxList(j, k.Local);
    if (k.Relaxable) j.Key("relaxable").Bool(*k.Relaxable);
    j.EndObject();
  }
  j.EndArray();
  if (out.WhyNot) {
    j.Key("whyNot").BeginArray();
    for (const whyNotOut& w : *out.WhyNot) writeWhyNot(j, w);
    j.EndArray();
  }
  if (out.Complete) j.Key("complete").Bool(*out.Complete);
  j.Key("tookMs").Float(out.TookMs).EndObject();
  return j.Take();
}

}  // namespace orinthd
