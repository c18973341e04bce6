#include "card_names.h"

#include <iconv.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr unsigned char kDelete = 0x7F;
constexpr size_t kEscapeLength = 4;  // "\xHH"

bool is_control(unsigned char c) { return c < 0x20 || c == kDelete; }

std::string hex_escape(unsigned char c) {
  // Room for the backslash, the x, two digits and the closing zero.
  char text[5];
  std::snprintf(text, sizeof text, "\\x%02X", c);
  return text;
}

// A converter for the process's life, reset for each use: opening one costs
// more than most names take to convert.
class Converters {
 public:
  Converters() = default;
  ~Converters() {
    for (const Cached& c : cache_) iconv_close(c.cd);
  }
  Converters(const Converters&) = delete;
  Converters& operator=(const Converters&) = delete;

  iconv_t get(const char* to, const char* from) {
    for (const Cached& c : cache_) {
      if (std::strcmp(c.to, to) != 0 || std::strcmp(c.from, from) != 0) continue;
      iconv(c.cd, nullptr, nullptr, nullptr, nullptr);
      return c.cd;
    }
    const iconv_t cd = iconv_open(to, from);
    if (cd != reinterpret_cast<iconv_t>(-1)) cache_.push_back({to, from, cd});
    return cd;
  }

 private:
  struct Cached {
    const char* to;
    const char* from;
    iconv_t cd;
  };
  std::vector<Cached> cache_;
};

iconv_t converter(const char* to, const char* from) {
  static Converters converters;
  return converters.get(to, from);
}

// Converts in from one code to another; each byte that does not convert (and
// each control character) becomes \xHH, the rest converts as usual.
std::string convert_escaped(const std::string& in, const char* to, const char* from) {
  iconv_t cd = converter(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    std::string out;
    for (unsigned char c : in) out += hex_escape(c);
    return out;
  }
  std::string out;
  size_t at = 0;
  while (at < in.size()) {
    const unsigned char c = static_cast<unsigned char>(in[at]);
    if (is_control(c) || c == '\\') {
      out += hex_escape(c);
      at++;
      continue;
    }
    // Up to the next byte that must be escaped, through iconv.
    size_t end = at;
    while (end < in.size() && !is_control(static_cast<unsigned char>(in[end])) && in[end] != '\\') end++;
    char* src = const_cast<char*>(in.data() + at);
    size_t src_left = end - at;
    while (src_left > 0) {
      char buffer[256];
      char* dst = buffer;
      size_t dst_left = sizeof buffer;
      const size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
      out.append(buffer, sizeof buffer - dst_left);
      if (r == static_cast<size_t>(-1) && errno != E2BIG) {
        // Not convertible here: show the byte and go on after it.
        out += hex_escape(static_cast<unsigned char>(*src));
        src++;
        src_left--;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
      }
    }
    at = end;
  }
  return out;
}

bool utf8_to_gbk(const std::string& utf8, std::string* gbk) {
  iconv_t cd = converter("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string out(utf8.size() * 2 + 4, '\0');
  char* src = const_cast<char*>(utf8.data());
  size_t src_left = utf8.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  const size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
  if (r == static_cast<size_t>(-1)) return false;
  out.resize(out.size() - dst_left);
  *gbk = std::move(out);
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte an escape "\xHH" at text[at] stands for, or -1 when there is none.
int escaped_byte(const std::string& text, size_t at) {
  if (at + kEscapeLength > text.size() || text[at] != '\\' || (text[at + 1] != 'x' && text[at + 1] != 'X')) return -1;
  const int high = hex_digit(text[at + 2]), low = hex_digit(text[at + 3]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// A byte a new name may be given as an escape: printable ASCII the card stores as it is.
bool is_plain_ascii(int byte) { return byte > ' ' && byte < kDelete && byte != '\\' && byte != '/'; }

class PathReader {
 public:
  PathReader(const std::string& host_path, card_names::Use use, std::string* error)
      : host_(host_path), use_(use), error_(error) {}

  bool read(std::string* card_path, bool* escaped) {
    std::string component, literal;
    std::vector<std::string> components;
    for (size_t at = 0; at <= host_.size(); at++) {
      const char c = at < host_.size() ? host_[at] : '/';
      if (c == '/') {
        if (!flush(&literal, &component) || !add(component, &components)) return false;
        component.clear();
        continue;
      }
      if (is_control(static_cast<unsigned char>(c))) {
        return refuse("control character " + hex_escape(static_cast<unsigned char>(c)) + " at byte " +
                      std::to_string(at + 1) + " (card names cannot hold control characters)");
      }
      if (c != '\\') {
        literal += c;
        continue;
      }
      const int byte = escaped_byte(host_, at);
      if (byte < 0) return refuse_backslash();
      if (!flush(&literal, &component)) return false;
      if (byte == 0 || byte == '/')
        return refuse(hex_escape(static_cast<unsigned char>(byte)) + " at byte " + std::to_string(at + 1) +
                      " cannot be part of a name");
      if (use_ == card_names::Use::kNew && !is_plain_ascii(byte))
        return refuse(hex_escape(static_cast<unsigned char>(byte)) + " at byte " + std::to_string(at + 1) +
                      " would not be stored as that byte (a new name takes printable characters only)");
      component += static_cast<char>(byte);
      escaped_ = true;
      tail_escaped_ = true;
      at += kEscapeLength - 1;
    }
    std::string path = "0:";
    for (const std::string& part : components) path += "/" + part;
    if (components.empty()) path += "/";
    *card_path = path;
    if (escaped) *escaped = escaped_;
    return true;
  }

 private:
  bool refuse(const std::string& why) {
    std::string typed;
    for (unsigned char c : host_) typed += is_control(c) ? hex_escape(c) : std::string(1, static_cast<char>(c));
    *error_ = "card path '" + typed + "': " + why;
    return false;
  }

  bool refuse_backslash() {
    std::string stored = host_;
    for (char& c : stored)
      if (c == '\\') c = '/';
    return refuse("the card takes '\\' for a folder separator and would store it as '" +
                  card_names::shown_host(stored) + "'");
  }

  // Converts the UTF-8 typed since the last escape into GBK onto the component.
  bool flush(std::string* literal, std::string* component) {
    if (literal->empty()) return true;
    std::string gbk;
    if (!utf8_to_gbk(*literal, &gbk)) return refuse("'" + *literal + "' has characters without a GBK form");
    *component += gbk;
    literal->clear();
    tail_escaped_ = false;
    return true;
  }

  bool add(const std::string& component, std::vector<std::string>* components) {
    if (component.empty()) return true;  // "//" and a trailing "/" name no extra folder
    if (component == "." || component == "..")
      return refuse("'" + component + "' is no name on the card (card paths start at its root)");
    const char last = component.back();
    if ((last == '.' || last == ' ') && !trailing_escaped()) {
      std::string kept = component;
      while (!kept.empty() && (kept.back() == '.' || kept.back() == ' ')) kept.pop_back();
      const std::string kept_shown = card_names::shown(kept);
      return refuse("the card drops a name's trailing dots and spaces and would store '" + kept_shown +
                    component.substr(kept.size()) + "' as '" + kept_shown + "'");
    }
    components->push_back(component);
    return true;
  }

  // A trailing dot or space given as an escape names an entry made elsewhere as it is.
  bool trailing_escaped() const { return use_ == card_names::Use::kExisting && tail_escaped_; }

  const std::string& host_;
  card_names::Use use_;
  std::string* error_;
  bool escaped_ = false;
  bool tail_escaped_ = false;  // the component's last byte came from an escape
};

}  // namespace

namespace card_names {

bool to_card(const std::string& host_path, Use use, std::string* card_path, std::string* error, bool* escaped) {
  return PathReader(host_path, use, error).read(card_path, escaped);
}

std::string shown(const std::string& card_name) {
  // Trailing dots and spaces, which a typed name would lose, are shown escaped so that the shown form reaches them.
  size_t kept = card_name.size();
  while (kept > 0 && (card_name[kept - 1] == '.' || card_name[kept - 1] == ' ')) kept--;
  std::string out = convert_escaped(card_name.substr(0, kept), "UTF-8", "GBK");
  for (size_t i = kept; i < card_name.size(); i++) out += hex_escape(static_cast<unsigned char>(card_name[i]));
  return out;
}

std::string shown_host(const std::string& host_name) {
  std::string out;
  for (unsigned char c : host_name)
    out += is_control(c) || c == '\\' ? hex_escape(c) : std::string(1, static_cast<char>(c));
  return out;
}

}  // namespace card_names
