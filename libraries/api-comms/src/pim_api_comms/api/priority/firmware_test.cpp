/*
 * Checks how FirmwareUpdateOutput decodes: each one-of variant, the raw float kept for Progress,
 * and the error kind and path for bad input. Progress uses key 16, which is tag 5 with wire type
 * 2, followed by the four little-endian bytes of an IEEE-754 float. So 00 00 00 3F is 0x3F000000,
 * which is 0.5.
 */
#include "pim_api_comms/api/priority/firmware.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bilrost/codec.h"
#include "bilrost/testing/codec_cases.h"
#include "bilrost/testing/hex.h"

namespace pim_api_comms::api::priority::firmware_update {
namespace {

using bilrost::DecodeErrorKind;
using bilrost::testing::DecodeErrorCase;
using bilrost::testing::expect_decode_errors;
using bilrost::testing::expect_decodes_to_text;
using bilrost::testing::from_hex;
using bilrost::testing::TextCase;

TEST(FirmwareUpdateOutputTest, DecodesEachVariant) {
  // The marker variants and Idle skip whatever their bodies hold, as 05 02 04 01 and 21 03 05 01
  // 78 show. Tag 9 (25 00) is unknown and gives Unknown. After a known Progress, the same tag is
  // skipped without a conflict. 00 00 C0 FF is a NaN and is still accepted.
  const TextCase cases[] = {
      {"", "Unknown"},
      {"05 00", "Started(FirmwareUpdateStarted)"},
      {"05 02 04 01", "Started(FirmwareUpdateStarted)"},
      {"09 00", "Success(FirmwareUpdateSuccess)"},
      {"0D 00", "Rollback(FirmwareUpdateRollback { message: \"\" })"},
      {"0D 03 05 01 78", "Rollback(FirmwareUpdateRollback { message: \"x\" })"},
      {"0D 05 09 01 78 04 01", "Rollback(FirmwareUpdateRollback { message: \"\" })"},
      {"11 00", "Pending(FirmwareUpdatePending)"},
      {"16 00 00 00 3F", "Progress(0.5)"},
      {"16 00 00 80 3F", "Progress(1.0)"},
      {"16 00 00 C8 42", "Progress(100.0)"},
      {"16 00 00 C0 FF", "Progress(NaN)"},
      {"19 02 6F 6B", "Error(\"ok\")"},
      {"19 00", "Error(\"\")"},
      {"1D 00", "Aborted(FirmwareUpdateAborted)"},
      {"21 00", "Idle(())"},
      {"21 03 05 01 78", "Idle(())"},
      {"25 00", "Unknown"},
      {"16 00 00 80 3F 11 00", "Progress(1.0)"},  // tag 9 after tag 5 is skipped
  };
  expect_decodes_to_text<FirmwareUpdateOutput>(cases);
}

TEST(FirmwareUpdateOutputTest, KeepsProgressBitsAsReceived) {
  // 00 00 C0 C0 read little-endian is 0xC0C00000: the sign bit is set, the exponent gives 4 and
  // the mantissa 1.5, so the value is -6.0. A negative progress is kept, not clamped or rejected.
  auto decoded = bilrost::decode<FirmwareUpdateOutput>(from_hex("16 00 00 C0 C0"));
  ASSERT_TRUE(decoded.ok());
  const float* progress = std::get_if<float>(&decoded->value);
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(*progress, -6.0f);
}

TEST(FirmwareUpdateOutputTest, ReportsErrorsWithTheirPath) {
  // "progress cut short" supplies 2 of Progress's 4 bytes. In "pending with a cut inner field",
  // the body 05 is still parsed even though Pending's fields are skipped, and a key with no length
  // byte is truncated. "started then success" reports the conflict at Success, the later tag.
  // "progress twice" uses key 02, a zero tag step with fixed32, to repeat tag 5.
  const DecodeErrorCase cases[] = {
      {"progress cut short", "16 00 00", DecodeErrorKind::Truncated,
       {{"FirmwareUpdateOutput", "Progress"}}},
      {"progress length-delimited", "15 00", DecodeErrorKind::WrongWireType,
       {{"FirmwareUpdateOutput", "Progress"}}},
      {"started as varint", "04 00", DecodeErrorKind::WrongWireType,
       {{"FirmwareUpdateOutput", "Started"}}},
      {"idle as fixed32", "22 00 00 00 00", DecodeErrorKind::WrongWireType,
       {{"FirmwareUpdateOutput", "Idle"}}},
      {"aborted past its parent", "1D 02 04", DecodeErrorKind::Truncated,
       {{"FirmwareUpdateOutput", "Aborted"}}},
      {"pending with a cut inner field", "11 01 05", DecodeErrorKind::Truncated,
       {{"FirmwareUpdateOutput", "Pending"}}},
      {"error not utf-8", "19 02 C3 28", DecodeErrorKind::InvalidValue,
       {{"FirmwareUpdateOutput", "Error"}}},
      {"error as varint", "18 00", DecodeErrorKind::WrongWireType,
       {{"FirmwareUpdateOutput", "Error"}}},
      {"two rollback messages", "0D 06 05 01 61 01 01 62", DecodeErrorKind::UnexpectedlyRepeated,
       {{"FirmwareUpdateRollback", "message"}, {"FirmwareUpdateOutput", "Rollback"}}},
      {"rollback message as varint", "0D 02 04 00", DecodeErrorKind::WrongWireType,
       {{"FirmwareUpdateRollback", "message"}, {"FirmwareUpdateOutput", "Rollback"}}},
      {"started then success", "05 00 05 00", DecodeErrorKind::ConflictingFields,
       {{"FirmwareUpdateOutput", "Success"}}},
      {"progress twice", "16 00 00 00 3F 02 00 00 00 3F", DecodeErrorKind::UnexpectedlyRepeated,
       {{"FirmwareUpdateOutput", "Progress"}}},
  };
  expect_decode_errors<FirmwareUpdateOutput>(cases);
}

}  // namespace
}  // namespace pim_api_comms::api::priority::firmware_update
