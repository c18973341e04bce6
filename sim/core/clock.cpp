/*
 * Keeps simulated time and runs scheduled events in time order. A binary heap orders them, and a
 * slot table holds what each one does. Heap entries and slots refer to each other, so a cancelled
 * event is taken out of the heap without searching it. Events of a named owner carry plain numbers
 * and can be saved; callbacks hold code and are left out of the saved state. A restore goes in
 * steps: list_state fills saved_, check_restored compares it with the owners present, and
 * apply_restored replaces the live owner events.
 */
#include "sim/core/clock.h"

#include <algorithm>

#include "sim/core/stop_signal.h"

namespace qor::sim {

// A known name keeps its id and is bound to the new object, so events already pending under that
// id reach the new object. Ids are indexes into owners_, which is why remove_owner clears the
// pointer but leaves the entry in place.
VirtualClock::OwnerId VirtualClock::add_owner(std::string_view name, EventOwner& owner) {
  for (std::size_t i = 0; i < owners_.size(); ++i) {
    if (owners_[i].name == name) {
      owners_[i].owner = &owner;
      return static_cast<OwnerId>(i);
    }
  }
  owners_.push_back(Owner{std::string(name), &owner});
  return static_cast<OwnerId>(owners_.size() - 1);
}

void VirtualClock::remove_owner(OwnerId owner) {
  if (owner >= owners_.size()) return;
  // Backwards, because release_slot fills the gap in owner_slots_ with its last element.
  // Cancelling index 1 of {a, b, c} moves c there, and c has already been checked.
  for (std::size_t i = owner_slots_.size(); i-- > 0;) {
    const std::uint32_t slot = owner_slots_[i];
    if (slots_[slot].owner == owner) cancel(slots_[slot].id);
  }
  owners_[owner].owner = nullptr;
}

std::uint32_t VirtualClock::take_slot() {
  if (!free_slots_.empty()) {
    const std::uint32_t slot = free_slots_.back();
    free_slots_.pop_back();
    return slot;
  }
  slots_.emplace_back();
  return static_cast<std::uint32_t>(slots_.size() - 1);
}

void VirtualClock::release_slot(std::uint32_t slot) {
  Slot& s = slots_[slot];
  s.live = false;
  s.callback = nullptr;
  if (s.type == SlotKind::kOwner) {
    const auto it = std::find(owner_slots_.begin(), owner_slots_.end(), slot);
    *it = owner_slots_.back();
    owner_slots_.pop_back();
  } else if (s.type == SlotKind::kClosure) {
    --pending_closures_;
  }
  free_slots_.push_back(slot);
}

// A time in the past is raised to the present: with now_ at 100, an event asked for at 40 is due
// at 100. next_order_ grows with each push, whatever the kind of event.
void VirtualClock::push(Ticks when, std::uint32_t slot) {
  slots_[slot].live = true;
  heap_.push_back(Entry{when < now_ ? now_ : when, next_order_++, slot});
  slots_[slot].heap_index = static_cast<std::uint32_t>(heap_.size() - 1);
  sift_up(heap_.size() - 1);
}

VirtualClock::EventId VirtualClock::schedule_at(Ticks when, OwnerId owner, std::uint32_t kind, std::uint64_t arg) {
  const std::uint32_t slot = take_slot();
  Slot& s = slots_[slot];
  s.type = SlotKind::kOwner;
  // Only owner events draw from next_sequence_, so callbacks do not shift the ids that go into a
  // saved state.
  s.id = next_sequence_++;
  s.owner = owner;
  s.kind = kind;
  s.arg = arg;
  owner_slots_.push_back(slot);
  const EventId id = s.id;
  push(when, slot);
  return id;
}

VirtualClock::EventId VirtualClock::schedule_callback(Ticks when, Callback callback, bool observer) {
  const std::uint32_t slot = take_slot();
  Slot& s = slots_[slot];
  s.type = observer ? SlotKind::kObserver : SlotKind::kClosure;
  s.callback = std::move(callback);
  // The generation makes an id from an earlier use of this slot fail to match in cancel. It stays
  // within 31 bits, skips 0 and sits above the slot number: generation 3 in slot 5 gives
  // 0x3'0000'0005, plus kCallbackIdBit.
  s.generation = (s.generation + 1) & 0x7FFF'FFFFu;
  if (s.generation == 0) s.generation = 1;
  s.id = kCallbackIdBit | (static_cast<EventId>(s.generation) << 32) | slot;
  if (!observer) ++pending_closures_;
  const EventId id = s.id;
  push(when, slot);
  return id;
}

int VirtualClock::find_owner_event(EventId id) const {
  for (const std::uint32_t slot : owner_slots_) {
    if (slots_[slot].id == id) return static_cast<int>(slot);
  }
  return -1;
}

bool VirtualClock::cancel(EventId id) {
  if (id == 0) return false;
  std::uint32_t slot;
  if ((id & kCallbackIdBit) != 0) {
    slot = static_cast<std::uint32_t>(id & 0xFFFF'FFFFu);
    // A released slot keeps its old id until it is reused, so the id alone does not prove that the
    // event is still pending.
    if (slot >= slots_.size() || !slots_[slot].live || slots_[slot].id != id) return false;
  } else {
    const int found = find_owner_event(id);
    if (found < 0) return false;
    slot = static_cast<std::uint32_t>(found);
  }
  remove_at(slots_[slot].heap_index);
  release_slot(slot);
  return true;
}

// Events that a handler schedules at or before `until` run in this same call. now_ ends at the
// time of the last event run, not at `until`.
void VirtualClock::run_due(Ticks until) {
  while (!heap_.empty() && heap_.front().when <= until) {
    // A stop signal ends the run here, before the next event, whoever drives the clock.
    stop_if_signalled();
    const Entry entry = heap_.front();
    remove_at(0);
    Slot& s = slots_[entry.slot];
    // The event may schedule or cancel events: take what it needs out of its slot first.
    const SlotKind type = s.type;
    Callback callback = std::move(s.callback);
    const std::uint16_t owner = s.owner;
    const std::uint32_t kind = s.kind;
    const std::uint64_t arg = s.arg;
    // Released before the handler runs, so a handler that cancels its own id gets false, and one
    // that schedules again may be given this same slot.
    release_slot(entry.slot);
    if (entry.when > now_) now_ = entry.when;
    ++events_run_;
    if (type == SlotKind::kOwner) {
      owners_[owner].owner->on_clock_event(kind, arg);
    } else {
      callback();
    }
  }
}

// Sorted because neither owner_slots_ nor the heap array is in firing order; apply_restored relies
// on that order when it pushes the events again.
std::vector<PendingEvent> VirtualClock::pending_events() const {
  std::vector<std::pair<Entry, std::uint32_t>> entries;
  for (const std::uint32_t slot : owner_slots_) entries.emplace_back(heap_[slots_[slot].heap_index], slot);
  std::sort(entries.begin(), entries.end(), [this](const auto& a, const auto& b) { return before(a.first, b.first); });
  std::vector<PendingEvent> events;
  events.reserve(entries.size());
  for (const auto& [entry, slot] : entries) {
    const Slot& s = slots_[slot];
    events.push_back(PendingEvent{entry.when, s.id, s.owner, s.kind, s.arg});
  }
  return events;
}

void VirtualClock::list_state(StateList& list) {
  // Saving takes a snapshot into saved_ first. Restoring changes saved_ alone, so the running
  // clock stays as it was until apply_restored.
  if (!list.restoring()) {
    saved_.now = now_;
    saved_.next_sequence = next_sequence_;
    saved_.owners.resize(owners_.size());
    for (std::size_t i = 0; i < owners_.size(); ++i) saved_.owners[i] = owners_[i].name;
    saved_.events = pending_events();
  }
  saved_.list_state(list);
}

std::string VirtualClock::check_restored() const {
  for (const PendingEvent& event : saved_.events) {
    const std::string saved = event.owner < saved_.owners.size() ? saved_.owners[event.owner] : std::string();
    // An event names its owner by index, so the same name must stand at the same index here as
    // when the state was saved. Owners without a pending event are not compared.
    if (!has_owner(event.owner) || owners_[event.owner].name != saved) {
      return "a pending event of \"" + saved + "\" has no owner of that name on this board";
    }
  }
  return {};
}

std::vector<std::string> VirtualClock::saved_diff(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  Saved first, second;
  StateList read_a = StateList::restorer(a), read_b = StateList::restorer(b);
  read_a.begin_model("clock");
  first.list_state(read_a);
  second.list_state(read_b);
  std::vector<std::string> names;
  StateList namer = StateList::namer(names);
  namer.begin_model("clock");
  first.list_state(namer);
  std::vector<std::uint8_t> bytes_a, bytes_b;
  std::vector<std::uint32_t> ends_a, ends_b;
  // Both states are written out again to learn where each field ends, so that they can be compared
  // field by field. This works on local objects and leaves the clock and saved_ alone.
  StateList save_a = StateList::saver(bytes_a, &ends_a), save_b = StateList::saver(bytes_b, &ends_b);
  first.list_state(save_a);
  second.list_state(save_b);
  return differing_fields(names, bytes_a, ends_a, bytes_b, ends_b);
}

void VirtualClock::clear_owner_events() {
  while (!owner_slots_.empty()) cancel(slots_[owner_slots_.back()].id);
}

void VirtualClock::apply_restored() {
  clear_owner_events();
  // Must come before the pushes, which raise earlier times to now_: going back from 500 to 100, a
  // saved event at 200 would otherwise land at 500.
  now_ = saved_.now;
  next_sequence_ = saved_.next_sequence;
  // Fresh orders in the saved order keep the saved events' sequence among
  // themselves; their ids are the saved ones, which the models hold.
  for (const PendingEvent& event : saved_.events) {
    const std::uint32_t slot = take_slot();
    Slot& s = slots_[slot];
    s.type = SlotKind::kOwner;
    s.id = event.sequence;
    s.owner = event.owner;
    s.kind = event.kind;
    s.arg = event.arg;
    owner_slots_.push_back(slot);
    push(event.when, slot);
  }
}

// Entries are moved through here so that heap_index and next_due_ stay right; cancel would remove
// the wrong entry if heap_index were stale.
void VirtualClock::place(std::size_t index, const Entry& entry) {
  heap_[index] = entry;
  if (index == 0) next_due_ = entry.when;
  slots_[entry.slot].heap_index = static_cast<std::uint32_t>(index);
}

void VirtualClock::sift_up(std::size_t index) {
  const Entry entry = heap_[index];
  while (index > 0) {
    const std::size_t parent = (index - 1) / 2;
    if (!before(entry, heap_[parent])) break;
    place(index, heap_[parent]);
    index = parent;
  }
  // Needed even when nothing moved: for a first entry at index 0 this is what sets next_due_.
  place(index, entry);
}

void VirtualClock::sift_down(std::size_t index) {
  const Entry entry = heap_[index];
  const std::size_t size = heap_.size();
  for (;;) {
    std::size_t child = 2 * index + 1;
    if (child >= size) break;
    if (child + 1 < size && before(heap_[child + 1], heap_[child])) ++child;
    if (!before(heap_[child], entry)) break;
    place(index, heap_[child]);
    index = child;
  }
  place(index, entry);
}

void VirtualClock::remove_at(std::size_t index) {
  const std::size_t last = heap_.size() - 1;
  if (index != last) {
    place(index, heap_[last]);
    heap_.pop_back();
    // The last entry may come from another branch, so it can belong lower or higher than the gap.
    // With times {1, 10, 2, 11, 12, 3, 4}, removing the 11 puts 4 under 10, and sift_up then swaps
    // them. At most one of the two calls moves it.
    sift_down(index);
    sift_up(index);
  } else {
    heap_.pop_back();
    if (heap_.empty()) next_due_ = kNever;
  }
}

}  // namespace qor::sim
