/*
 * Checks that Response decodes each variant from exact bytes, that unknown fields are skipped, how
 * decoded values print, and which error kind and field path each malformed input yields. Set
 * elements arrive as repeated tag-1 fields, each repeat written with key 01. A set rejects two
 * elements whose paths compare equal.
 */
#include "pim_file_sync/comms/response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bilrost/codec.h"
#include "bilrost/testing/codec_cases.h"
#include "bilrost/testing/hex.h"

namespace pim_file_sync::comms::response {
namespace {

using bilrost::DecodeErrorKind;
using bilrost::FieldName;
using bilrost::testing::DecodeErrorCase;
using bilrost::testing::expect_decode_errors;
using bilrost::testing::expect_decodes_to_text;
using bilrost::testing::from_hex;
using bilrost::testing::TextCase;
using pim_types::path::PathBuf;

TEST(FileSyncResponseTest, DecodesEachVariant) {
  struct Case {
    std::string name;
    std::string hex;
    Response response;
  };
  // In the unknown-tags case, 00 07 is tag 0 as a varint of 7 and 08 01 is tag 3 as a varint, and
  // both are dropped. In the last case, tag 5 comes first as a varint and then again
  // length-delimited, and neither raises a repeat or wire-type error. a/b and ./a/b stay two
  // elements because of the leading ./, while the error cases show that an inner ./ or a doubled
  // slash does not separate paths.
  const Case cases[] = {
      {"no bytes", "", Response{}},
      {"empty files", "05 00", Response{FileSyncResponseIncludedFiles{}}},
      {"files holding a", "05 05 05 03 05 01 61",
       Response{FileSyncResponseIncludedFiles{{PathBuf("a")}}}},
      {"files holding the empty path", "05 02 05 00",
       Response{FileSyncResponseIncludedFiles{{PathBuf()}}}},
      {"a/b and ./a/b are two paths", "05 10 05 05 05 03 61 2F 62 01 07 05 05 2E 2F 61 2F 62",
       Response{FileSyncResponseIncludedFiles{{PathBuf("a/b"), PathBuf("./a/b")}}}},
      {"a, b and the empty path", "05 0C 05 03 05 01 61 01 03 05 01 62 01 00",
       Response{FileSyncResponseIncludedFiles{{PathBuf("a"), PathBuf("b"), PathBuf()}}}},
      {"unknown tags around the set", "05 09 00 07 05 03 05 01 61 08 01",
       Response{FileSyncResponseIncludedFiles{{PathBuf("a")}}}},
      {"hashes holding a", "09 05 05 03 05 01 61",
       Response{FileSyncResponseIncludedHashes{{PathBuf("a")}}}},
      {"complete", "0D 00", Response{FileSyncResponseComplete{}}},
      {"complete with a field inside", "0D 02 04 01", Response{FileSyncResponseComplete{}}},
      {"aborted", "11 00", Response{FileSyncResponseAborted{}}},
      {"tag 5 skipped", "11 00 04 01 01 00", Response{FileSyncResponseAborted{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = bilrost::decode<Response>(from_hex(c.hex));
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    EXPECT_EQ(*decoded, c.response);
  }
}

// Sets of more than one element print in an order that is not fixed, so only these are pinned.
TEST(FileSyncResponseTest, DebugText) {
  // In 09 06 05 04 05 02 61 22, the path text is a followed by a quote, and the debug text prints
  // that quote escaped with a backslash.
  const TextCase cases[] = {
      {"", "Unknown"},
      {"05 00", "IncludedFiles(FileSyncResponseIncludedFiles { files: {} })"},
      {"05 05 05 03 05 01 61",
       "IncludedFiles(FileSyncResponseIncludedFiles { files: {PathBuf { path_str: \"a\", "
       "path_buf: OnceLock(\"a\") }} })"},
      {"09 06 05 04 05 02 61 22",
       "IncludedHashes(FileSyncResponseIncludedHashes { hashes: {PathBuf { path_str: "
       "\"a\\\"\", path_buf: OnceLock(\"a\\\"\") }} })"},
      {"0D 00", "Complete(FileSyncResponseComplete)"},
      {"11 00", "Aborted(FileSyncResponseAborted)"},
  };
  expect_decodes_to_text<Response>(cases);
}

TEST(FileSyncResponseTest, ReportsErrorsWithTheirPath) {
  // Error paths list fields from the innermost outward, and under() puts a field in front, as
  // PathBuf.path_str ahead of the set's field.
  const std::vector<FieldName> files = {{"FileSyncResponseIncludedFiles", "files"},
                                        {"Response", "IncludedFiles"}};
  const std::vector<FieldName> hashes = {{"FileSyncResponseIncludedHashes", "hashes"},
                                         {"Response", "IncludedHashes"}};
  auto under = [](FieldName inner, std::vector<FieldName> outer) {
    outer.insert(outer.begin(), inner);
    return outer;
  };
  // After an element, 00, 02 and 03 are tag 1 again as varint, fixed32 and fixed64, each followed
  // by its value, so the set rejects the wire type. 05 03 05 05 00 declares a five-byte element
  // inside a three-byte payload. In 05 00 05 00 the second key reaches tag 2, which conflicts with
  // IncludedFiles in the same oneof, and 10 is tag 4 as a varint.
  const DecodeErrorCase cases[] = {
      {"the same path twice", "05 0A 05 03 05 01 61 01 03 05 01 61",
       DecodeErrorKind::UnexpectedlyRepeated, files},
      {"a/b then a//b", "09 0F 05 05 05 03 61 2F 62 01 06 05 04 61 2F 2F 62",
       DecodeErrorKind::UnexpectedlyRepeated, hashes},
      {"a/b then a/./b", "05 10 05 05 05 03 61 2F 62 01 07 05 05 61 2F 2E 2F 62",
       DecodeErrorKind::UnexpectedlyRepeated, files},
      {"the empty path twice", "05 04 05 00 01 00", DecodeErrorKind::UnexpectedlyRepeated, files},
      {"element, then tag 1 as varint", "05 07 05 03 05 01 61 00 00",
       DecodeErrorKind::WrongWireType, files},
      {"element, then tag 1 as fixed32", "05 0A 05 03 05 01 61 02 00 00 00 00",
       DecodeErrorKind::WrongWireType, files},
      {"element, then tag 1 as fixed64", "05 0E 05 03 05 01 61 03 00 00 00 00 00 00 00 00",
       DecodeErrorKind::WrongWireType, files},
      {"first element as varint", "09 02 04 00", DecodeErrorKind::WrongWireType, hashes},
      {"element not utf-8", "05 06 05 04 05 02 C3 28", DecodeErrorKind::InvalidValue,
       under({"PathBuf", "path_str"}, files)},
      {"element with two path_str", "05 08 05 06 05 01 61 01 01 62",
       DecodeErrorKind::UnexpectedlyRepeated, under({"PathBuf", "path_str"}, files)},
      {"element past the payload", "05 03 05 05 00", DecodeErrorKind::Truncated, files},
      {"files then hashes", "05 00 05 00", DecodeErrorKind::ConflictingFields,
       {{"Response", "IncludedHashes"}}},
      {"complete twice", "0D 00 01 00", DecodeErrorKind::UnexpectedlyRepeated,
       {{"Response", "Complete"}}},
      {"aborted as varint", "10 00", DecodeErrorKind::WrongWireType, {{"Response", "Aborted"}}},
      {"complete past the payload", "0D 02 04", DecodeErrorKind::Truncated,
       {{"Response", "Complete"}}},
  };
  expect_decode_errors<Response>(cases);
}

}  // namespace
}  // namespace pim_file_sync::comms::response
