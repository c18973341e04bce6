#pragma once
// A model's state as data. Each model names its fields once, in one function:
//
//   void list_state(StateList& list) {
//     list("cr1", cr1_)("epoch_time", epoch_time_)("queue", queue_);
//     list.bytes("sram", sram_.data(), sram_.size());
//   }
//
// Saving, restoring, the state hash and the diff (model.field) all walk that
// list. Wiring (pointers to other models, listeners) is not listed: the board
// rebuilds it. Fields may be scalars, enums, std::array, std::vector,
// std::string, std::deque, std::optional, std::pair, and structs that list
// their own fields with a member `void list_state(StateList&)`; plain structs
// without padding are copied as their bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qor::sim {

class StateList;

// A struct that lists its own fields.
template <typename T>
concept ListsState = requires(T& value, StateList& list) {
  value.list_state(list);
};

// A type whose bytes are its whole value: no padding, no pointers to follow.
template <typename T>
concept StateBytes = !ListsState<T> && !std::is_pointer_v<T> && std::is_trivially_copyable_v<T> &&
                     (std::is_arithmetic_v<T> || std::is_enum_v<T> || std::has_unique_object_representations_v<T>);

class StateList {
 public:
  enum class Mode : std::uint8_t {
    kSave,     // append every field's bytes to the output
    kRestore,  // read every field back from the input
    kNames,    // only collect the top-level field names (model.field)
  };

  // A list that appends to `out`; with `field_ends`, the end offset of each
  // top-level field goes there (the diff compares fields by those).
  static StateList saver(std::vector<std::uint8_t>& out, std::vector<std::uint32_t>* field_ends = nullptr) {
    StateList list(Mode::kSave);
    list.out_ = &out;
    list.field_ends_ = field_ends;
    return list;
  }
  static StateList restorer(std::span<const std::uint8_t> in) {
    StateList list(Mode::kRestore);
    list.in_ = in;
    return list;
  }
  static StateList namer(std::vector<std::string>& names) {
    StateList list(Mode::kNames);
    list.names_ = &names;
    return list;
  }

  Mode mode() const { return mode_; }
  bool restoring() const { return mode_ == Mode::kRestore; }

  // The model whose fields follow; their names become "model.field".
  void begin_model(std::string_view model) { model_ = model; }

  // One field of the model, by its name.
  template <typename T>
  StateList& operator()(std::string_view name, T& value) {
    if (mode_ == Mode::kNames) {
      if (depth_ == 0) note_name(name);
      return *this;
    }
    ++depth_;
    visit(value);
    --depth_;
    if (depth_ == 0) end_field();
    return *this;
  }
  // A block of raw bytes (SRAM, a frame buffer), copied whole.
  StateList& bytes(std::string_view name, void* data, std::size_t size) {
    if (mode_ == Mode::kNames) {
      if (depth_ == 0) note_name(name);
      return *this;
    }
    raw(data, size);
    if (depth_ == 0) end_field();
    return *this;
  }

  // Bytes consumed by a restore so far, and whether all of the input was.
  std::size_t consumed() const { return cursor_; }
  bool at_end() const { return cursor_ == in_.size(); }

  template <typename T>
  void visit(T& value) {
    if constexpr (ListsState<T>) {
      value.list_state(*this);
    } else if constexpr (StateBytes<T>) {
      raw(&value, sizeof value);
    } else {
      visit_container(value);
    }
  }

 private:
  explicit StateList(Mode mode) : mode_(mode) {}

  template <typename T, std::size_t N>
  void visit_container(std::array<T, N>& value) {
    for (T& element : value) visit(element);
  }
  template <typename T, typename Allocator>
  void visit_container(std::vector<T, Allocator>& value) {
    value.resize(length(value.size()));
    if constexpr (StateBytes<T>) {
      raw(value.data(), value.size() * sizeof(T));
    } else {
      for (T& element : value) visit(element);
    }
  }
  template <typename T, typename Allocator>
  void visit_container(std::deque<T, Allocator>& value) {
    value.resize(length(value.size()));
    for (T& element : value) visit(element);
  }
  void visit_container(std::string& value) {
    value.resize(length(value.size()));
    raw(value.data(), value.size());
  }
  template <typename T>
  void visit_container(std::optional<T>& value) {
    bool present = value.has_value();
    raw(&present, sizeof present);
    if (!present) {
      value.reset();
      return;
    }
    if (!value) value.emplace();
    visit(*value);
  }
  template <typename A, typename B>
  void visit_container(std::pair<A, B>& value) {
    visit(value.first);
    visit(value.second);
  }
  template <typename T>
  void visit_container(T&) {
    static_assert(sizeof(T) == 0, "a state field must be a scalar, a listed struct or a supported container");
  }

  // A container's element count: written on save, read (and checked) on restore.
  std::size_t length(std::size_t size) {
    std::uint64_t count = size;
    raw(&count, sizeof count);
    if (mode_ == Mode::kRestore && count > in_.size() - cursor_) underflow();
    return static_cast<std::size_t>(count);
  }
  void raw(void* data, std::size_t size) {
    if (mode_ == Mode::kSave) {
      const std::size_t at = out_->size();
      out_->resize(at + size);
      if (size != 0) std::memcpy(out_->data() + at, data, size);
    } else {
      if (size > in_.size() - cursor_) underflow();
      if (size != 0) std::memcpy(data, in_.data() + cursor_, size);
      cursor_ += size;
    }
  }
  void note_name(std::string_view name);
  void end_field() {
    if (field_ends_ != nullptr) field_ends_->push_back(static_cast<std::uint32_t>(out_->size()));
  }
  [[noreturn]] static void underflow();

  Mode mode_;
  int depth_ = 0;
  std::string_view model_;
  std::vector<std::uint8_t>* out_ = nullptr;
  std::vector<std::uint32_t>* field_ends_ = nullptr;
  std::vector<std::string>* names_ = nullptr;
  std::span<const std::uint8_t> in_;
  std::size_t cursor_ = 0;
};

// The stateful models of a board, in a fixed order: each under its name with
// its list function. Saving walks them in that order.
class StateModels {
 public:
  using ListFunction = std::function<void(StateList&)>;

  // A model with a member `void list_state(StateList&)`.
  template <typename Model>
  void add(std::string name, Model& model) {
    add(std::move(name), [&model](StateList& list) { model.list_state(list); });
  }
  void add(std::string name, ListFunction list);
  // Takes a model out (a card pulled from the slot); false if none has that name.
  bool remove(std::string_view name);
  bool contains(std::string_view name) const;

  void walk(StateList& list) const;
  // "model.field" for every top-level field, in walk order.
  std::vector<std::string> field_names() const;
  std::vector<std::string> model_names() const;

 private:
  struct Entry {
    std::string name;
    ListFunction list;
  };
  std::vector<Entry> entries_;
};

// The names of the top-level fields whose bytes differ between two saves of
// the same models (`names` and the field ends as the saver gave them).
std::vector<std::string> differing_fields(const std::vector<std::string>& names, std::span<const std::uint8_t> a,
                                          std::span<const std::uint32_t> a_ends, std::span<const std::uint8_t> b,
                                          std::span<const std::uint32_t> b_ends);

// A deterministic 64-bit hash of state bytes.
std::uint64_t state_hash_of(std::span<const std::uint8_t> bytes);

}  // namespace qor::sim
