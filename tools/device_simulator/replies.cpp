#include "replies.h"

#include <algorithm>

namespace device_simulator {
namespace {

// Bijective base-128: each continuation step subtracts one, so every value has exactly one form.
void append_varint(std::vector<uint8_t>& out, uint64_t value) {
  for (int written = 0; value >= 0x80 && written < 8; ++written) {
    out.push_back(static_cast<uint8_t>((value & 0x7F) | 0x80));
    value = (value >> 7) - 1;
  }
  out.push_back(static_cast<uint8_t>(value));
}

// A length-delimited field: its one-byte key, the byte count, the bytes.
std::vector<uint8_t> length_delimited(uint8_t key, std::span<const uint8_t> content) {
  std::vector<uint8_t> out{key};
  append_varint(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::vector<uint8_t> frame_header(uint64_t content_length) {
  std::vector<uint8_t> out(4, 0);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(content_length >> (8 * i)));
  return out;
}

std::vector<uint8_t> frame(std::span<const uint8_t> content) {
  std::vector<uint8_t> out = frame_header(content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

std::vector<uint8_t> reply_envelope(ReplyKind kind, std::string_view error_text) {
  switch (kind) {
    case ReplyKind::Success:
      // Usb (tag 11, length-delimited) holding ProvisionNetwork (tag 1) with an empty message.
      return {0x2D, 0x02, 0x05, 0x00};
    case ReplyKind::Unexpected:
      return {0x2D, 0x00};
    case ReplyKind::Unknown:
      return {};
    case ReplyKind::Error:
      // Error (tag 4): key 0x11 and the UTF-8 text.
      return length_delimited(0x11, bytes_of(error_text));
    case ReplyKind::Token:
      // Priority (tag 8) holding GetToken (tag 4) holding a Token whose field 1 is the text.
      return length_delimited(0x21, length_delimited(0x11, length_delimited(0x05, bytes_of(error_text))));
  }
  return {};
}

std::vector<uint8_t> reply_bytes(const Behaviour& behaviour, std::string_view error_text) {
  switch (behaviour.kind) {
    case Behaviour::Kind::Reply:
    case Behaviour::Kind::Split:
      return frame(reply_envelope(behaviour.reply, error_text));
    case Behaviour::Kind::Two: {
      std::vector<uint8_t> out = frame(reply_envelope(behaviour.reply, error_text));
      std::vector<uint8_t> second = frame(reply_envelope(behaviour.second, error_text));
      out.insert(out.end(), second.begin(), second.end());
      return out;
    }
    case Behaviour::Kind::Close:
    case Behaviour::Kind::Silent:
    case Behaviour::Kind::Endless:
    case Behaviour::Kind::Refuse:
      return {};
  }
  return {};
}

std::vector<std::span<const uint8_t>> split_into(std::span<const uint8_t> bytes, unsigned pieces) {
  std::vector<std::span<const uint8_t>> out;
  size_t count = std::min<size_t>(pieces, bytes.size());
  if (count == 0) return out;
  size_t base = bytes.size() / count;
  size_t longer = bytes.size() % count;  // the first `longer` parts get one byte more
  size_t offset = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t size = base + (i < longer ? 1 : 0);
    out.push_back(bytes.subspan(offset, size));
    offset += size;
  }
  return out;
}

}  // namespace device_simulator
