/*
 * Carries a case's outcome from a worker to the run's process and turns the collected outcomes
 * into text. A worker flattens its CaseOutcome with encode_outcome, and decode_outcome rebuilds it
 * on the other side by reading the same fields in the same order. From there outcome_json makes
 * one case's line, while sweep_summary groups the cases by same_outcome and describes a group by
 * its first member. Values are looked up in the SweepPlan by case index, so outcomes must be used
 * with the plan they were run from.
 */
#include "sim/front/sweep_outcome.h"

#include "sim/front/stats.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>

namespace qor::sim {
namespace {

// The standard start value and multiplier of 32-bit FNV-1a; other values would no longer match
// hashes made elsewhere with the same algorithm.
constexpr std::uint32_t kFnvOffset = 2166136261u;
constexpr std::uint32_t kFnvPrime = 16777619u;
// A group's cases are listed when it has no more than this many.
constexpr std::size_t kListedCases = 8;
// The summary's picture hash: as many hex digits as tell outcomes apart at a glance.
constexpr std::uint32_t kPicturesMask = 0xFFFFFF;

// The xor comes before the multiplication, which is what makes this FNV-1a and not FNV-1; the
// product wraps modulo 2^32 as the hash requires.
std::uint32_t fnv(std::uint32_t hash, std::uint8_t byte) { return (hash ^ byte) * kFnvPrime; }

std::string hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

// An empty string stands for "not there", so a passed case gets null for its line, command and
// reason.
void json_string_or_null(std::string& out, const std::string& text) {
  out += text.empty() ? "null" : json_string(text);
}

const char* result_name(CaseOutcome::Result result) {
  switch (result) {
    case CaseOutcome::Result::kFail:
      return "fail";
    case CaseOutcome::Result::kError:
      return "error";
    default:
      return "pass";
  }
}

// The record's fields in a fixed order, for the pipe: numbers and strings with their lengths.
class Writer {
 public:
  // The eight bytes go out in the host's own order, which is enough because both ends of the pipe
  // are forks of one process.
  void number(std::uint64_t value) { bytes_.append(reinterpret_cast<const char*>(&value), sizeof value); }
  void text(const std::string& value) {
    number(value.size());
    bytes_ += value;
  }
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// Keeps a view and no copy, so the encoded bytes must outlive the reader. A read that finds too
// few bytes returns false, and the caller gives up on the record.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool number(std::uint64_t& value) {
    if (bytes_.size() < sizeof value) return false;
    std::memcpy(&value, bytes_.data(), sizeof value);
    bytes_.remove_prefix(sizeof value);
    return true;
  }
  bool text(std::string& value) {
    std::uint64_t size = 0;
    // The length itself is already consumed here, so it is compared with the bytes that are really
    // left.
    if (!number(size) || size > bytes_.size()) return false;
    value.assign(bytes_.substr(0, size));
    bytes_.remove_prefix(size);
    return true;
  }
  bool at_end() const { return bytes_.empty(); }

 private:
  std::string_view bytes_;
};

// With one dimension the value stands alone, as "118 ms"; with more, each value follows its name,
// as "delay 118 ms mode crc".
std::string case_values(const CaseOutcome& outcome, const SweepPlan& plan) {
  const std::vector<std::size_t> values = plan.value_indices(outcome.index);
  const auto& dimensions = plan.dimensions();
  if (dimensions.size() == 1) return dimensions[0].values[values[0]].shown;
  std::string text;
  for (std::size_t d = 0; d < dimensions.size(); ++d) {
    text += (d == 0 ? "" : " ") + dimensions[d].name + " " + dimensions[d].values[values[d]].shown;
  }
  return text;
}

std::string describe(const CaseOutcome& outcome, const CaseOutcome& reference) {
  std::string text;
  switch (outcome.result) {
    case CaseOutcome::Result::kPass:
      text = "passed";
      break;
    case CaseOutcome::Result::kFail:
      text = "failed at " + outcome.where + ": " + outcome.reason;
      break;
    case CaseOutcome::Result::kError:
      text = "error: " + outcome.reason;
      break;
  }
  char pictures[16];
  // Masking to 24 bits gives exactly six hex digits. Groups are told apart by same_outcome, so two
  // that share these digits still stay separate.
  std::snprintf(pictures, sizeof pictures, "%06x", outcome.pictures() & kPicturesMask);
  text += std::string(", pictures ") + pictures;
  const std::optional<std::size_t> line = first_differing_line(outcome.console, reference.console);
  text += line ? ", console differs at line " + std::to_string(*line) : ", console same";
  return text;
}

}  // namespace

// The index, time, state and warning count are left out: cases that differ in nothing else fall
// into one group and satisfy an expectation of "same".
bool CaseOutcome::same_outcome(const CaseOutcome& other) const {
  return std::tie(result, where, command, reason, console, streams, frame) ==
         std::tie(other.result, other.where, other.command, other.reason, other.console, other.streams, other.frame);
}

// Streams are hashed in the order they were recorded and the frame last, so the same streams in
// another order give another hash. Shifting the bytes out keeps the result independent of the
// host's byte order.
std::uint32_t CaseOutcome::pictures() const {
  std::uint32_t hash = kFnvOffset;
  for (const std::uint32_t stream : streams) {
    for (int shift = 0; shift < 32; shift += 8) hash = fnv(hash, static_cast<std::uint8_t>(stream >> shift));
  }
  for (int shift = 0; shift < 32; shift += 8) hash = fnv(hash, static_cast<std::uint8_t>(frame >> shift));
  return hash;
}

std::uint32_t pixel_hash(std::span<const std::uint16_t> pixels) {
  std::uint32_t hash = kFnvOffset;
  for (const std::uint16_t pixel : pixels) {
    hash = fnv(hash, static_cast<std::uint8_t>(pixel & 0xFF));
    hash = fnv(hash, static_cast<std::uint8_t>(pixel >> 8));
  }
  return hash;
}

// The order of fields is the record's whole format, as nothing in it is tagged: a field added or
// moved here needs the same change in decode_outcome.
std::string encode_outcome(const CaseOutcome& outcome) {
  Writer out;
  out.number(outcome.index);
  out.number(static_cast<std::uint64_t>(outcome.result));
  for (const std::string* text : {&outcome.where, &outcome.command, &outcome.reason, &outcome.console}) out.text(*text);
  out.number(outcome.streams.size());
  for (const std::uint32_t stream : outcome.streams) out.number(stream);
  out.number(outcome.frame);
  out.number(outcome.time);
  out.text(outcome.state);
  out.number(outcome.warnings);
  return out.take();
}

bool decode_outcome(std::string_view bytes, CaseOutcome& outcome) {
  Reader in(bytes);
  std::uint64_t index = 0, result = 0, streams = 0, frame = 0, warnings = 0;
  // The range is checked before the cast, with kError as the highest result; a result added after
  // it must take its place here.
  if (!in.number(index) || !in.number(result) || result > static_cast<std::uint64_t>(CaseOutcome::Result::kError)) {
    return false;
  }
  outcome.index = index;
  outcome.result = static_cast<CaseOutcome::Result>(result);
  for (std::string* text : {&outcome.where, &outcome.command, &outcome.reason, &outcome.console}) {
    if (!in.text(*text)) return false;
  }
  // A stream takes eight bytes, so a count above the record's length cannot be true and is refused
  // before the loop.
  if (!in.number(streams) || streams > bytes.size()) return false;
  outcome.streams.clear();
  for (std::uint64_t i = 0; i < streams; ++i) {
    std::uint64_t stream = 0;
    if (!in.number(stream)) return false;
    outcome.streams.push_back(static_cast<std::uint32_t>(stream));
  }
  if (!in.number(frame) || !in.number(outcome.time) || !in.text(outcome.state) || !in.number(warnings)) return false;
  outcome.frame = static_cast<std::uint32_t>(frame);
  outcome.warnings = warnings;
  // Bytes left over mean the two sides disagree on the format, so the record counts as damaged. On
  // false, outcome may be partly filled.
  return in.at_end();
}

std::string outcome_json(const CaseOutcome& outcome, const SweepPlan& plan) {
  // The width is that of the largest index: 12 cases end at 11, so case 3 is written "03". The
  // index must be below case_count(), or the padding's subtraction would wrap.
  const std::size_t width = std::to_string(plan.case_count() - 1).size();
  std::string number = std::to_string(outcome.index);
  number.insert(0, width - number.size(), '0');
  std::string out = "{\"case\":\"" + number + "\",\"values\":{";
  const std::vector<std::size_t> values = plan.value_indices(outcome.index);
  for (std::size_t d = 0; d < plan.dimensions().size(); ++d) {
    if (d > 0) out += ',';
    out += json_string(plan.dimensions()[d].name);
    out += ':';
    out += json_string(plan.dimensions()[d].values[values[d]].text);
  }
  out += "},\"result\":\"";
  out += result_name(outcome.result);
  out += "\",\"line\":";
  json_string_or_null(out, outcome.where);
  out += ",\"command\":";
  json_string_or_null(out, outcome.command);
  out += ",\"reason\":";
  json_string_or_null(out, outcome.reason);
  out += ",\"console\":";
  out += json_string(outcome.console);
  out += ",\"streams\":[";
  for (std::size_t i = 0; i < outcome.streams.size(); ++i)
    out += (i == 0 ? "\"" : ",\"") + hex32(outcome.streams[i]) + "\"";
  out += "],\"frame\":\"" + hex32(outcome.frame) + "\"";
  char time[48];
  // The remainder below a second is scaled to nanoseconds and padded to nine digits, so one and a
  // half seconds give 1.500000000 without passing through floating point.
  std::snprintf(time, sizeof time, ",\"time_s\":%llu.%09llu",
                static_cast<unsigned long long>(outcome.time / kTicksPerSecond),
                static_cast<unsigned long long>(outcome.time % kTicksPerSecond * 1'000'000'000 / kTicksPerSecond));
  out += time;
  out += ",\"state\":";
  json_string_or_null(out, outcome.state);
  out += ",\"warnings\":" + std::to_string(outcome.warnings) + "}\n";
  return out;
}

// Counts the newlines in the common beginning: "a\nb" against "a\nc" gives 2. When one text is the
// beginning of the other, the result is the line where the shorter one stops.
std::optional<std::size_t> first_differing_line(const std::string& console, const std::string& reference) {
  if (console == reference) return std::nullopt;
  std::size_t line = 1;
  for (std::size_t i = 0; i < console.size() && i < reference.size() && console[i] == reference[i]; ++i) {
    if (console[i] == '\n') ++line;
  }
  return line;
}

std::string sweep_summary(std::span<const CaseOutcome> outcomes, const CaseOutcome& reference, const SweepPlan& plan) {
  // Groups in the order of their first case; outcomes come sorted by case.
  std::vector<std::vector<const CaseOutcome*>> groups;
  for (const CaseOutcome& outcome : outcomes) {
    // Comparing with the first member is enough, since same_outcome is plain equality of fields
    // and the members of a group are all equal in them.
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const auto& members) { return members.front()->same_outcome(outcome); });
    if (group == groups.end()) {
      groups.push_back({&outcome});
    } else {
      group->push_back(&outcome);
    }
  }
  std::string names;
  for (const SweepDimension& dimension : plan.dimensions()) names += (names.empty() ? "" : ", ") + dimension.name;
  std::string text = "sweep " + names + " (" + plan.where() + "): " + std::to_string(outcomes.size()) + " case" +
                     (outcomes.size() == 1 ? "" : "s") + ", " + std::to_string(groups.size()) + " outcome" +
                     (groups.size() == 1 ? "" : "s") + "\n";
  for (const auto& members : groups) {
    text += "  " + std::to_string(members.size()) + (members.size() == 1 ? " case" : " cases");
    // A larger group shows just its count, which keeps the summary's line short in a sweep of many
    // cases.
    if (members.size() <= kListedCases) {
      text += " (";
      for (std::size_t i = 0; i < members.size(); ++i) text += (i == 0 ? "" : ", ") + case_values(*members[i], plan);
      text += ")";
    }
    text += ": " + describe(*members.front(), reference) + "\n";
  }
  return text;
}

}  // namespace qor::sim
