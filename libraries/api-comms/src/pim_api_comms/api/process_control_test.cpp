/*
 * Checks the process-control family in the directions it is used. Requests encode to given hex,
 * replies decode to a given value and debug text, and malformed replies fail with an error kind
 * and a field path listed innermost first. kind1 builds a request from the two halves of a Uuid
 * and leaves its third member empty.
 */
#include "pim_api_comms/api/process_control.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "bilrost/codec.h"
#include "bilrost/testing/codec_cases.h"
#include "bilrost/testing/hex.h"

namespace pim_api_comms::api::process_control {
namespace {

using bilrost::DecodeErrorKind;
using bilrost::FieldName;
using bilrost::testing::DecodeCase;
using bilrost::testing::DecodeErrorCase;
using bilrost::testing::EncodeCase;
using bilrost::testing::expect_decode_errors;
using bilrost::testing::expect_decodes;
using bilrost::testing::expect_encodes;
using pim_types::uuid::Uuid;

Request kind1(uint64_t lower, uint64_t upper) {
  return Request{ProcessControlKind1{ProcessId{Uuid{lower, upper, {}}}}};
}

TEST(ProcessControlRequestTest, EncodesEachVariant) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // FF followed by eight FE is the nine-byte varint of 2^64-1. Two of these plus their keys make a
  // 20-byte (0x14) Uuid, and 22 and 24 bytes for the outer levels, so each length still takes one
  // byte.
  const std::string max_half = "FF FE FE FE FE FE FE FE FE";
  // Each level adds a key and a one-byte length: request, ProcessControlKind1, ProcessId, then the
  // Uuid, whose lower half goes under key 00 and its upper half under 04. Zero halves are left
  // out, so kind1(0, 0) is only "05 00", and kind1(0, 300) carries just "04 AC 01".
  const EncodeCase<Request> cases[] = {
      {"unknown", Request{}, ""},
      {"kind 1, zero identifier", kind1(0, 0), "05 00"},
      {"kind 1, lower 1", kind1(1, 0), "05 06 05 04 05 02 00 01"},
      {"kind 1, upper only", kind1(0, 300), "05 07 05 05 05 03 04 AC 01"},
      // The longest identifier: every length still fits one byte.
      {"kind 1, widest identifier", kind1(kMax, kMax),
       "05 18 05 16 05 14 00 " + max_half + " 04 " + max_half},
  };
  expect_encodes<Request>(cases);
}

TEST(ProcessControlResponseTest, DecodesEachVariant) {
  const std::string zero_id = "ProcessId { id: Uuid { lower: 0, upper: 0, id: None } }";
  const std::string id_1 = "ProcessId { id: Uuid { lower: 1, upper: 0, id: None } }";
  const ProcessId process_1{Uuid{1, 0, {}}};
  // Cases hold a name, hex, the expected Response and debug text. "09 00 05 00" sends tag 3 after
  // the status, and it is skipped. "0C 01 02 00 00 00 00" repeats the unknown tag 3 with two wire
  // types, varint then fixed 32-bit, and still decodes to Unknown: repeats of an unknown tag are
  // not rejected.
  const DecodeCase<Response> cases[] = {
      {"no bytes", "", Response{}, "Unknown"},
      {"abort", "05 00", Response{AbortResponse{}}, "Abort(AbortResponse)"},
      {"abort with a field inside", "05 02 04 01", Response{AbortResponse{}},
       "Abort(AbortResponse)"},
      {"empty status", "09 00", Response{ProcessStatus{}},
       "Status(ProcessStatus { id: " + zero_id + ", status: Unknown })"},
      {"running", "09 02 08 02", Response{ProcessStatus{{}, ProcessState::Running}},
       "Status(ProcessStatus { id: " + zero_id + ", status: Running })"},
      {"identified, completed", "09 08 05 04 05 02 00 01 04 03",
       Response{ProcessStatus{process_1, ProcessState::Completed}},
       "Status(ProcessStatus { id: " + id_1 + ", status: Completed })"},
      {"aborted, the highest state", "09 02 08 05",
       Response{ProcessStatus{{}, ProcessState::Aborted}},
       "Status(ProcessStatus { id: " + zero_id + ", status: Aborted })"},
      {"tag 3 skipped", "09 00 05 00", Response{ProcessStatus{}},
       "Status(ProcessStatus { id: " + zero_id + ", status: Unknown })"},
      {"only unknown tags", "0C 01 02 00 00 00 00", Response{}, "Unknown"},
  };
  expect_decodes<Response>(cases);
}

TEST(ProcessControlResponseTest, ReportsErrorsWithTheirPath) {
  // Every path here ends at Response's Status variant, so that outermost step is named once and
  // reused.
  const FieldName status{"Response", "Status"};
  // "state above 32 bits" is the varint of 2^32, one past the uint32_t maximum, and "status past
  // the payload" declares four bytes but sends two. "uuid lower length-delimited" uses key 01 (tag
  // 0 with a length) where the Uuid's lower half is a varint.
  const DecodeErrorCase cases[] = {
      {"state 6", "09 02 08 06", DecodeErrorKind::OutOfDomainValue,
       {{"ProcessStatus", "status"}, status}},
      {"state above 32 bits", "09 06 08 80 FF FE FE 0E", DecodeErrorKind::OutOfDomainValue,
       {{"ProcessStatus", "status"}, status}},
      {"state length-delimited", "09 02 09 00", DecodeErrorKind::WrongWireType,
       {{"ProcessStatus", "status"}, status}},
      {"abort then status", "05 00 05 00", DecodeErrorKind::ConflictingFields, {status}},
      {"abort twice", "05 00 01 00", DecodeErrorKind::UnexpectedlyRepeated,
       {{"Response", "Abort"}}},
      {"status as varint", "08 00", DecodeErrorKind::WrongWireType, {status}},
      {"status past the payload", "09 04 08 01", DecodeErrorKind::Truncated, {status}},
      {"uuid lower length-delimited", "09 06 05 04 05 02 01 00", DecodeErrorKind::WrongWireType,
       {{"Uuid", "lower"}, {"ProcessId", "id"}, {"ProcessStatus", "id"}, status}},
      {"process id twice", "09 04 05 00 01 00", DecodeErrorKind::UnexpectedlyRepeated,
       {{"ProcessStatus", "id"}, status}},
      {"identifier twice", "09 06 05 04 05 00 01 00", DecodeErrorKind::UnexpectedlyRepeated,
       {{"ProcessId", "id"}, {"ProcessStatus", "id"}, status}},
  };
  expect_decode_errors<Response>(cases);
}

}  // namespace
}  // namespace pim_api_comms::api::process_control
