#include "pim_api_comms/parser.h"

#include "pim_api_comms/internal/delimiter_search.h"
#include "support/log.h"

namespace pim_api_comms::parser {

namespace {

constexpr std::string_view kLogTarget = "pim_api_comms::parser";
using internal::kDelimiterLen;
constexpr size_t kHeaderLen = kDelimiterLen + 8;

uint64_t read_le64(const uint8_t* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

}  // namespace

std::vector<uint8_t> serialize_message(const api::Request& request) {
  const size_t content_len = api::encoded_len(request);
  // Zero-initialised, so the delimiter is already in place.
  std::vector<uint8_t> frame(kHeaderLen + content_len);
  for (size_t i = 0; i < 8; ++i) {
    frame[kDelimiterLen + i] = static_cast<uint8_t>(static_cast<uint64_t>(content_len) >> (8 * i));
  }
  api::encode_to(request, frame.data() + kHeaderLen);
  return frame;
}

std::string ParserError::to_string() const {
  switch (kind()) {
    case Kind::InvalidMessageDelimiter:
      return "Failed to find message delimiter";
    case Kind::InvalidMessageContent:
      return "Failed to parse message content: " + std::get<bilrost::DecodeError>(source_).to_string();
    case Kind::InvalidMessageSize:
      return "Failed to parse message size: " + std::get<TryFromSliceError>(source_).to_string();
  }
  return {};
}

std::string ParserError::debug_text() const {
  switch (kind()) {
    case Kind::InvalidMessageDelimiter:
      return "InvalidMessageDelimiter";
    case Kind::InvalidMessageContent:
      return "InvalidMessageContent(" + std::get<bilrost::DecodeError>(source_).debug_text() + ")";
    case Kind::InvalidMessageSize:
      return "InvalidMessageSize(" + std::get<TryFromSliceError>(source_).debug_text() + ")";
  }
  return {};
}

std::vector<std::string> ParserError::error_chain() const {
  std::vector<std::string> chain{to_string()};
  switch (kind()) {
    case Kind::InvalidMessageDelimiter:
      break;
    case Kind::InvalidMessageContent:
      for (std::string& text : std::get<bilrost::DecodeError>(source_).error_chain()) {
        chain.push_back(std::move(text));
      }
      break;
    case Kind::InvalidMessageSize:
      chain.push_back(std::get<TryFromSliceError>(source_).to_string());
      break;
  }
  return chain;
}

Parser::Parser() { buffer_.reserve(kInitialCapacity); }

support::Result<std::vector<api::Response>, ParserError> Parser::deserialize_messages(
    std::span<const uint8_t> bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  const uint8_t* data = buffer_.data();
  const size_t length = buffer_.size();

  // Where frames lie depends on the bytes alone, not on what their contents decode to, so every
  // complete frame is located first and the reply list is allocated once, at the size the call
  // returns: no growth by doubling, no spare capacity handed to the caller.
  frames_.clear();
  bool delimiter_missing = false;
  // Fewer than four unread bytes may be the start of a delimiter still arriving.
  for (size_t at = cursor_; length - at >= kDelimiterLen;) {
    const size_t start = internal::find_delimiter(data, at, length);
    if (start == internal::kDelimiterNotFound) {
      delimiter_missing = true;
      break;
    }
    if (length - start < kHeaderLen) break;
    const uint64_t content_len = read_le64(data + start + kDelimiterLen);
    // Compared as what is there against what is claimed, so no claim can overflow a sum.
    const uint64_t available = length - (start + kHeaderLen);
    if (available < content_len) break;
    const size_t content_begin = start + kHeaderLen;
    at = content_begin + static_cast<size_t>(content_len);
    frames_.push_back({content_begin, at});
  }

  // Frames are decoded in stream order and the cursor follows each one decoded, so a frame that
  // does not decode fails the call before a missing delimiter further on would, and a failed call
  // leaves the cursor after the last frame that did decode.
  std::vector<api::Response> responses;
  responses.reserve(frames_.size());
  for (const Content& content : frames_) {
    bilrost::DecodeError err;
    if (!api::decode_response_into(responses.emplace_back(),
                                   std::span(data + content.begin, content.end - content.begin),
                                   err)) {
      return fail(ParserError::invalid_message_content(std::move(err)));
    }
    cursor_ = content.end;
  }
  if (delimiter_missing) return fail(ParserError::invalid_message_delimiter());

  if (cursor_ != 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(cursor_));
    cursor_ = 0;
  }
  return responses;
}

support::Result<std::vector<api::Response>, ParserError> Parser::fail(ParserError error) {
  if (error.kind() == ParserError::Kind::InvalidMessageDelimiter) {
    VZ_LOG_ERROR(kLogTarget, "Failed to find message delimiter. {}", error.debug_text());
  }
  VZ_LOG_ERROR(kLogTarget, "Deserialization error: {}", error.debug_text());
  return error;
}

}  // namespace pim_api_comms::parser
