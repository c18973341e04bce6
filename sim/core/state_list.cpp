/*
 * Keeps a list of named models, walks them to visit their state field by field, and compares or
 * hashes state held as bytes. A walk follows the order in which models were added, so adding or
 * removing one shifts the position of the fields after it. differing_fields pairs names with
 * fields by position alone, so its names must come from a walk over the same models in the same
 * order.
 */
#include "sim/core/state_list.h"

#include <xxhash.h>

#include <algorithm>
#include <stdexcept>

namespace qor::sim {

void StateList::note_name(std::string_view name) {
  std::string full;
  full.reserve(model_.size() + 1 + name.size());
  full.append(model_).append(".").append(name);
  names_->push_back(std::move(full));
}

void StateList::underflow() {
  // Snapshots are checked before they are restored; running out here is a
  // model whose list changed shape between save and restore.
  throw std::logic_error("state restore ran past the end of the saved state");
}

void StateModels::add(std::string name, ListFunction list) {
  entries_.push_back(Entry{std::move(name), std::move(list)});
}

bool StateModels::remove(std::string_view name) {
  // add does not refuse a name already present; with duplicates, only the earliest entry is
  // removed.
  const auto it = std::find_if(entries_.begin(), entries_.end(), [name](const Entry& e) { return e.name == name; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

bool StateModels::contains(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [name](const Entry& e) { return e.name == name; });
}

void StateModels::walk(StateList& list) const {
  for (const Entry& entry : entries_) {
    list.begin_model(entry.name);
    entry.list(list);
  }
}

std::vector<std::string> StateModels::field_names() const {
  std::vector<std::string> names;
  StateList list = StateList::namer(names);
  walk(list);
  return names;
}

std::vector<std::string> StateModels::model_names() const {
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const Entry& entry : entries_) names.push_back(entry.name);
  return names;
}

std::vector<std::string> differing_fields(const std::vector<std::string>& names, std::span<const std::uint8_t> a,
                                          std::span<const std::uint32_t> a_ends, std::span<const std::uint8_t> b,
                                          std::span<const std::uint32_t> b_ends) {
  std::vector<std::string> differ;
  std::uint32_t a_start = 0, b_start = 0;
  // Each end is also the start of the next field: ends 4 and 6 mean bytes 0 to 3, then 4 to 5.
  // Fields beyond the shorter list are not compared.
  const std::size_t fields = std::min(a_ends.size(), b_ends.size());
  for (std::size_t i = 0; i < fields; ++i) {
    const std::uint32_t a_end = a_ends[i], b_end = b_ends[i];
    // Lengths are compared first because std::equal takes its length from a alone and could
    // otherwise read past b's field.
    const bool same =
        a_end - a_start == b_end - b_start && std::equal(a.begin() + a_start, a.begin() + a_end, b.begin() + b_start);
    if (!same) differ.push_back(i < names.size() ? names[i] : "field " + std::to_string(i));
    a_start = a_end;
    b_start = b_end;
  }
  return differ;
}

// Equal bytes give equal hashes, but equal hashes do not prove equal states.
std::uint64_t state_hash_of(std::span<const std::uint8_t> bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

}  // namespace qor::sim
