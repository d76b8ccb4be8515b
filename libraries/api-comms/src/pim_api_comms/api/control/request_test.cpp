/*
 * Checks the exact bytes each control request encodes to, with one case table per encoding rule,
 * all run through expect_encodings. Each case builds a Request from a payload struct. The helpers
 * below cover what plain aggregate construction cannot: payload-less variants and update kinds
 * picked by index, and terminal actions wrapped with a zero Uuid. In every expected string the
 * first byte is the variant's key, tag times four plus one for a length-delimited value (0x05 is
 * tag 1, 0x49 tag 18). The payload length follows, then the payload's own keys, each holding its
 * tag's distance from the previous field written.
 */
#include "pim_api_comms/api/control/request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bilrost/codec.h"
#include "bilrost/testing/codec_cases.h"
#include "bilrost/testing/hex.h"

namespace pim_api_comms::api::control {
namespace {

using bilrost::testing::to_hex;
using pim_types::path::PathBuf;
using pim_types::uuid::Uuid;

using Case = bilrost::testing::EncodeCase<Request>;

// Every request must encode to exactly the bytes it announces as its length.
void expect_encodings(const std::vector<Case>& cases) {
  bilrost::testing::expect_encodes<Request>(cases);
}

// Encodes as 00 01 inside its field: key 00 is tag 0, the lower half, as a varint holding 1, and
// the zero upper half is left out.
const Uuid kLower1{1, 0, std::nullopt};

Request start_app(start_app::StartApp payload) { return Request{std::move(payload)}; }

Request install_app(install_app::InstallApp payload) { return Request{std::move(payload)}; }

// The payload-less variants share one type, so they are chosen by index.
template <size_t Index>
Request payloadless() {
  // A default Request holds the empty alternative, which encodes to no bytes at all; emplace
  // switches to the wanted alternative with a default-built payload.
  Request request;
  request.value.emplace<Index>();
  return request;
}

template <size_t Kind>
update_app::UpdateAppKind update_kind() {
  // Kinds 1 to 3 come out as tags 1 to 3 with empty payloads: 05 00, 09 00 and 0D 00.
  update_app::UpdateAppKind kind;
  kind.value.emplace<Kind>();
  return kind;
}

Request pty(container_pty::ContainerPtyToDeviceAction action) {
  // The empty braces leave the Uuid at zero, so it is left out and only the action is written, at
  // tag 2 (key 09).
  return Request{container_pty::ContainerPtyToDevice{{}, std::move(action)}};
}

TEST(ControlRequestTest, EncodesVariantsWithoutOrWithEmptyPayload) {
  // Request{} writes nothing at all, while a chosen variant writes its key and a zero length even
  // when every field is default, so no variant and an empty payload stay distinct.
  expect_encodings({
      {"unknown", Request{}, ""},
      {"get containers list", payloadless<Request::kGetContainersList>(), "2D 00"},
      {"prune storage", payloadless<Request::kPruneStorage>(), "49 00"},
      {"start app, all default", start_app({}), "05 00"},
      {"update app, unknown kind", Request{update_app::UpdateApp{}}, "45 00"},
      {"set app config, empty map", Request{app_config::SetAppConfigRequest{}}, "3D 00"},
  });
}

TEST(ControlRequestTest, UuidOnlyPayloadsDifferOnlyInTheirKey) {
  // The payload 04 05 02 00 01 is length 4, key 05 (tag 1, length-delimited), then the Uuid's two
  // bytes. Only the outer key changes, for example 0x11 is tag 4 and 0x41 tag 16. A zero Uuid is
  // left out entirely, leaving 11 00.
  expect_encodings({
      {"stop app", Request{stop_app::StopApp{kLower1}}, "11 04 05 02 00 01"},
      {"delete app", Request{delete_app::DeleteApp{kLower1}}, "19 04 05 02 00 01"},
      {"enable app", Request{enable_app::EnableApp{kLower1}}, "21 04 05 02 00 01"},
      {"disable app", Request{disable_app::DisableApp{kLower1}}, "25 04 05 02 00 01"},
      {"get app config", Request{app_config::GetAppConfigRequest{kLower1}}, "41 04 05 02 00 01"},
      {"stop app, zero uuid", Request{stop_app::StopApp{}}, "11 00"},
      {"stop app, both halves", Request{stop_app::StopApp{Uuid{1, 2, std::nullopt}}},
       "11 06 05 04 00 01 04 02"},
  });
}

TEST(ControlRequestTest, PresentOptionalsAreWrittenEvenWhenEmpty) {
  // An optional that holds a value is written even when that value is zero, false or empty; an
  // absent one is left out. 300 becomes AC 01 because each varint byte counts times 128 to its
  // position: 172 + 1·128 = 300. The 1.5 s duration sits in a length-delimited field as seconds
  // 01, then nanoseconds 80 C9 B4 ED 00, which is 128 + 201·128 + 180·16384 + 237·2097152 =
  // 500,000,000. With zero nanoseconds only the seconds byte remains, and it is keyed 09 (delta 2)
  // when no Uuid precedes it.
  expect_encodings({
      {"start app, flag_2 false", start_app({{}, false, false, std::nullopt}), "05 02 08 00"},
      {"start app, empty map_4", start_app({{}, std::nullopt, false, std::map<std::string, std::string>{}}),
       "05 02 11 00"},
      {"attach app, number_2 zero", Request{attach_app::AttachApp{{}, 0}}, "09 02 08 00"},
      {"attach app, number_2 absent", Request{attach_app::AttachApp{kLower1, std::nullopt}},
       "09 04 05 02 00 01"},
      {"app logs, number_2 300", Request{app_logs::AppLogs{{}, 300}}, "4D 03 08 AC 01"},
      {"detach app, empty text_2", Request{detach_app::DetachApp{{}, ""}}, "0D 02 09 00"},
      {"register, text_2", Request{register_webrtc::Register{kLower1, "ok"}},
       "1D 08 05 02 00 01 05 02 6F 6B"},
      {"download, empty text_2", Request{download::Download{"", ""}}, "29 02 09 00"},
      {"download, text_1 only", Request{download::Download{"u", std::nullopt}}, "29 03 05 01 75"},
      {"restart app, zero duration", Request{restart_app::RestartApp{kLower1, bilrost::Duration{}}},
       "31 06 05 02 00 01 05 00"},
      {"restart app, 5 s", Request{restart_app::RestartApp{{}, bilrost::Duration{5, 0}}},
       "31 03 09 01 05"},
      {"restart app, 1.5 s",
       Request{restart_app::RestartApp{{}, bilrost::Duration{1, 500'000'000}}},
       "31 08 09 06 01 80 C9 B4 ED 00"},
      {"restart app, no duration", Request{restart_app::RestartApp{kLower1, std::nullopt}},
       "31 04 05 02 00 01"},
  });
}

TEST(ControlRequestTest, KeysCarryTheDeltaFromTheLastFieldWritten) {
  // 0C alone means tag 3, while 04 after tag 2 also means tag 3. In the every-field case the map
  // is keyed 05, delta 1 after tag 3, and the total length 0E is 4 + 2 + 2 + 6. For install app,
  // the false at position 3 is left out while the one at position 4 is written as 10 00 (tag 4).
  // 08 then reaches tag 6, and 20 alone is tag 8. Each list element repeats its key with delta 0
  // (01), so an empty element still costs 01 00.
  expect_encodings({
      {"start app, flag_3 alone", start_app({{}, std::nullopt, true, std::nullopt}), "05 02 0C 01"},
      {"start app, flag_2 false and flag_3", start_app({{}, false, true, std::nullopt}),
       "05 04 08 00 04 01"},
      {"start app, flag_2 true and flag_3", start_app({{}, true, true, std::nullopt}),
       "05 04 08 01 04 01"},
      {"start app, every field",
       start_app({kLower1, true, true, std::map<std::string, std::string>{{"k", "v"}}}),
       "05 0E 05 02 00 01 04 01 04 01 05 04 01 6B 01 76"},
      {"install app, flag_4 false and flag_6 true",
       install_app({{}, std::nullopt, false, false, std::nullopt, true, std::nullopt, false}),
       "15 04 10 00 08 01"},
      {"install app, flag_8 alone",
       install_app({{}, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt,
                    std::nullopt, true}),
       "15 02 20 01"},
      {"exec command, list with an empty element",
       Request{exec_cmd::ExecCommand{{}, {"ls", ""}, false}}, "35 06 09 02 6C 73 01 00"},
      {"exec command, flag_3 after uuid", Request{exec_cmd::ExecCommand{kLower1, {}, true}},
       "35 06 05 02 00 01 08 01"},
  });
}

TEST(ControlRequestTest, StringMapsWriteBareEntriesInKeyOrder) {
  using Map = std::map<std::string, std::string>;
  // Map entries go out as a bare length-prefixed key and then its value, with no per-entry key, in
  // std::map's sorted order. So a→"xy" is written before b→"", and the length 0E is 2 + 8 + 4. A
  // present empty map at tag 7 is 1D 00.
  expect_encodings({
      {"set app config, one entry", Request{app_config::SetAppConfigRequest{{}, {{"a", "b"}}}},
       "3D 06 09 04 01 61 01 62"},
      {"set app config, entries sorted, empty value, flags",
       Request{app_config::SetAppConfigRequest{{}, {{"b", ""}, {"a", "xy"}}, true, true}},
       "3D 0E 09 08 01 61 02 78 79 01 62 00 04 01 04 01"},
      {"set app config, flag_4 alone", Request{app_config::SetAppConfigRequest{{}, {}, false, true}},
       "3D 02 10 01"},
      {"install app, map_7 present and empty",
       install_app({{}, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, Map{},
                    false}),
       "15 02 1D 00"},
  });
}

TEST(ControlRequestTest, InstallAppPathTypes) {
  using install_app::PathType;
  using install_app::PathTypeKind2;
  using install_app::PathTypeKind3;
  // Only path_type is set; it sits at tag 1 of InstallApp (key 05), and a set uuid follows it at
  // tag 2.
  auto with_path = [](PathType path_type) {
    install_app::InstallApp payload;
    payload.path_type = std::move(path_type);
    return install_app(std::move(payload));
  };
  // The uuid is present but zero, so it is still written, as tag 2 with length 0 (09 00).
  install_app::InstallApp zero_uuid;
  zero_uuid.uuid = Uuid{};
  install_app::InstallApp uuid_after_path;
  uuid_after_path.path_type = PathType{PathBuf("/a")};
  uuid_after_path.uuid = kLower1;
  // kind1 nests three levels: path_type (05 06), kind 1 (05 04), then the path text at tag 1 (05
  // 02 2F 61). In kind 2 the flag sits at tag 0 (00 01), so a text written alone is keyed 05, tag
  // 1. In kind 3 only the second empty text is written (09 00).
  expect_encodings({
      {"kind1 /a", with_path(PathType{PathBuf("/a")}), "15 08 05 06 05 04 05 02 2F 61"},
      {"kind1 empty path", with_path(PathType{PathBuf()}), "15 04 05 02 05 00"},
      {"kind2 flag_0 and text_1", with_path(PathType{PathTypeKind2{true, "x"}}),
       "15 09 05 07 09 05 00 01 05 01 78"},
      {"kind2 text_1 alone", with_path(PathType{PathTypeKind2{false, "x"}}),
       "15 07 05 05 09 03 05 01 78"},
      {"kind2 flag_0 alone", with_path(PathType{PathTypeKind2{true, ""}}),
       "15 06 05 04 09 02 00 01"},
      {"kind3 empty text_1, empty text_2", with_path(PathType{PathTypeKind3{"", ""}}),
       "15 06 05 04 0D 02 09 00"},
      {"kind3 empty", with_path(PathType{PathTypeKind3{}}), "15 04 05 02 0D 00"},
      {"unknown path, zero uuid present", install_app(zero_uuid), "15 02 09 00"},
      {"kind1 and uuid", install_app(uuid_after_path),
       "15 0C 05 06 05 04 05 02 2F 61 05 02 00 01"},
  });
}

TEST(ControlRequestTest, ContainerPtyActions) {
  using container_pty::ContainerPtyToDeviceAction;
  using container_pty::PtyDeviceInPayload;
  using container_pty::PtySizePayload;
  // Inside the action, tag 1 holds raw input bytes and tag 2 a size made of two varints. 65535
  // takes three bytes, FF FE 02, since 255 + 254·128 + 2·16384 = 65535. A zero width is left out,
  // so 24 is keyed 08, two tags on. An unknown action writes nothing, leaving only the Uuid.
  expect_encodings({
      {"pty in hi", pty(ContainerPtyToDeviceAction{PtyDeviceInPayload{{0x68, 0x69}}}),
       "39 08 09 06 05 04 05 02 68 69"},
      {"pty in empty", pty(ContainerPtyToDeviceAction{PtyDeviceInPayload{}}), "39 04 09 02 05 00"},
      {"pty size 80x24", pty(ContainerPtyToDeviceAction{PtySizePayload{80, 24}}),
       "39 08 09 06 09 04 04 50 04 18"},
      {"pty size 0x24", pty(ContainerPtyToDeviceAction{PtySizePayload{0, 24}}),
       "39 06 09 04 09 02 08 18"},
      {"pty size 65535x0", pty(ContainerPtyToDeviceAction{PtySizePayload{65535, 0}}),
       "39 08 09 06 09 04 04 FF FE 02"},
      {"unknown action, uuid", Request{container_pty::ContainerPtyToDevice{kLower1, {}}},
       "39 04 05 02 00 01"},
  });
}

TEST(ControlRequestTest, UpdateAppKinds) {
  using update_app::UpdateApp;
  // The kind is tag 2 of UpdateApp: keyed 09 with no Uuid before it, and 05 after one.
  expect_encodings({
      {"kind1", Request{UpdateApp{{}, update_kind<1>()}}, "45 04 09 02 05 00"},
      {"kind2", Request{UpdateApp{{}, update_kind<2>()}}, "45 04 09 02 09 00"},
      {"kind3", Request{UpdateApp{{}, update_kind<3>()}}, "45 04 09 02 0D 00"},
      {"kind3 after uuid", Request{UpdateApp{kLower1, update_kind<3>()}},
       "45 08 05 02 00 01 05 02 0D 00"},
  });
}

// Length prefixes of two bytes and more must be sized before anything is written.
TEST(ControlRequestTest, LongPayloadsCarryExactMultiByteLengths) {
  exec_cmd::ExecCommand command;
  // A varint prefix holds up to 127 in one byte and up to 16,511 (255 + 127·128) in two. So the
  // 200-byte element needs C8 00, and the 16,600-byte one needs three bytes.
  command.list_2 = {std::string(200, 'a'), std::string(16'600, 'b')};
  const std::vector<uint8_t> bytes = bilrost::encode(Request{command});
  ASSERT_EQ(bilrost::encoded_len(Request{command}), bytes.size());
  // Key 35, then the payload length 3 + 200 + 1 + 3 + 16,600 = 16,807 as a 3-byte varint.
  EXPECT_EQ(bytes.size(), 1u + 3u + 16'807u);
  // Key 35, total length A7 82 00 (167 + 130·128 = 16,807), element key 09, length C8 00 for 200,
  // then the first 'a'.
  EXPECT_EQ(to_hex({bytes.data(), 8}), "35 A7 82 00 09 C8 00 61");
}

}  // namespace
}  // namespace pim_api_comms::api::control
