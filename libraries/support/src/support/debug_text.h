// The fixed text forms in which log lines and error messages embed values: quoted, escaped text;
// lists, sets and maps; optional values; and the pretty one-element-a-line list form.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace support {

// Text between double quotes; `"` `\` tab, CR and LF escaped as \" \\ \t \r \n, every other
// control character as \u{hex}. Invalid UTF-8 must have been replaced before.
std::string debug_str(std::string_view text);
void append_debug_str(std::string& out, std::string_view text);

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim_unicode_whitespace(std::string_view text);

// The pieces of `text` between runs of Unicode White_Space characters, without empty pieces.
// Bytes that are not valid UTF-8 stay inside the pieces.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// `[a, b]` from a range, each element rendered by `render(out, element)`.
template <class Range, class Render>
std::string debug_seq(const Range& range, Render render, char open = '[', char close = ']') {
  std::string out(1, open);
  bool first = true;
  for (const auto& element : range) {
    if (!first) out += ", ";
    first = false;
    render(out, element);
  }
  out += close;
  return out;
}

// The pretty form: `[\n    a,\n    b,\n]`, `[]` when empty.
template <class Range, class Render>
std::string pretty_debug_seq(const Range& range, Render render) {
  std::string out = "[";
  bool any = false;
  for (const auto& element : range) {
    any = true;
    out += "\n    ";
    render(out, element);
    out += ",";
  }
  out += any ? "\n]" : "]";
  return out;
}

}  // namespace support
