/*
 * Builds a JUnit report as one string, in two passes over the cases: the first adds up the counts
 * and the time that the opening tags must carry, the second writes each case. Text supplied by the
 * caller goes through escaped, which relies on utf8_length to tell valid multi-byte sequences from
 * stray bytes.
 */
#include "sim/front/junit_report.h"

#include <cstdint>
#include <cstdio>

namespace qor::sim {
namespace {

// Length of the UTF-8 sequence at `at`, or 0 when it is not one.
std::size_t utf8_length(const std::string& text, std::size_t at) {
  // The cast keeps bytes from 0x80 up positive where char is signed, so the range tests work.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  std::uint32_t code = 0;
  // C0 and C1 could only start overlong forms, and F5 and up would pass U+10FFFF, so they fall to
  // the 0 case, as do ASCII and continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07u;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0u) != 0x80u) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC, which is
    // at least 0x800, so the length is 3.
    code = (code << 6) | (byte(at + i) & 0x3Fu);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
  constexpr std::uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
  return length;
}

std::string escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = utf8_length(text, i);
      if (length > 0) {
        out.append(text, i, length);
        i += length;
        continue;
      }
    }
    // Only one byte is consumed here, so the bytes after an invalid lead byte are looked at afresh
    // and may still be valid text.
    ++i;
    switch (c) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '"':
        out += "&quot;";
        continue;
      case '\t':
      case '\n':
        out += static_cast<char>(c);
        continue;
      case '\r':
        out += "&#13;";  // a raw CR would be read back as a line end
        continue;
      default:
        break;
    }
    // Bytes from 0x80 up get here only when utf8_length refused them: a lone FF becomes the four
    // characters \xff.
    if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

}  // namespace

std::string junit_xml(const std::string& suite, const std::vector<JunitCase>& cases) {
  std::size_t failures = 0, errors = 0;
  double total = 0;
  for (const JunitCase& c : cases) {
    // The comparison adds 0 or 1, so a case counts as a failure or an error, not both.
    failures += c.outcome == JunitCase::Outcome::kFailure;
    errors += c.outcome == JunitCase::Outcome::kError;
    total += c.seconds;
  }
  // Both opening tags share these counts, since the document holds a single suite.
  const std::string counts = "tests=\"" + std::to_string(cases.size()) + "\" failures=\"" + std::to_string(failures) +
                             "\" errors=\"" + std::to_string(errors) + "\"";
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<testsuites " + counts + " time=\"" + seconds_text(total) + "\">\n";
  out += "  <testsuite name=\"" + escaped(suite) + "\" " + counts + " skipped=\"0\" time=\"" + seconds_text(total) +
         "\">\n";
  for (const JunitCase& c : cases) {
    out += "    <testcase classname=\"" + escaped(c.classname) + "\" name=\"" + escaped(c.name) + "\" time=\"" +
           seconds_text(c.seconds) + "\">\n";
    if (!c.properties.empty()) {
      out += "      <properties>\n";
      for (const auto& [name, value] : c.properties) {
        out += "        <property name=\"" + escaped(name) + "\" value=\"" + escaped(value) + "\"/>\n";
      }
      out += "      </properties>\n";
    }
    // A case that did not pass gets its element even when its message is empty; the message is
    // written both as attribute and as body.
    if (c.outcome != JunitCase::Outcome::kPassed) {
      const char* element = c.outcome == JunitCase::Outcome::kFailure ? "failure" : "error";
      out += std::string("      <") + element + " message=\"" + escaped(c.message) + "\" type=\"" + escaped(c.type) +
             "\">" + escaped(c.message) + "</" + element + ">\n";
    }
    if (!c.system_out.empty()) out += "      <system-out>" + escaped(c.system_out) + "</system-out>\n";
    if (!c.system_err.empty()) out += "      <system-err>" + escaped(c.system_err) + "</system-err>\n";
    out += "    </testcase>\n";
  }
  out += "  </testsuite>\n</testsuites>\n";
  return out;
}

}  // namespace qor::sim
