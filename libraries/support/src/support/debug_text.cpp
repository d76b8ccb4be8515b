/*
 * Escapes text for log lines, checks and repairs UTF-8, and trims or splits text on Unicode white
 * space. Every function here builds on utf8_sequence, which returns a sequence length or 0, and
 * each caller chooses what 0 means: the escaper and the splitter pass the lone byte through,
 * utf8_lossy writes a replacement, is_valid_utf8 fails, and trimming stops. is_white_space holds
 * the code point set that trimming and splitting share.
 */
#include "support/debug_text.h"

#include <cstdint>

namespace support {

namespace {

// Decodes one UTF-8 sequence at `pos`; returns its length, or 0 when it is invalid.
size_t utf8_sequence(std::string_view s, size_t pos, char32_t& cp) {
  // The cast to uint8_t makes bytes of 0x80 and above compare as unsigned, whatever the signedness
  // of char.
  auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t b0 = byte(pos);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  char32_t min;
  // The lead byte sets the length, the payload bits and the smallest code point that length may
  // encode; for example 0xC3 gives length 2 and payload 3.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1Fu, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0Fu, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    // Continuation bytes (0x80 to 0xBF) and bytes 0xF8 and above cannot start a sequence.
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (pos + len > s.size()) return 0;
  for (size_t i = 1; i < len; ++i) {
    uint8_t b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds 6 bits; for example C3 A9 gives (3 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // This rejects overlong forms (C0 80 decodes to 0, which is below 0x80), values above U+10FFFF
  // and surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// True for the listed code points and for U+2000 to U+200A; U+200B falls outside that range, so it
// never trims or separates.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

void append_debug_str(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    // The cast to unsigned makes bytes of 0x80 and above reach the default branch rather than
    // match a case label.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: {
        char32_t cp = c;
        // ASCII skips decoding; a lead byte is decoded so that a two-byte C1 control is tested as
        // one code point.
        size_t len = c < 0x80 ? 1 : utf8_sequence(text, i, cp);
        // C0 controls, DEL and the C1 controls U+0080 to U+009F never reach a log line raw
        // (U+009B alone starts a terminal control sequence). Bytes that are not UTF-8 pass as
        // they are, one at a time.
        if (len != 0 && (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F))) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
        } else {
          // An invalid byte is copied alone, and decoding starts again at the next byte.
          if (len == 0) len = 1;
          out.append(text, i, len);
        }
        // Minus one because the loop's ++i adds the last byte.
        i += len - 1;
      }
    }
  }
  out += '"';
}

std::string debug_str(std::string_view text) {
  std::string out;
  // Two extra bytes cover the quotes; escapes can still grow the string past this.
  out.reserve(text.size() + 2);
  append_debug_str(out, text);
  return out;
}

// An empty input is valid.
bool is_valid_utf8(std::string_view bytes) {
  char32_t cp;
  for (size_t pos = 0; pos < bytes.size();) {
    size_t len = utf8_sequence(bytes, pos, cp);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  char32_t cp;
  for (size_t pos = 0; pos < bytes.size();) {
    size_t len = utf8_sequence(bytes, pos, cp);
    if (len == 0) {
      // The UTF-8 encoding of U+FFFD, the replacement character.
      out += "\xEF\xBF\xBD";
      // Skip the maximal prefix of a valid sequence as one replacement, like the usual decoders.
      size_t skip = 1;
      uint8_t b0 = static_cast<uint8_t>(bytes[pos]);
      // The length the lead byte announces, or 1 for a byte that cannot start a sequence.
      size_t want = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 1;
      // Stops at the first byte that is not a continuation byte, so that byte is decoded afresh;
      // in "a\xC3(" the announced length is 2, but '(' ends the skip at 1 and is kept.
      while (skip < want && pos + skip < bytes.size() &&
             (static_cast<uint8_t>(bytes[pos + skip]) & 0xC0) == 0x80) {
        ++skip;
      }
      pos += skip;
    } else {
      out.append(bytes.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

// Returns a view into `text`, which must outlive it.
std::string_view trim_unicode_whitespace(std::string_view text) {
  char32_t cp;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len = utf8_sequence(text, begin, cp);
    // An invalid byte counts as a non-space, so trimming stops there.
    if (len == 0 || !is_white_space(cp)) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    size_t len = utf8_sequence(text, start, cp);
    // A length different from end - start means the bytes before `end` are not one whole sequence;
    // for "x\xC3", start is 1, the decoder returns 0 and the stray byte stays.
    if (len != end - start || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp;
    size_t len = utf8_sequence(text, pos, cp);
    if (len != 0 && is_white_space(cp)) {
      // Adjacent white-space characters leave pos == start, so no empty piece is added.
      if (pos > start) pieces.push_back(text.substr(start, pos - start));
      pos += len;
      start = pos;
    } else {
      // An invalid byte moves on by one and stays inside the current piece.
      pos += len == 0 ? 1 : len;
    }
  }
  // The text after the last separator, when there is any.
  if (pos > start) pieces.push_back(text.substr(start, pos - start));
  return pieces;
}

}  // namespace support
