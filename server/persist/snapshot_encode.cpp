// Writing a store's content in the snapshot format, read in place.

#include "server/persist/snapshot_format.hpp"

#include <vector>

#include "server/persist/snapshot_encode.hpp"

namespace orinthd {
namespace {

// A store's catalog read in place, as a record of it would hold it: the
// live slots in order, a missing text as "" and a missing set as no members.
struct liveSource {
  const resk::Catalog& cat;
  const idList& idsBySlot;
  std::size_t attrs;
  std::vector<std::int64_t> live;  // the live slots, ascending
  std::vector<int> kinds;          // per attribute: its column's kind, -1 for none
  // Per set column, whether each item has a set: members() fills it, null()
  // reads it (the Null lists come after the Sets lists).
  mutable std::vector<std::vector<char>> present;

  liveSource(const resk::Catalog& c, const idList& byslot, std::size_t a)
      : cat(c), idsBySlot(byslot), attrs(a), kinds(a, -1), present(a) {
    for (std::size_t j = 0; j < a && j < cat.Columns(); ++j) kinds[j] = cat.Attr(j).Kind;
    live.reserve(static_cast<std::size_t>(cat.Len()));
    for (std::int64_t s = 0; s < cat.Slots(); ++s)
      if (cat.Alive(s)) live.push_back(s);
  }
  [[nodiscard]] std::size_t columns(int) const { return attrs; }
  [[nodiscard]] std::size_t count(std::size_t j, resk::Kind want) const {
    return kinds[j] == want ? live.size() : 0;
  }
  [[nodiscard]] std::size_t ids() const { return live.size(); }
  [[nodiscard]] std::string_view id(std::size_t k) const { return idsBySlot[static_cast<std::size_t>(live[k])]; }
  [[nodiscard]] std::size_t nums(std::size_t j) const { return count(j, resk::KindNumeric); }
  [[nodiscard]] double num(std::size_t j, std::size_t k) const { return cat.Num(j, live[k]); }
  [[nodiscard]] std::size_t strs(std::size_t j) const { return count(j, resk::KindText); }
  [[nodiscard]] std::string_view str(std::size_t j, std::size_t k) const {
    return cat.Text(j, live[k]).value_or(std::string_view());
  }
  [[nodiscard]] std::size_t sets(std::size_t j) const { return count(j, resk::KindSet); }
  void members(std::size_t j, std::size_t k, std::vector<std::string_view>& out) const {
    out.clear();
    if (present[j].empty()) present[j].resize(live.size());
    present[j][k] = cat.Members(j, live[k], out) ? 1 : 0;
  }
  [[nodiscard]] std::size_t nulls(std::size_t j) const { return strs(j) + sets(j); }
  [[nodiscard]] bool null(std::size_t j, std::size_t k) const {
    if (kinds[j] == resk::KindText) return !cat.Text(j, live[k]).has_value();
    return present[j][k] == 0;
  }
};

}  // namespace

resk::Status encodeStore(const store& st, int fd, snapStamp* stamp) {
  store::reader lock(st);
  const Schema& schema = *st.schema();
  const liveSource src(st.catalog(), st.ids(), schema.Attributes.size());
  if (stamp) *stamp = snapStamp{.revision = st.revision.load(), .epoch = st.epoch.load()};
  return encodeRecord(1, st.name, &schema, st.readKeyNow(), src, fd, stamp);
}

}  // namespace orinthd
