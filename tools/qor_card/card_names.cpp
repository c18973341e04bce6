/*
 * Converts names between UTF-8 and GBK with iconv and makes them printable. The way to the card is
 * strict: to_card() refuses a name it cannot carry over whole. The way to the terminal is lenient:
 * what does not convert is shown as an escape, so there is always some text for a message.
 */
#include "card_names.h"

#include <iconv.h>
#include <cerrno>
#include <cstdio>

namespace {

constexpr unsigned char kDelete = 0x7F;

bool is_control(unsigned char c) { return c < 0x20 || c == kDelete; }

std::string hex_escape(unsigned char c) {
  // Room for the backslash, the x, two digits and the closing zero.
  char text[5];
  std::snprintf(text, sizeof text, "\\x%02X", c);
  return text;
}

// Converts in from one code to another; each byte that does not convert (and
// each control character) becomes \xHH, the rest converts as usual.
std::string convert_escaped(const std::string& in, const char* to, const char* from) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    // Without a converter the whole name is shown as escapes, so callers need no error path.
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
      // iconv() moves src and src_left on even when it stops early. E2BIG only means that the
      // buffer is full, so the loop goes round again with an empty one; another error leaves src
      // at the byte that did not convert.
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
  iconv_close(cd);
  return out;
}

}  // namespace

namespace card_names {

bool to_card(const std::string& host_path, std::string* card_path, std::string* error) {
  // Checked before the conversion, so the position in the message counts bytes of the name as the
  // user gave it, from 1.
  for (size_t i = 0; i < host_path.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(host_path[i]);
    if (!is_control(c)) continue;
    *error = "card path '" + shown_host(host_path) + "': control character " + hex_escape(c) + " at byte " +
             std::to_string(i + 1) + " (card names cannot hold control characters)";
    return false;
  }
  iconv_t cd = iconv_open("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    *error = "iconv cannot convert UTF-8 to GBK";
    return false;
  }
  // A GBK character takes at most two bytes, so one call has room for the whole result.
  std::string out(host_path.size() * 2 + 4, '\0');
  char* src = const_cast<char*>(host_path.data());
  size_t src_left = host_path.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  const size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1)) {
    *error = "card path '" + shown_host(host_path) + "' has characters without a GBK form";
    return false;
  }
  // Cuts the buffer to the bytes written; dst_left is what remained unused.
  out.resize(out.size() - dst_left);
  *card_path = "0:" + out;
  return true;
}

std::string shown(const std::string& card_name) { return convert_escaped(card_name, "UTF-8", "GBK"); }

std::string shown_host(const std::string& host_name) {
  std::string out;
  for (unsigned char c : host_name)
    out += is_control(c) || c == '\\' ? hex_escape(c) : std::string(1, static_cast<char>(c));
  return out;
}

}  // namespace card_names
