// The bytes the simulator sends. They are written out by hand rather than by the project's codec,
// so that tests of the service's decoder meet bytes produced independently of it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "options.h"

namespace device_simulator {

// The content length an endless frame declares: 2^64 - 1.
inline constexpr uint64_t kEndlessLength = ~uint64_t{0};

// 00 00 00 00, the content length as 8 bytes little-endian, then the content.
std::vector<uint8_t> frame_header(uint64_t content_length);
std::vector<uint8_t> frame(std::span<const uint8_t> content);

// The response envelope of `kind`; `error_text` is the text of ReplyKind::Error and the token of
// ReplyKind::Token.
std::vector<uint8_t> reply_envelope(ReplyKind kind, std::string_view error_text);

// Everything one behaviour sends in one write, framed: one reply, or two for Behaviour::Kind::Two.
// Empty for behaviours that send no complete reply.
std::vector<uint8_t> reply_bytes(const Behaviour& behaviour, std::string_view error_text);

// `bytes` cut into `pieces` consecutive parts whose sizes differ by at most one; fewer parts when
// there are fewer bytes than pieces. None is empty.
std::vector<std::span<const uint8_t>> split_into(std::span<const uint8_t> bytes, unsigned pieces);

}  // namespace device_simulator
