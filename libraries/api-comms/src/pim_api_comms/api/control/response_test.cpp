/*
 * Decodes hand-written control payloads into Response and checks the decoded value, its debug text
 * and, for malformed bytes, the error kind with the path of fields leading to it. Good inputs list
 * both the expected value and the expected text, where ZERO is expanded into the zero Uuid's text
 * before comparing. A second test frames log rows that were each first decoded as the AppOutput
 * variant, so both routes must agree. Error paths run innermost first, ending at the Response
 * variant, or are empty when the fault lies outside any field.
 */
#include "pim_api_comms/api/control/response.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bilrost/codec.h"
#include "bilrost/testing/codec_cases.h"
#include "bilrost/testing/hex.h"

namespace pim_api_comms::api::control {
namespace {

using bilrost::DecodeErrorKind;
using bilrost::FieldName;
using bilrost::testing::DecodeErrorCase;
using bilrost::testing::from_hex;
using pim_types::path::PathBuf;
using pim_types::uuid::Uuid;

// The bytes in these tests are the control payload: the nested message holding the one-of.
support::Result<Response, bilrost::DecodeError> decode_hex(const std::string& hex) {
  // from_hex turns space-separated hex into bytes; the result holds either the Response or a
  // DecodeError, told apart by ok().
  return bilrost::decode<Response>(from_hex(hex));
}

// The debug text of a default Uuid, with both halves zero and no id.
constexpr const char* kZeroUuid = "Uuid { lower: 0, upper: 0, id: None }";

std::string with_zero_uuid(std::string text) {
  // The search resumes at the replaced spot, and this cannot loop because the inserted text
  // contains no ZERO.
  for (size_t at = text.find("ZERO"); at != std::string::npos; at = text.find("ZERO", at)) {
    text.replace(at, 4, kZeroUuid);
  }
  return text;
}

AppOutput output(attach_app::Message message, attach_app::OutputType type, int64_t timestamp) {
  // The container id stays zero, matching cases whose bytes carry no container_id field.
  return AppOutput{Uuid{}, std::move(message), type, timestamp};
}

attach_app::Message line(std::string text) {
  // Message holds two std::string alternatives, so the alternative is named by index: 1 is Line, 2
  // is Error.
  return attach_app::Message{decltype(attach_app::Message::value){std::in_place_index<1>, text}};
}

attach_app::Message error_line(std::string text) {
  return attach_app::Message{decltype(attach_app::Message::value){std::in_place_index<2>, text}};
}

// Index 1 gives Started and 2 gives Success, both FileInfo; any other index leaves Unknown and
// drops the info.
download::DownloadOutput download_output(size_t index, download::FileInfo info) {
  download::DownloadOutput out;
  if (index == 1) out.value.emplace<1>(std::move(info));
  if (index == 2) out.value.emplace<2>(std::move(info));
  return out;
}

// One good input: its name for the trace, the hex, the value it must equal and the debug text it
// must print.
struct DecodeCase {
  std::string name;
  std::string hex;
  Response response;
  std::string debug;  // "ZERO" stands for the zero Uuid's text
};

TEST(ControlResponseTest, DecodesEveryVariant) {
  using attach_app::OutputType;
  // A key is tag·4 plus the wire type, 1 meaning length-delimited, so 05 is tag 1 and 55 is tag
  // 21. Fields the schema lacks are skipped, so 05 02 04 01 is still AppStarted. After 05 00, key
  // 55 is delta 21, tag 22, and is ignored. Unknown inner tags give Unknown or EOF instead of
  // failing. The timestamp F0 AA 00 is 240 + 170·128 = 22,000, zigzag for 11,000. The exit status
  // FF FE FE FE 0E sums to 2^32 − 1, zigzag for −2^31. Env entries arrive b then a, yet print
  // sorted.
  const DecodeCase cases[] = {
      {"no bytes", "", Response{}, "Unknown"},
      {"start", "05 00", Response{AppStarted{}}, "StartApp(AppStarted)"},
      {"start with a field inside", "05 02 04 01", Response{AppStarted{}}, "StartApp(AppStarted)"},
      {"attach without listener", "09 00", Response{AppAttached{}},
       "AttachApp(AppAttached { listener_id: None })"},
      {"attach with empty listener", "09 02 05 00", Response{AppAttached{std::string()}},
       "AttachApp(AppAttached { listener_id: Some(\"\") })"},
      {"detach", "0D 00", Response{AppDetached{}}, "DetachApp(AppDetached)"},
      {"stop", "11 00", Response{AppStopped{}}, "StopApp(AppStopped)"},
      {"install unknown", "15 00", Response{install_app::AppInstall{}}, "InstallApp(Unknown)"},
      {"install started", "15 02 05 00", Response{install_app::AppInstall{install_app::Started{}}},
       "InstallApp(Started(Started))"},
      {"install downloading", "15 06 09 04 04 0A 04 03",
       Response{install_app::AppInstall{install_app::Progress{10, 3}}},
       "InstallApp(Downloading(Progress { total: 10, current: 3 }))"},
      {"install installed", "15 08 0D 06 05 04 00 01 04 02",
       Response{install_app::AppInstall{install_app::App{Uuid{1, 2, {}}}}},
       "InstallApp(Installed(App { app_id: Uuid { lower: 1, upper: 2, id: None } }))"},
      {"install with unknown tag 4", "15 02 11 00", Response{install_app::AppInstall{}},
       "InstallApp(Unknown)"},
      {"delete", "19 00", Response{AppDeleted{}}, "DeleteApp(AppDeleted)"},
      {"output eof on stderr at -1", "1D 04 0C 01 04 01",
       Response{output({}, OutputType::StdErr, -1)},
       "AppOutput(AppOutput { container_id: ZERO, message: EOF, output_type: StdErr, "
       "timestamp_ms: -1 })"},
      {"output line", "1D 06 09 04 05 02 68 69",
       Response{output(line("hi"), OutputType::StdOut, 0)},
       "AppOutput(AppOutput { container_id: ZERO, message: Line(\"hi\"), output_type: StdOut, "
       "timestamp_ms: 0 })"},
      {"output error text", "1D 07 09 05 09 03 61 0A 62",
       Response{output(error_line("a\nb"), OutputType::StdOut, 0)},
       "AppOutput(AppOutput { container_id: ZERO, message: Error(\"a\\nb\"), output_type: StdOut, "
       "timestamp_ms: 0 })"},
      {"output message with unknown tag 3", "1D 04 09 02 0D 00",
       Response{output({}, OutputType::StdOut, 0)},
       "AppOutput(AppOutput { container_id: ZERO, message: EOF, output_type: StdOut, "
       "timestamp_ms: 0 })"},
      {"output with container and timestamp", "1D 0A 05 04 00 07 04 09 0C F0 AA 00",
       Response{AppOutput{Uuid{7, 9, {}}, {}, OutputType::StdOut, 11000}},
       "AppOutput(AppOutput { container_id: Uuid { lower: 7, upper: 9, id: None }, message: EOF, "
       "output_type: StdOut, timestamp_ms: 11000 })"},
      {"register", "21 00", Response{Registered{}}, "RegisterWebrtcConnection(Registered)"},
      {"enable", "25 00", Response{AppEnabled{}}, "EnableApp(AppEnabled)"},
      {"disable", "29 00", Response{AppDisabled{}}, "DisableApp(AppDisabled)"},
      {"download unknown", "2D 00", Response{download::DownloadOutput{}}, "Download(Unknown)"},
      {"download started", "2D 08 05 06 05 04 05 02 2F 61",
       Response{download_output(1, download::FileInfo{PathBuf("/a")})},
       "Download(Started(FileInfo { file_path: PathBuf { path_str: \"/a\", path_buf: "
       "OnceLock(<uninit>) } }))"},
      {"download success, empty path", "2D 02 09 00",
       Response{download_output(2, download::FileInfo{})},
       "Download(Success(FileInfo { file_path: PathBuf { path_str: \"\", path_buf: "
       "OnceLock(<uninit>) } }))"},
      {"download progress", "2D 06 0D 04 04 05 04 64",
       Response{download::DownloadOutput{download::DownloadProgress{5, 100}}},
       "Download(Downloading(DownloadProgress { downloaded: 5, total: 100 }))"},
      {"download with unknown tag 4", "2D 02 11 00", Response{download::DownloadOutput{}},
       "Download(Unknown)"},
      {"frontend on port 80", "31 02 08 50", Response{FrontendReady{Uuid{}, 80}},
       "FrontendReady(FrontendReady { container_id: ZERO, port: 80 })"},
      {"frontend on port 65535", "31 04 08 FF FE 02", Response{FrontendReady{Uuid{}, 65535}},
       "FrontendReady(FrontendReady { container_id: ZERO, port: 65535 })"},
      {"containers list", "35 0A 05 03 05 01 61 01 03 05 01 62",
       Response{get_containers_list::ContainersList{{{"a", ""}, {"b", ""}}}},
       "GetContainersList(ContainersList { items: [ContainersListItem { id: \"a\", status: \"\" }, "
       "ContainersListItem { id: \"b\", status: \"\" }] })"},
      {"containers list with empty item", "35 08 05 00 01 04 09 02 75 70",
       Response{get_containers_list::ContainersList{{{"", ""}, {"", "up"}}}},
       "GetContainersList(ContainersList { items: [ContainersListItem { id: \"\", status: \"\" }, "
       "ContainersListItem { id: \"\", status: \"up\" }] })"},
      {"restart", "39 00", Response{AppRestarted{}}, "RestartApp(AppRestarted)"},
      {"exec without channel", "3D 00", Response{ExecResult{}},
       "ExecCommand(ExecResult { output: \"\", interactive_channel: None })"},
      {"exec with zero channel", "3D 05 05 01 78 05 00", Response{ExecResult{"x", Uuid{}}},
       "ExecCommand(ExecResult { output: \"x\", interactive_channel: Some(ZERO) })"},
      {"pty unknown", "41 00", Response{container_pty::ContainerPtyFromDevice{}},
       "ContainerPtyFromDevice(Unknown)"},
      {"pty out", "41 06 05 04 05 02 68 69",
       Response{
           container_pty::ContainerPtyFromDevice{container_pty::PtyDeviceOutPayload{{104, 105}}}},
       "ContainerPtyFromDevice(PtyOut(PtyDeviceOutPayload { payload: [104, 105] }))"},
      {"pty command without status", "41 02 09 00",
       Response{container_pty::ContainerPtyFromDevice{container_pty::PtyCmdOut{}}},
       "ContainerPtyFromDevice(PtyCmdOut(PtyCmdOut { exit_status: None }))"},
      {"pty command status 0", "41 04 09 02 04 00",
       Response{container_pty::ContainerPtyFromDevice{container_pty::PtyCmdOut{0}}},
       "ContainerPtyFromDevice(PtyCmdOut(PtyCmdOut { exit_status: Some(0) }))"},
      {"pty command lowest status", "41 08 09 06 04 FF FE FE FE 0E",
       Response{container_pty::ContainerPtyFromDevice{container_pty::PtyCmdOut{INT32_MIN}}},
       "ContainerPtyFromDevice(PtyCmdOut(PtyCmdOut { exit_status: Some(-2147483648) }))"},
      {"pty with unknown tag 3", "41 02 0D 00", Response{container_pty::ContainerPtyFromDevice{}},
       "ContainerPtyFromDevice(Unknown)"},
      {"set config", "45 00", Response{SetAppConfigResponse{}},
       "SetAppConfig(SetAppConfigResponse)"},
      {"get config without env", "49 00", Response{GetAppConfigResponse{}},
       "GetAppConfig(GetAppConfigResponse { env: None })"},
      {"get config with empty env", "49 02 05 00",
       Response{GetAppConfigResponse{std::map<std::string, std::string>{}}},
       "GetAppConfig(GetAppConfigResponse { env: Some({}) })"},
      {"get config with env", "49 0A 05 08 01 62 01 32 01 61 01 31",
       Response{GetAppConfigResponse{std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}}},
       "GetAppConfig(GetAppConfigResponse { env: Some({\"a\": \"1\", \"b\": \"2\"}) })"},
      {"update", "4D 00", Response{AppUpdated{}}, "UpdateApp(AppUpdated)"},
      {"prune", "51 00", Response{PrunedStorage{}}, "PruneStorage(PrunedStorage)"},
      {"logs without rows", "55 00", Response{app_logs::AppLogsResponse{}},
       "AppLogs(AppLogsResponse { rows: [] })"},
      {"logs with two rows", "55 0C 05 02 0C 01 01 06 09 04 05 02 68 69",
       Response{app_logs::AppLogsResponse{
           {output({}, OutputType::StdErr, 0), output(line("hi"), OutputType::StdOut, 0)}}},
       "AppLogs(AppLogsResponse { rows: [AppOutput { container_id: ZERO, message: EOF, "
       "output_type: StdErr, timestamp_ms: 0 }, AppOutput { container_id: ZERO, message: "
       "Line(\"hi\"), output_type: StdOut, timestamp_ms: 0 }] })"},
      {"only tag 22", "59 00", Response{}, "Unknown"},
      {"variant then tag 22", "05 00 55 00", Response{AppStarted{}}, "StartApp(AppStarted)"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_hex(c.hex);
    // A failed decode is reported and the case skipped, so the dereferences below only run on a
    // decoded value.
    if (!decoded.ok()) {
      ADD_FAILURE() << decoded.error().to_string();
      continue;
    }
    // Before comparing: comparing paths builds their native form, which shows in the text.
    EXPECT_EQ(bilrost::debug_text(*decoded), with_zero_uuid(c.debug));
    EXPECT_EQ(*decoded, c.response);
  }
}

TEST(ControlResponseTest, LogRowsDecodeAsTheAppOutputVariant) {
  // Four AppOutput payloads, the last one empty; each is under 128 bytes, so a single length byte
  // serves both here and in the framing below.
  const std::string rows[] = {"0C 01 04 01", "09 04 05 02 68 69", "05 04 00 07 04 09 0C F0 AA 00",
                              ""};
  std::vector<uint8_t> logs_payload;
  std::vector<AppOutput> expected;
  for (const std::string& row : rows) {
    SCOPED_TRACE(row);
    const std::vector<uint8_t> bytes = from_hex(row);
    // Key 1D is tag 7, the AppOutput variant.
    std::vector<uint8_t> variant = {0x1D, static_cast<uint8_t>(bytes.size())};
    variant.insert(variant.end(), bytes.begin(), bytes.end());
    auto decoded = bilrost::decode<Response>(variant);
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    // get_if by type works here because AppOutput appears once in Response's variant.
    const AppOutput* row_output = std::get_if<AppOutput>(&decoded->value);
    ASSERT_NE(row_output, nullptr);
    expected.push_back(*row_output);

    // The first row's key 05 is tag 1, the rows field; later rows repeat that tag with delta 0,
    // key 01.
    logs_payload.push_back(logs_payload.empty() ? 0x05 : 0x01);
    logs_payload.push_back(static_cast<uint8_t>(bytes.size()));
    logs_payload.insert(logs_payload.end(), bytes.begin(), bytes.end());
  }
  // Key 55 is tag 21, AppLogs; the framed rows total 6 + 8 + 12 + 2 = 28 bytes, so one length byte
  // suffices.
  std::vector<uint8_t> control = {0x55, static_cast<uint8_t>(logs_payload.size())};
  control.insert(control.end(), logs_payload.begin(), logs_payload.end());
  auto decoded = bilrost::decode<Response>(control);
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  // Rows inside AppLogs must equal the same bytes decoded as standalone AppOutput replies, kept in
  // wire order.
  EXPECT_EQ(*decoded, Response{app_logs::AppLogsResponse{expected}});
}

// Each case gives the error kind and the field path innermost first, so an error deep in a row
// lists the row's field, then rows, then the AppLogs variant.
TEST(ControlResponseTest, ReportsErrorsWithTheirPath) {
  using K = DecodeErrorKind;
  const std::vector<FieldName> output_type = {{"AppOutput", "output_type"},
                                              {"Response", "AppOutput"}};
  const FieldName items = {"ContainersList", "items"};
  // In 35 02 0D 05, key 0D is an unknown tag 3 inside ContainersList announcing five bytes.
  // Skipping it still fails as truncated, and the path names only the variant.
  const FieldName containers = {"Response", "GetContainersList"};
  // A row followed by tag 1 with another wire type fails on that type alone. The fixed32 and
  // fixed64 keys 02 and 03 have no data after them, yet the kind is WrongWireType, not Truncated.
  const FieldName rows = {"AppLogsResponse", "rows"};
  const FieldName logs = {"Response", "AppLogs"};
  // The exit status 80 FF FE FE 0E is 2^32, zigzag for 2^31, one past INT32_MAX, so it is out of
  // domain.
  const FieldName pty = {"Response", "ContainerPtyFromDevice"};
  // Map errors stop at the env field itself; a duplicate key, a bad value or a cut entry names no
  // entry.
  const FieldName env = {"GetAppConfigResponse", "env"};
  const FieldName get_config = {"Response", "GetAppConfig"};
  // Errors inside Message add the variant's own step, such as Message.Error when a Line is
  // followed by an Error.
  const FieldName message = {"AppOutput", "message"};
  // 0C 02 and 0C 80 FF FE FE 0E put 2 and 2^32 (128 + 255·128 + 254·16384 + 254·2097152 +
  // 14·268435456) into output_type, both outside the enum.
  const FieldName app_output = {"Response", "AppOutput"};
  // Nested one-ofs add a step per level: a bad Uuid in an App reads Uuid.lower, App.app_id,
  // AppInstall.Installed, then this.
  const FieldName install = {"Response", "InstallApp"};
  const FieldName download = {"Response", "Download"};
  const FieldName exec = {"Response", "ExecCommand"};
  // 80 FF 02 is 128 + 255·128 + 2·16384 = 65,536, one past the largest uint16 port.
  const FieldName frontend = {"Response", "FrontendReady"};
  // After 05 00, key 05 is delta 1, tag 2, which conflicts with the taken variant, while 01 is
  // delta 0, tag 1 again, and so repeated. 04 is tag 1 as a varint and 56 is tag 21 as fixed32,
  // both the wrong wire type. 05 05 00 announces five bytes with one left. 80 is a key whose next
  // byte never comes; outside any payload its path is empty. C3 28 is not valid UTF-8.
  const DecodeErrorCase cases[] = {
      // The one-of itself.
      {"tag 1 then tag 2", "05 00 05 00", K::ConflictingFields, {{"Response", "AttachApp"}}},
      {"tag 1 twice", "05 00 01 00", K::UnexpectedlyRepeated, {{"Response", "StartApp"}}},
      {"tag 1 as varint", "04 00", K::WrongWireType, {{"Response", "StartApp"}}},
      {"tag 21 as fixed32", "56 00 00 00 00", K::WrongWireType, {logs}},
      {"payload past the end", "05 05 00", K::Truncated, {{"Response", "StartApp"}}},
      {"key cut short in a field-less payload",
       "05 01 80",
       K::Truncated,
       {{"Response", "StartApp"}}},
      {"unknown field cut short in a payload", "35 02 0D 05", K::Truncated, {containers}},
      {"key cut short in the control payload", "80", K::Truncated, {}},
      // Plain fields.
      {"port 65536",
       "31 04 08 80 FF 02",
       K::OutOfDomainValue,
       {{"FrontendReady", "port"}, frontend}},
      {"port twice",
       "31 04 08 01 00 01",
       K::UnexpectedlyRepeated,
       {{"FrontendReady", "port"}, frontend}},
      {"container id repeated inside",
       "31 06 05 04 04 01 00 02",
       K::UnexpectedlyRepeated,
       {{"Uuid", "upper"}, {"FrontendReady", "container_id"}, frontend}},
      {"listener not utf-8",
       "09 04 05 02 C3 28",
       K::InvalidValue,
       {{"AppAttached", "listener_id"}, {"Response", "AttachApp"}}},
      {"listener as varint",
       "09 02 04 00",
       K::WrongWireType,
       {{"AppAttached", "listener_id"}, {"Response", "AttachApp"}}},
      {"exec output cut short", "3D 03 05 05 61", K::Truncated, {{"ExecResult", "output"}, exec}},
      {"exec channel as varint",
       "3D 02 08 00",
       K::WrongWireType,
       {{"ExecResult", "interactive_channel"}, exec}},
      // AppOutput and its message.
      {"output type 2", "1D 02 0C 02", K::OutOfDomainValue, output_type},
      {"output type 2^32", "1D 06 0C 80 FF FE FE 0E", K::OutOfDomainValue, output_type},
      {"timestamp length-delimited",
       "1D 02 11 00",
       K::WrongWireType,
       {{"AppOutput", "timestamp_ms"}, app_output}},
      {"line then error",
       "1D 06 09 04 05 00 05 00",
       K::ConflictingFields,
       {{"Message", "Error"}, message, app_output}},
      {"line not utf-8",
       "1D 06 09 04 05 02 C3 28",
       K::InvalidValue,
       {{"Message", "Line"}, message, app_output}},
      {"message as varint", "1D 02 08 00", K::WrongWireType, {message, app_output}},
      // Lists.
      {"bad output type in a row",
       "55 04 05 02 0C 02",
       K::OutOfDomainValue,
       {{"AppOutput", "output_type"}, rows, logs}},
      {"row then varint tag 1", "55 04 05 00 00 00", K::WrongWireType, {rows, logs}},
      {"row then fixed32 tag 1", "55 03 05 00 02", K::WrongWireType, {rows, logs}},
      {"row then fixed64 tag 1", "55 03 05 00 03", K::WrongWireType, {rows, logs}},
      {"item then varint tag 1", "35 04 05 00 00 00", K::WrongWireType, {items, containers}},
      {"item then fixed32 tag 1", "35 03 05 00 02", K::WrongWireType, {items, containers}},
      {"item then fixed64 tag 1", "35 03 05 00 03", K::WrongWireType, {items, containers}},
      {"item id not utf-8",
       "35 06 05 04 05 02 C3 28",
       K::InvalidValue,
       {{"ContainersListItem", "id"}, items, containers}},
      {"item status twice",
       "35 06 05 04 09 00 01 00",
       K::UnexpectedlyRepeated,
       {{"ContainersListItem", "status"}, items, containers}},
      // Map.
      {"env key twice",
       "49 0A 05 08 01 61 01 31 01 61 01 32",
       K::UnexpectedlyRepeated,
       {env, get_config}},
      {"env value not utf-8", "49 06 05 04 01 61 01 FF", K::InvalidValue, {env, get_config}},
      {"env entry cut short", "49 05 05 03 01 61 01", K::Truncated, {env, get_config}},
      // Nested one-ofs and their payloads.
      {"progress total length-delimited",
       "15 04 09 02 05 00",
       K::WrongWireType,
       {{"Progress", "total"}, {"AppInstall", "Downloading"}, install}},
      {"progress current twice",
       "15 06 09 04 08 01 00 02",
       K::UnexpectedlyRepeated,
       {{"Progress", "current"}, {"AppInstall", "Downloading"}, install}},
      {"installed app id lower length-delimited",
       "15 06 0D 04 05 02 01 00",
       K::WrongWireType,
       {{"Uuid", "lower"}, {"App", "app_id"}, {"AppInstall", "Installed"}, install}},
      {"started then installed",
       "15 04 05 00 09 00",
       K::ConflictingFields,
       {{"AppInstall", "Installed"}, install}},
      {"file path not utf-8",
       "2D 08 09 06 05 04 05 02 C3 28",
       K::InvalidValue,
       {{"PathBuf", "path_str"},
        {"FileInfo", "file_path"},
        {"DownloadOutput", "Success"},
        download}},
      {"download started twice",
       "2D 04 05 00 01 00",
       K::UnexpectedlyRepeated,
       {{"DownloadOutput", "Started"}, download}},
      {"download progress total twice",
       "2D 06 0D 04 08 01 00 01",
       K::UnexpectedlyRepeated,
       {{"DownloadProgress", "total"}, {"DownloadOutput", "Downloading"}, download}},
      {"pty payload as varint",
       "41 04 05 02 04 00",
       K::WrongWireType,
       {{"PtyDeviceOutPayload", "payload"}, {"ContainerPtyFromDevice", "PtyOut"}, pty}},
      {"pty out then command",
       "41 04 05 00 05 00",
       K::ConflictingFields,
       {{"ContainerPtyFromDevice", "PtyCmdOut"}, pty}},
      {"exit status above 32 bits",
       "41 08 09 06 04 80 FF FE FE 0E",
       K::OutOfDomainValue,
       {{"PtyCmdOut", "exit_status"}, {"ContainerPtyFromDevice", "PtyCmdOut"}, pty}},
  };
  for (const DecodeErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_hex(c.hex);
    // A case that decodes is itself a failure, and its debug text shows what was read instead.
    if (decoded.ok()) {
      ADD_FAILURE() << "decoded as " << bilrost::debug_text(*decoded);
      continue;
    }
    // description holds the error kind and stack the field path, compared as a whole list in
    // order.
    EXPECT_EQ(decoded.error().description, c.kind);
    EXPECT_EQ(decoded.error().stack, c.path);
  }
}

}  // namespace
}  // namespace pim_api_comms::api::control
