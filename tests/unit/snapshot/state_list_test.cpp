// One list per model gives save, restore, hash and diff.

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/state_list.h"

namespace {

using qor::sim::StateList;
using qor::sim::StateModels;

enum class Phase : std::uint8_t { kIdle, kBusy };

// Padding bytes have no defined value. Saved as raw memory, two equal steps could give different
// bytes and so different hashes, which is why the step lists its own fields.
struct Step {
  std::uint8_t code = 0;  // padding follows: copied field by field, not as bytes
  std::uint64_t due = 0;
  std::string text;
  void list_state(StateList& list) { list("code", code)("due", due)("text", text); }
};

// Holds one field of each shape that the list handles: plain values, an enum, fixed and growing
// containers, text, nested structs, an optional and raw memory.
struct Model {
  std::uint32_t count = 0;
  Phase phase = Phase::kIdle;
  std::array<std::uint16_t, 4> table{};
  std::vector<std::uint32_t> words;
  std::string name;
  std::deque<Step> queue;
  std::optional<Step> pending;
  std::array<std::uint8_t, 64> memory{};
  // The same walk saves and restores, so the order of the calls is the layout of the bytes. A
  // field added here is covered by save, restore, hash and diff together.
  void list_state(StateList& list) {
    list("count", count)("phase", phase)("table", table)("words", words)("name", name)("queue", queue);
    list("pending", pending);
    list.bytes("memory", memory.data(), memory.size());
  }
};

// The bytes of all fields run together; the ends tell the diff where each one stops.
struct Saved {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint32_t> ends;
};

Saved save(const StateModels& models) {
  Saved saved;
  StateList list = StateList::saver(saved.bytes, &saved.ends);
  models.walk(list);
  return saved;
}

// Bytes left over after the walk would mean that fewer were read than saved. The ASSERT ends only
// this helper, so the calling test carries on after a failure.
void restore(const StateModels& models, const Saved& saved) {
  StateList list = StateList::restorer(saved.bytes);
  models.walk(list);
  ASSERT_TRUE(list.at_end());
}

Model filled() {
  Model m;
  m.count = 7;
  m.phase = Phase::kBusy;
  m.table = {1, 2, 3, 4};
  m.words = {10, 20, 30};
  m.name = "tim2";
  m.queue = {{1, 100, "a"}, {2, 200, "bb"}};
  m.pending = Step{3, 300, "ccc"};
  m.memory[5] = 0x5A;
  return m;
}

TEST(StateList, RestoreBringsBackEveryKindOfField) {
  Model model = filled();
  StateModels models;
  models.add("model", model);
  const Saved saved = save(models);

  model = Model{};
  model.words = {1, 2, 3, 4, 5, 6, 7};  // longer and shorter containers than saved
  // The queue now has five entries against two saved, and the words seven against three. Restoring
  // must shrink both, not just overwrite the front.
  model.queue.resize(5);
  restore(models, saved);

  const Model expected = filled();
  EXPECT_EQ(model.count, expected.count);
  EXPECT_EQ(model.phase, expected.phase);
  EXPECT_EQ(model.table, expected.table);
  EXPECT_EQ(model.words, expected.words);
  EXPECT_EQ(model.name, expected.name);
  ASSERT_EQ(model.queue.size(), 2u);
  EXPECT_EQ(model.queue[1].text, "bb");
  EXPECT_EQ(model.queue[1].due, 200u);
  ASSERT_TRUE(model.pending.has_value());
  EXPECT_EQ(model.pending->text, "ccc");
  EXPECT_EQ(model.memory[5], 0x5A);
  // Saving once more and comparing the bytes also catches the parts that are not checked one by
  // one above, such as the first queue entry.
  EXPECT_EQ(save(models).bytes, saved.bytes);
}

TEST(StateList, AnEmptyOptionalIsRestoredEmpty) {
  Model model = filled();
  model.pending.reset();
  StateModels models;
  models.add("model", model);
  const Saved saved = save(models);
  // The optional holds a value before the restore, so an empty result can only come from the saved
  // state.
  model.pending = Step{9, 9, "x"};
  restore(models, saved);
  EXPECT_FALSE(model.pending.has_value());
}

TEST(StateList, DiffNamesTheModelAndFieldThatChanged) {
  Model first = filled();
  Model second = filled();
  StateModels models;
  models.add("sdio", first);
  models.add("dma2", second);
  // The names follow the order in which the models were added and then the order of their lists,
  // the same order as the ends in a save.
  const std::vector<std::string> names = models.field_names();
  ASSERT_EQ(names.front(), "sdio.count");
  const Saved before = save(models);

  struct Case {
    const char* field;
    void (*change)(Model&, Model&);
  };
  const Case cases[] = {
      {"sdio.count", [](Model& a, Model&) { ++a.count; }},
      {"dma2.phase", [](Model&, Model& b) { b.phase = Phase::kIdle; }},
      {"sdio.words", [](Model& a, Model&) { a.words.push_back(1); }},
      {"dma2.queue", [](Model&, Model& b) { b.queue.front().text = "z"; }},
      {"sdio.pending", [](Model& a, Model&) { a.pending.reset(); }},
      {"dma2.memory", [](Model&, Model& b) { b.memory[63] = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // The models are registered by reference, so a change to either object shows in the next save.
    // Each case changes one of the two and ignores the other.
    c.change(first, second);
    const Saved after = save(models);
    // Some changes alter the length: one more word in sdio moves all the bytes of dma2. Comparing
    // field by field still has to name only the field that changed.
    EXPECT_EQ(qor::sim::differing_fields(names, before.bytes, before.ends, after.bytes, after.ends),
              std::vector<std::string>{c.field});
    EXPECT_NE(qor::sim::state_hash_of(before.bytes), qor::sim::state_hash_of(after.bytes));
    // Undoes the change, so the next case again differs from the saved state in one field only.
    restore(models, before);
  }
}

TEST(StateList, RestoringPastTheEndOfTheSavedBytesThrows) {
  Model model = filled();
  StateModels models;
  models.add("model", model);
  Saved saved = save(models);
  // The memory block is listed last and needs 64 bytes. With one byte cut off only 63 are left, so
  // the walk fails on its final field.
  saved.bytes.resize(saved.bytes.size() - 1);
  StateList list = StateList::restorer(saved.bytes);
  EXPECT_THROW(models.walk(list), std::logic_error);
}

}  // namespace
