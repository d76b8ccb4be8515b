/*
 * Tests the framing and parsing side to side: the exact bytes serialize_message writes, how
 * deserialize_messages splits a stream into responses across calls, how it fails on a missing
 * delimiter or undecodable content, and the text forms of ParserError. Each parser test feeds
 * bytes into a fresh Parser, then checks the returned responses together with buffered() and
 * cursor(). A log Capture records what the parser wrote under its own target. Frames are assembled
 * by hand with frame(), so the header bytes under test never come from serialize_message itself.
 */
#include "pim_api_comms/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bilrost/testing/hex.h"
#include "support/error.h"
#include "support/log.h"

namespace pim_api_comms::parser {
namespace {

using bilrost::testing::from_hex;
using bilrost::testing::to_hex;
using support::logging::Capture;
using support::logging::Level;

// The log target that error_lines keeps; records of every other target are ignored.
constexpr std::string_view kTarget = "pim_api_comms::parser";

// Builds one frame around hex content. All twelve header bytes start at zero, which gives the
// delimiter, and bytes 4 to 11 then take the content length, least significant byte first. For
// four content bytes that is 04 followed by seven zeros, and the frame is 16 bytes long.
std::vector<uint8_t> frame(const std::string& content_hex) {
  std::vector<uint8_t> content = from_hex(content_hex);
  std::vector<uint8_t> out(12 + content.size(), 0);
  for (size_t i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(content.size() >> (8 * i));
  std::copy(content.begin(), content.end(), out.begin() + 12);
  return out;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// kProvisionedHex and kErrorHex are the contents the tests expect to decode to kProvisioned and
// kError respectively.
const api::Response kProvisioned{api::usb::Response{api::usb::UsbProvisionNetworkResponse{}}};
const api::Response kError{std::string("ok")};
const std::string kProvisionedHex = "2D 02 05 00";
const std::string kErrorHex = "11 02 6F 6B";

// Error lines the parser logged, as "message" strings.
std::vector<std::string> error_lines(const Capture& capture) {
  std::vector<std::string> out;
  for (const auto& record : capture.records()) {
    if (record.target == kTarget) {
      // Every line the parser logs is expected at error level; a parser record at any other level
      // fails the test here.
      EXPECT_EQ(record.level, Level::Error);
      out.push_back(record.message);
    }
  }
  return out;
}

TEST(SerializeTest, FramesTheEncodedRequest) {
  // A default request encodes to no content, so its frame is just the delimiter followed by a zero
  // length.
  EXPECT_EQ(to_hex(serialize_message(api::Request{})), "00 00 00 00 00 00 00 00 00 00 00 00");

  pim_api_comms::api::usb::UsbProvisionNetwork provision;
  provision.device_ip = {{172, 31, 255, 254}};
  provision.prefix_len = 30;
  provision.gateway = {{172, 31, 255, 253}};
  provision.dns_servers = {pim_types::network::IpAddr{pim_types::network::Ipv4Addr{{1, 1, 1, 1}}},
                           pim_types::network::IpAddr{pim_types::network::Ipv4Addr{{8, 8, 8, 8}}}};
  const std::vector<uint8_t> bytes = serialize_message(api::Request{api::usb::Request{provision}});
  // 50 bytes are the 12-byte header plus 38 bytes of content, the count the length field carries
  // as 26 hex.
  EXPECT_EQ(bytes.size(), 50u);
  EXPECT_EQ(to_hex(bytes),
            "00 00 00 00 26 00 00 00 00 00 00 00 29 24 05 22 05 05 06 AC 1F FF FE 04 1E 05 05 06 "
            "AC 1F FF FD 05 07 05 05 06 01 01 01 01 01 07 05 05 06 08 08 08 08");
}

TEST(ParserTest, StartsEmptyWithRoomForTypicalReplies) {
  Parser parser;
  EXPECT_EQ(parser.buffered(), 0u);
  EXPECT_EQ(parser.cursor(), 0u);
  // The constructor reserves at least kInitialCapacity up front. An empty read is accepted and
  // yields no responses and no error.
  EXPECT_GE(parser.capacity(), Parser::kInitialCapacity);
  auto none = parser.deserialize_messages({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(ParserTest, FrameDeliveredOneByteAtATime) {
  Capture capture("debug");
  Parser parser;
  const std::vector<uint8_t> bytes = frame(kProvisionedHex);
  // The frame is 16 bytes. Each of the first 15 calls returns nothing and leaves one more byte
  // buffered; the 16th completes the frame and returns its response.
  for (size_t i = 0; i < bytes.size(); ++i) {
    SCOPED_TRACE(i);
    auto result = parser.deserialize_messages(std::span(&bytes[i], 1));
    ASSERT_TRUE(result.ok());
    if (i + 1 < bytes.size()) {
      EXPECT_TRUE(result->empty());
      EXPECT_EQ(parser.buffered(), i + 1);
    } else {
      EXPECT_EQ(*result, std::vector<api::Response>{kProvisioned});
    }
  }
  // Once the only frame is decoded, the whole buffer is released and the cursor is back at the
  // start.
  EXPECT_EQ(parser.buffered(), 0u);
  EXPECT_EQ(parser.cursor(), 0u);
  EXPECT_TRUE(error_lines(capture).empty());
}

TEST(ParserTest, SequencesOfCompleteAndPartialFrames) {
  struct Step {
    std::vector<uint8_t> bytes;
    std::vector<api::Response> responses;
    size_t buffered_after;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<uint8_t> provisioned = frame(kProvisionedHex);
  const std::vector<uint8_t> error = frame(kErrorHex);
  // error_head is the delimiter plus the first length byte, so that frame stays incomplete across
  // the call boundary and 5 bytes remain buffered.
  const std::vector<uint8_t> error_head(error.begin(), error.begin() + 5);
  const std::vector<uint8_t> error_rest(error.begin() + 5, error.end());
  // In "three zeros may start a delimiter", the second step's first byte completes the delimiter,
  // its next eight bytes are the length 4, and its last four are the content: 13 bytes in all. In
  // "largest length waits", the frame can never complete, so its bytes just accumulate (16, then
  // 19) without an error. "00 00 07" never holds four zeros in a row and is skipped. Fewer than
  // four unread bytes without a delimiter only wait.
  const Case cases[] = {
      {"two frames in one call", {{concat({provisioned, error}), {kProvisioned, kError}, 0}}},
      {"three frames in one call",
       {{concat({error, provisioned, error}), {kError, kProvisioned, kError}, 0}}},
      {"a frame and the start of the next",
       {{concat({provisioned, error_head}), {kProvisioned}, 5}, {error_rest, {kError}, 0}}},
      {"garbage before a frame", {{concat({from_hex("01 02"), provisioned}), {kProvisioned}, 0}}},
      {"two garbage bytes alone", {{from_hex("01 02"), {}, 2}, {provisioned, {kProvisioned}, 0}}},
      {"three garbage bytes alone",
       {{from_hex("01 02 03"), {}, 3}, {provisioned, {kProvisioned}, 0}}},
      {"three zeros may start a delimiter",
       {{from_hex("00 00 00"), {}, 3},
        {from_hex("00 04 00 00 00 00 00 00 00 2D 02 05 00"), {kProvisioned}, 0}}},
      {"empty content", {{frame(""), {api::Response{}}, 0}}},
      {"header only", {{from_hex("00 00 00 00 04 00 00 00"), {}, 8}, {from_hex("00 00 00 00"), {}, 12},
                       {from_hex("2D 02 05 00"), {kProvisioned}, 0}}},
      {"largest length waits",
       {{from_hex("00 00 00 00 FF FF FF FF FF FF FF FF 2D 02 05 00"), {}, 16},
        {from_hex("01 02 03"), {}, 19}}},
      {"zeros before the delimiter count as garbage",
       {{concat({from_hex("00 00 07"), provisioned}), {kProvisioned}, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capture capture("debug");
    Parser parser;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      auto result = parser.deserialize_messages(c.steps[i].bytes);
      // Shows the parser's error text if a step fails unexpectedly.
      ASSERT_TRUE(result.ok()) << result.error().to_string();
      EXPECT_EQ(*result, c.steps[i].responses);
      // The list is allocated once, at the size the call returns.
      EXPECT_EQ(result->capacity(), result->size());
      // After a successful call, the buffer holds only the unfinished frame or unmatched bytes,
      // and the cursor is back at 0.
      EXPECT_EQ(parser.buffered(), c.steps[i].buffered_after);
      EXPECT_EQ(parser.cursor(), 0u);
    }
    EXPECT_TRUE(error_lines(capture).empty());
  }
}

TEST(ParserTest, MissingDelimiterFailsOnceFourBytesAreUnread) {
  struct Case {
    std::string name;
    std::vector<uint8_t> waiting;  // fed first: too few bytes to fail yet
    std::vector<uint8_t> failing;
    size_t cursor;    // after the failed call
    size_t buffered;  // after the failed call
    // A later call: its bytes, its responses and the bytes left buffered after it.
    std::vector<uint8_t> later;
    std::vector<api::Response> later_responses;
    size_t later_buffered;
  };
  const std::vector<uint8_t> provisioned = frame(kProvisionedHex);
  const std::vector<uint8_t> error = frame(kErrorHex);
  // In "three zeros at the end", 01 00 00 00 fails because it holds no four zeros yet. The later
  // eleven zeros supply the delimiter's fourth byte and eight zero length bytes, which give one
  // empty Response. That leaves two zeros buffered, too few to fail again. In "garbage after a
  // frame", the cursor stops at 16, past the decoded frame, with 20 bytes buffered.
  const Case cases[] = {
      {"four garbage bytes", {}, from_hex("01 02 03 04"), 0, 4, error, {kError}, 0},
      {"five garbage bytes", {}, from_hex("01 02 03 04 05"), 0, 5, error, {kError}, 0},
      {"a fourth garbage byte after three", from_hex("01 02 03"), from_hex("04"), 0, 4, error,
       {kError}, 0},
      // The delimiter's fourth zero is not there yet; once it is, the frame follows it.
      {"three zeros at the end", {}, from_hex("01 00 00 00"), 0, 4,
       from_hex("00 00 00 00 00 00 00 00 00 00 00"), {api::Response{}}, 2},
      // The decoded frame's response is dropped with the failed call, but the frame stays
      // consumed: the later call does not return it again.
      {"garbage after a frame", {}, concat({provisioned, from_hex("01 02 03 04")}),
       provisioned.size(), provisioned.size() + 4, error, {kError}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capture capture("debug");
    Parser parser;
    // The waiting step must pass without error or log line, because fewer than four unread bytes
    // never fail.
    if (!c.waiting.empty()) {
      auto waiting = parser.deserialize_messages(c.waiting);
      ASSERT_TRUE(waiting.ok()) << waiting.error().to_string();
      EXPECT_TRUE(waiting->empty());
      EXPECT_TRUE(error_lines(capture).empty());
    }

    auto result = parser.deserialize_messages(c.failing);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), ParserError::Kind::InvalidMessageDelimiter);
    // A delimiter failure logs two lines: the parser's own report, then the general
    // deserialization error, both carrying the debug text.
    EXPECT_EQ(error_lines(capture),
              (std::vector<std::string>{"Failed to find message delimiter. InvalidMessageDelimiter",
                                        "Deserialization error: InvalidMessageDelimiter"}));
    EXPECT_EQ(parser.cursor(), c.cursor);
    EXPECT_EQ(parser.buffered(), c.buffered);

    // The bytes stay; once a delimiter arrives behind them they are skipped as garbage.
    capture.clear();
    auto later = parser.deserialize_messages(c.later);
    ASSERT_TRUE(later.ok()) << later.error().to_string();
    EXPECT_EQ(*later, c.later_responses);
    EXPECT_EQ(parser.buffered(), c.later_buffered);
    EXPECT_EQ(parser.cursor(), 0u);
    EXPECT_TRUE(error_lines(capture).empty());
  }
}

TEST(ParserTest, BadContentFailsAgainOnLaterCalls) {
  const std::string truncated_debug =
      "DecodeError { description: Truncated, stack: [FieldName { message: \"Response\", field: "
      "\"ProvisionNetwork\" }, FieldName { message: \"Response\", field: \"Usb\" }] }";
  const std::string wrong_wire_type_debug =
      "DecodeError { description: WrongWireType, stack: [FieldName { message: \"Response\", "
      "field: \"Usb\" }] }";
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string decode_debug;
    size_t cursor;  // after the failed call: past the frames decoded before the bad one
  };
  const std::vector<uint8_t> good = frame(kProvisionedHex);
  const std::vector<uint8_t> bad = frame("2D 01 05");  // a usb payload cut short
  // The cursor is 16 (good.size()) only when a good frame precedes the bad one. Garbage in front
  // of the bad frame leaves the cursor at 0.
  const Case cases[] = {
      {"after a good frame", concat({good, bad}), truncated_debug, good.size()},
      {"before a good frame", concat({bad, good}), truncated_debug, 0},
      {"alone, wrong wire type", frame("2C 00"), wrong_wire_type_debug, 0},
      // Garbage before the bad frame is not consumed: the cursor stays where the call started.
      {"after garbage", concat({from_hex("01 02"), bad}), truncated_debug, 0},
      // The bad frame comes first in the stream, so its error wins over the missing delimiter.
      {"before garbage without a delimiter", concat({good, bad, from_hex("01 02 03 04")}),
       truncated_debug, good.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capture capture("debug");
    Parser parser;
    auto result = parser.deserialize_messages(c.bytes);
    ASSERT_FALSE(result.ok());
    const ParserError& error = result.error();
    EXPECT_EQ(error.kind(), ParserError::Kind::InvalidMessageContent);
    ASSERT_NE(error.decode_error(), nullptr);
    EXPECT_EQ(error.decode_error()->debug_text(), c.decode_debug);
    // A content failure logs exactly one line, with the decode error's debug text inside the kind.
    EXPECT_EQ(error_lines(capture),
              std::vector<std::string>{"Deserialization error: InvalidMessageContent(" +
                                       c.decode_debug + ")"});
    // Frames decoded before the bad one are consumed (their responses dropped with the failed
    // call); the buffer is not compacted.
    EXPECT_EQ(parser.cursor(), c.cursor);
    // Nothing is released on failure: every byte fed so far stays buffered.
    EXPECT_EQ(parser.buffered(), c.bytes.size());

    capture.clear();
    // The new frame is valid, but the parser reaches the same bad frame first. The call therefore
    // fails with an equal error, the cursor does not move, and the buffer grows by the 16 new
    // bytes.
    auto again = parser.deserialize_messages(frame(kErrorHex));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), error);
    EXPECT_EQ(error_lines(capture).size(), 1u);
    EXPECT_EQ(parser.cursor(), c.cursor);
    EXPECT_EQ(parser.buffered(), c.bytes.size() + frame(kErrorHex).size());
  }
}

// The delimiter kind has no source, so its chain is one line. The other two kinds add their
// source's display text as a second line.
TEST(ParserErrorTest, TextForms) {
  bilrost::DecodeError decode_error{bilrost::DecodeErrorKind::WrongWireType, {{"Response", "Usb"}}};
  const std::string decode_display =
      "failed to decode Bilrost message: Response.Usb: wrong wire-type for value type";
  struct Case {
    ParserError error;
    std::string display;
    std::string debug;
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      {ParserError::invalid_message_delimiter(), "Failed to find message delimiter",
       "InvalidMessageDelimiter", {"Failed to find message delimiter"}},
      {ParserError::invalid_message_content(decode_error),
       "Failed to parse message content: " + decode_display,
       "InvalidMessageContent(DecodeError { description: WrongWireType, stack: [FieldName { "
       "message: \"Response\", field: \"Usb\" }] })",
       {"Failed to parse message content: " + decode_display, decode_display}},
      {ParserError::invalid_message_size(TryFromSliceError{}),
       "Failed to parse message size: could not convert slice to array",
       "InvalidMessageSize(TryFromSliceError(()))",
       {"Failed to parse message size: could not convert slice to array",
        "could not convert slice to array"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_text(), c.debug);
    EXPECT_EQ(c.error.error_chain(), c.chain);
    // Wrapping with a context adds one message on top of the chain, and the original ParserError
    // can still be retrieved from the wrapper.
    support::Error chained = support::Error::from_source(c.error).context("attempt failed");
    EXPECT_EQ(chained.messages().size(), c.chain.size() + 1);
    ASSERT_NE(chained.source<ParserError>(), nullptr);
    EXPECT_EQ(chained.source<ParserError>()->kind(), c.error.kind());
  }
}

}  // namespace
}  // namespace pim_api_comms::parser
