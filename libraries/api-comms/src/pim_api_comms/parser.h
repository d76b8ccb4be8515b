// Framing of the device API's byte stream. Each frame is four zero bytes, the content length as
// an unsigned 64-bit little-endian number, then that many bytes holding one envelope message;
// frames follow each other directly, in both directions.
//
// `serialize_message` frames one request. A `Parser` lives for one connection attempt and is used
// by one task at a time: it keeps the bytes of a partial frame (or unread bytes without a
// delimiter yet) between calls and turns each completed frame into an `api::Response`, decoding
// it straight from its receive buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "bilrost/decode_error.h"
#include "support/result.h"
#include "pim_api_comms/api.h"

namespace pim_api_comms::parser {

// The delimiter, the content length and the encoded request, in one buffer of exactly that size.
std::vector<uint8_t> serialize_message(const api::Request& request);

// A slice that does not have the size of the array it was to become. The parser never produces
// it: the eight length bytes are always all there when they are read.
struct TryFromSliceError {
  std::string to_string() const { return "could not convert slice to array"; }
  std::string debug_text() const { return "TryFromSliceError(())"; }
  friend bool operator==(const TryFromSliceError&, const TryFromSliceError&) = default;
};

class ParserError {
 public:
  enum class Kind : uint8_t { InvalidMessageDelimiter, InvalidMessageContent, InvalidMessageSize };

  static ParserError invalid_message_delimiter() { return ParserError(std::monostate{}); }
  static ParserError invalid_message_content(bilrost::DecodeError error) {
    return ParserError(std::move(error));
  }
  static ParserError invalid_message_size(TryFromSliceError error) { return ParserError(error); }

  Kind kind() const { return static_cast<Kind>(source_.index()); }
  // The decode error of an InvalidMessageContent, else null.
  const bilrost::DecodeError* decode_error() const {
    return std::get_if<bilrost::DecodeError>(&source_);
  }

  // "Failed to find message delimiter", "Failed to parse message content: <decode error>",
  // "Failed to parse message size: <conversion error>"
  std::string to_string() const;
  // InvalidMessageDelimiter, InvalidMessageContent(DecodeError { ... }), InvalidMessageSize(...)
  std::string debug_text() const;
  // The display text, then the source's texts.
  std::vector<std::string> error_chain() const;

  friend bool operator==(const ParserError&, const ParserError&) = default;

 private:
  using Source = std::variant<std::monostate, bilrost::DecodeError, TryFromSliceError>;
  explicit ParserError(Source source) : source_(std::move(source)) {}

  Source source_;
};

class Parser {
 public:
  static constexpr size_t kInitialCapacity = 32'000;

  Parser();

  // Appends one read's bytes (possibly none) and returns every response whose frame is now
  // complete, in stream order. Bytes before a delimiter are dropped silently; a call fails with
  // InvalidMessageDelimiter when at least four unread bytes hold no delimiter, and with
  // InvalidMessageContent when a complete frame does not decode. A failed call returns none of
  // the responses it decoded and leaves the buffer as it was after the last decoded frame, so a
  // later call meets the same bad frame again (or finds a delimiter that has since arrived).
  support::Result<std::vector<api::Response>, ParserError> deserialize_messages(
      std::span<const uint8_t> bytes);

  // Received bytes not yet released, and the position of the first unconsumed one among them.
  size_t buffered() const { return buffer_.size(); }
  size_t cursor() const { return cursor_; }
  size_t capacity() const { return buffer_.capacity(); }

 private:
  support::Result<std::vector<api::Response>, ParserError> fail(ParserError error);

  // Where one complete frame's content lies in buffer_.
  struct Content {
    size_t begin;
    size_t end;
  };

  std::vector<uint8_t> buffer_;
  size_t cursor_ = 0;
  // The complete frames one call has found, before any is decoded. Only its capacity outlives
  // the call (at most one entry per twelve buffered bytes), so steady reads allocate nothing here.
  std::vector<Content> frames_;
};

}  // namespace pim_api_comms::parser
