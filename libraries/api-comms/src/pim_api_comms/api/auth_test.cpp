/*
 * Pins the auth envelope to hand-written hex: each Request variant's exact bytes, each Response's
 * decoded value and debug text, and each malformed Response's error kind and path. A key is the
 * tag's step from the previous tag times four plus the wire type (0 varint, 1 length-delimited, 2
 * fixed32, 3 fixed64). So 05 is tag 1 and 09 is tag 2, both length-delimited.
 */
#include "pim_api_comms/api/auth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bilrost/codec.h"
#include "bilrost/testing/codec_cases.h"
#include "bilrost/testing/hex.h"

namespace pim_api_comms::api::auth {
namespace {

using bilrost::DecodeErrorKind;
using bilrost::testing::DecodeCase;
using bilrost::testing::DecodeErrorCase;
using bilrost::testing::EncodeCase;
using bilrost::testing::expect_decode_errors;
using bilrost::testing::expect_decodes;
using bilrost::testing::expect_encodes;
using pim_types::uuid::Uuid;

TEST(AuthRequestTest, EncodesEachVariant) {
  // Unknown writes nothing, but a chosen variant always writes its key, even when empty. A zero
  // Uuid gives 09 00, with no inner fields. Uuid{0, 2, {}} gives 09 02 04 02, where 04 is a
  // one-step varint key, so upper at tag 1.
  const EncodeCase<Request> cases[] = {
      {"unknown", Request{}, ""},
      {"no credential", Request{bilrost::Unit{}}, "0D 00"},
      {"zero uuid", Request{Uuid{}}, "09 00"},
      {"uuid lower 1", Request{Uuid{1, 0, {}}}, "09 02 00 01"},
      {"uuid upper 2 only", Request{Uuid{0, 2, {}}}, "09 02 04 02"},
      {"empty string", Request{std::string()}, "05 00"},
      {"three bytes", Request{std::string("abc")}, "05 03 61 62 63"},
  };
  expect_encodes<Request>(cases);
}

TEST(AuthResponseTest, DecodesEachVariant) {
  // Unknown data is skipped by wire type. 09 13 wraps a varint, a one-byte string, 4 fixed32 bytes
  // and 8 fixed64 bytes, 2+3+5+9 = 19 bytes. In 05 00 0C 07 00 02, 0C steps to tag 4 as a varint,
  // and the next 00 repeats tag 4; both are ignored.
  const DecodeCase<Response> cases[] = {
      {"no field", "", Response{}, "Unknown"},
      {"success, zero uuid", "05 00", Response{Uuid{}},
       "Success(Uuid { lower: 0, upper: 0, id: None })"},
      {"success", "05 04 00 01 04 02", Response{Uuid{1, 2, {}}},
       "Success(Uuid { lower: 1, upper: 2, id: None })"},
      {"error, empty", "09 00", Response{AuthResponseError{}}, "Error(AuthResponseError)"},
      {"error, inner field skipped", "09 02 04 01", Response{AuthResponseError{}},
       "Error(AuthResponseError)"},
      {"error, inner fields of every wire type skipped", "09 13 00 01 05 01 61 06 01 02 03 04 07 "
       "00 00 00 00 00 00 00 00",
       Response{AuthResponseError{}}, "Error(AuthResponseError)"},
      {"tag 3 skipped", "0D 00", Response{}, "Unknown"},
      {"success among unknown tags", "05 00 0C 07 00 02", Response{Uuid{}},
       "Success(Uuid { lower: 0, upper: 0, id: None })"},
      {"uuid's unknown tags skipped", "05 04 08 05 0C 01", Response{Uuid{}},
       "Success(Uuid { lower: 0, upper: 0, id: None })"},
  };
  expect_decodes<Response>(cases);
}

TEST(AuthResponseTest, ReportsErrorsWithTheirPath) {
  // Paths list the innermost message first. In 09 02 05 05 ..., Error's region is only 05 05, so
  // the inner length 5 overruns it and is Truncated even though the buffer has four more bytes.
  const DecodeErrorCase cases[] = {
      {"success then error", "05 00 05 00", DecodeErrorKind::ConflictingFields,
       {{"Response", "Error"}}},
      {"error twice", "09 00 01 00", DecodeErrorKind::UnexpectedlyRepeated,
       {{"Response", "Error"}}},
      {"success twice", "05 00 01 00", DecodeErrorKind::UnexpectedlyRepeated,
       {{"Response", "Success"}}},
      {"success as varint", "04 00", DecodeErrorKind::WrongWireType, {{"Response", "Success"}}},
      {"error as fixed32", "0A 00 00 00 00", DecodeErrorKind::WrongWireType,
       {{"Response", "Error"}}},
      {"uuid lower length-delimited", "05 02 01 00", DecodeErrorKind::WrongWireType,
       {{"Uuid", "lower"}, {"Response", "Success"}}},
      {"uuid upper twice", "05 04 04 01 00 02", DecodeErrorKind::UnexpectedlyRepeated,
       {{"Uuid", "upper"}, {"Response", "Success"}}},
      {"uuid varint cut short", "05 02 00 80", DecodeErrorKind::Truncated,
       {{"Uuid", "lower"}, {"Response", "Success"}}},
      {"success past the end", "05 03 00 01", DecodeErrorKind::Truncated,
       {{"Response", "Success"}}},
      {"error past the end", "09 05 00", DecodeErrorKind::Truncated, {{"Response", "Error"}}},
      {"error's inner field past its region", "09 02 05 05 00 00 00 00",
       DecodeErrorKind::Truncated, {{"Response", "Error"}}},
      {"unknown tag cut short", "0D 05", DecodeErrorKind::Truncated, {}},
  };
  expect_decode_errors<Response>(cases);
}

}  // namespace
}  // namespace pim_api_comms::api::auth
