/*
 * Table-driven tests for the develop family's wire format. Requests are only checked by encoding
 * them to expected hex. Responses are only checked by decoding hex into an expected value and its
 * expected debug text, which matches the one-way use of each. A third table checks that bad input
 * gives the right error kind and the field path. That path runs from the innermost field out to
 * the Response variant. Each table is a plain array handed whole to the matching bilrost testing
 * helper.
 */
#include "pim_api_comms/api/develop.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bilrost/codec.h"
#include "bilrost/testing/codec_cases.h"
#include "bilrost/testing/hex.h"

namespace pim_api_comms::api::develop {
namespace {

using bilrost::DecodeErrorKind;
using bilrost::FieldName;
using bilrost::testing::DecodeCase;
using bilrost::testing::DecodeErrorCase;
using bilrost::testing::EncodeCase;
using bilrost::testing::expect_decode_errors;
using bilrost::testing::expect_decodes;
using bilrost::testing::expect_encodes;
using build_package::BaseImage;
using build_package::BaseImageDownloadProgress;
using build_package::BuildPackage;
using build_package::BuildStarted;
using build_package::ContainerBuildProgress;
using pim_types::path::PathBuf;
using pim_types::uuid::Uuid;
using start_container::StartContainer;
using StringMap = std::map<std::string, std::string>;

// Each EncodeCase is a name, a Request and the expected bytes in hex. The fixtures are built
// positionally, so their braces follow each struct's field order.
TEST(DevelopRequestTest, EncodesEachVariant) {
  BuildPackage flags_and_path{true, true, PathBuf("/p"), std::nullopt};
  // Present but empty path and map, to show they still reach the wire, unlike the nullopt
  // defaults.
  BuildPackage empty_optionals{false, false, PathBuf(), StringMap{}};
  BuildPackage with_map{false, true, std::nullopt, StringMap{{"k", "v"}, {"a", ""}}};
  // only_flag and only_empty_path each set a single field, so each expected byte string shows that
  // field alone.
  StartContainer only_flag{true, std::nullopt, std::nullopt, std::nullopt};
  StartContainer only_empty_path{false, std::nullopt, PathBuf(), std::nullopt};
  StartContainer maps{false, StringMap{{"a", "b"}}, std::nullopt, StringMap{}};
  // Every field set, including an empty map_3 and a map_6 whose only key is the empty string.
  StartContainer all{true, StringMap{}, PathBuf("x"), StringMap{{"", "y"}}};
  // A default Request holds monostate and must encode to no bytes at all.
  const EncodeCase<Request> cases[] = {
      {"unknown", Request{}, ""},
      {"build package, defaults", Request{BuildPackage{}}, "05 00"},
      {"build package, flags and path", Request{flags_and_path},
       "05 0A 04 01 04 01 05 04 05 02 2F 70"},
      {"build package, present empty path and map", Request{empty_optionals}, "05 04 0D 00 05 00"},
      // Entries in key order: "a" to "" before "k" to "v".
      {"build package, map after flag_2", Request{with_map},
       "05 0B 08 01 09 07 01 61 00 01 6B 01 76"},
      {"start container, defaults", Request{StartContainer{}}, "09 00"},
      {"start container, only flag_2", Request{only_flag}, "09 02 08 01"},
      {"start container, only empty path_5", Request{only_empty_path}, "09 02 15 00"},
      {"start container, map_3 and empty map_6", Request{maps}, "09 08 0D 04 01 61 01 62 0D 00"},
      {"start container, every field", Request{all},
       "09 0E 08 01 05 00 09 03 05 01 78 05 03 00 01 79"},
      {"unpaired 3, flag set", Request{Unpaired3Request{true}}, "0D 02 04 01"},
      {"unpaired 3, flag clear", Request{Unpaired3Request{false}}, "0D 00"},
  };
  expect_encodes<Request>(cases);
}

// Each DecodeCase is a name, the input hex, the expected Response and its expected debug text.
TEST(DevelopResponseTest, DecodesEachVariant) {
  // Debug text of a default Uuid, shared by the cases whose container_id is never set.
  const std::string zero_uuid = "Uuid { lower: 0, upper: 0, id: None }";
  // Besides each variant and empty or escaped strings, these cases cover skipping. A field inside
  // an empty event, unknown tags before or after the variant, and an unknown tag inside the nested
  // progress oneof all leave the decoded result unchanged.
  const DecodeCase<Response> cases[] = {
      {"no bytes", "", Response{}, "Unknown"},
      {"packaging", "09 00", Response{ContainerPackaging{}},
       "ContainerPackaging(ContainerPackaging)"},
      {"packaging with a field inside", "09 02 04 01", Response{ContainerPackaging{}},
       "ContainerPackaging(ContainerPackaging)"},
      {"spawned", "0D 00", Response{ContainerSpawned{}}, "ContainerSpawned(ContainerSpawned)"},
      {"failed", "11 00", Response{ContainerFailed{}}, "ContainerFailed(ContainerFailed)"},
      {"stopped", "15 00", Response{ContainerStopped{}}, "ContainerStopped(ContainerStopped)"},
      {"built", "05 08 05 02 00 01 05 02 61 62", Response{ContainerBuilt{Uuid{1, 0, {}}, "ab"}},
       "ContainerBuilt(ContainerBuilt { container_id: Uuid { lower: 1, upper: 0, id: None }, "
       "kivapp_package: \"ab\" })"},
      {"built, empty", "05 00", Response{ContainerBuilt{}},
       "ContainerBuilt(ContainerBuilt { container_id: " + zero_uuid + ", kivapp_package: \"\" })"},
      {"progress unknown", "19 00", Response{ContainerBuildProgress{}},
       "ContainerBuildProgress(Unknown)"},
      {"build started", "19 02 05 00", Response{ContainerBuildProgress{BuildStarted{}}},
       "ContainerBuildProgress(BuildStarted(BuildStarted { container_id: " + zero_uuid + " }))"},
      {"layer processing", "19 04 0D 02 61 62",
       Response{ContainerBuildProgress{std::string("ab")}},
       "ContainerBuildProgress(LayerProcessing(\"ab\"))"},
      {"layer processing, empty", "19 02 0D 00", Response{ContainerBuildProgress{std::string()}},
       "ContainerBuildProgress(LayerProcessing(\"\"))"},
      {"layer processing, escaped", "19 04 0D 02 22 0A",
       Response{ContainerBuildProgress{std::string("\"\n")}},
       "ContainerBuildProgress(LayerProcessing(\"\\\"\\n\"))"},
      {"base image download", "19 08 09 06 05 01 6E 05 01 74",
       Response{ContainerBuildProgress{BaseImage{"n", "t"}}},
       "ContainerBuildProgress(BaseImageDownload(BaseImage { name: \"n\", tag: \"t\" }))"},
      {"download progress", "19 06 11 04 08 05 04 0A",
       Response{ContainerBuildProgress{BaseImageDownloadProgress{"", 5, 10}}},
       "ContainerBuildProgress(BaseImageDownloadProgress(BaseImageDownloadProgress { "
       "layer_hash: \"\", downloaded: 5, total: 10 }))"},
      {"tag 7 skipped after a variant", "09 00 1C 05", Response{ContainerPackaging{}},
       "ContainerPackaging(ContainerPackaging)"},
      {"unknown tags skipped before a variant", "00 07 02 01 02 03 04 15 00",
       Response{ContainerStopped{}}, "ContainerStopped(ContainerStopped)"},
      {"progress tag 6 skipped", "19 07 0D 01 61 0C 07 01 00",
       Response{ContainerBuildProgress{std::string("a")}},
       "ContainerBuildProgress(LayerProcessing(\"a\"))"},
  };
  expect_decodes<Response>(cases);
}

// Each DecodeErrorCase is a name, the input hex, the expected error kind and the field path,
// innermost field first.
TEST(DevelopResponseTest, ReportsErrorsWithTheirPath) {
  // Outermost path frame for every case that fails inside a ContainerBuildProgress, which is why
  // those paths end with it.
  const FieldName progress{"Response", "ContainerBuildProgress"};
  // A second, different variant reports ConflictingFields on the later field, and the same variant
  // twice reports UnexpectedlyRepeated. A field sent with a wire type other than its own reports
  // WrongWireType. A length running past the input, or a key cut short, reports Truncated, and a
  // string that is not UTF-8 reports InvalidValue. Errors in nested messages carry one frame per
  // level, as the uuid and layer hash cases show.
  const DecodeErrorCase cases[] = {
      {"built then packaging", "05 00 05 00", DecodeErrorKind::ConflictingFields,
       {{"Response", "ContainerPackaging"}}},
      // Key 09 after tag 1 is a delta of 2: tag 3.
      {"built then spawned", "05 00 09 00", DecodeErrorKind::ConflictingFields,
       {{"Response", "ContainerSpawned"}}},
      {"built twice", "05 00 01 00", DecodeErrorKind::UnexpectedlyRepeated,
       {{"Response", "ContainerBuilt"}}},
      {"built as varint", "04 00", DecodeErrorKind::WrongWireType,
       {{"Response", "ContainerBuilt"}}},
      {"built past the payload", "05 03 00", DecodeErrorKind::Truncated,
       {{"Response", "ContainerBuilt"}}},
      {"stopped as fixed32", "16 00 00 00 00", DecodeErrorKind::WrongWireType,
       {{"Response", "ContainerStopped"}}},
      {"uuid lower length-delimited", "05 04 05 02 01 00", DecodeErrorKind::WrongWireType,
       {{"Uuid", "lower"}, {"ContainerBuilt", "container_id"}, {"Response", "ContainerBuilt"}}},
      {"package name twice", "05 06 09 01 61 01 01 62", DecodeErrorKind::UnexpectedlyRepeated,
       {{"ContainerBuilt", "kivapp_package"}, {"Response", "ContainerBuilt"}}},
      {"package name not utf-8", "05 04 09 02 C3 28", DecodeErrorKind::InvalidValue,
       {{"ContainerBuilt", "kivapp_package"}, {"Response", "ContainerBuilt"}}},
      {"layer processing as varint", "19 02 0C 01", DecodeErrorKind::WrongWireType,
       {{"ContainerBuildProgress", "LayerProcessing"}, progress}},
      {"layer processing not utf-8", "19 04 0D 02 C3 28", DecodeErrorKind::InvalidValue,
       {{"ContainerBuildProgress", "LayerProcessing"}, progress}},
      {"two progress variants", "19 04 05 00 05 00", DecodeErrorKind::ConflictingFields,
       {{"ContainerBuildProgress", "BaseImageDownload"}, progress}},
      {"layer hash not utf-8", "19 06 11 04 05 02 C3 28", DecodeErrorKind::InvalidValue,
       {{"BaseImageDownloadProgress", "layer_hash"},
        {"ContainerBuildProgress", "BaseImageDownloadProgress"},
        progress}},
      {"downloaded as length-delimited", "19 04 11 02 09 00", DecodeErrorKind::WrongWireType,
       {{"BaseImageDownloadProgress", "downloaded"},
        {"ContainerBuildProgress", "BaseImageDownloadProgress"},
        progress}},
      {"total twice", "19 06 11 04 0C 01 00 02", DecodeErrorKind::UnexpectedlyRepeated,
       {{"BaseImageDownloadProgress", "total"},
        {"ContainerBuildProgress", "BaseImageDownloadProgress"},
        progress}},
      {"image tag as varint", "19 04 09 02 08 01", DecodeErrorKind::WrongWireType,
       {{"BaseImage", "tag"}, {"ContainerBuildProgress", "BaseImageDownload"}, progress}},
      {"build started uuid upper twice", "19 08 05 06 05 04 04 01 00 02",
       DecodeErrorKind::UnexpectedlyRepeated,
       {{"Uuid", "upper"},
        {"BuildStarted", "container_id"},
        {"ContainerBuildProgress", "BuildStarted"},
        progress}},
      {"key cut short inside a payload", "09 01 80", DecodeErrorKind::Truncated,
       {{"Response", "ContainerPackaging"}}},
  };
  expect_decode_errors<Response>(cases);
}

}  // namespace
}  // namespace pim_api_comms::api::develop
