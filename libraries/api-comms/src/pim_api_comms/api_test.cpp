/*
 * Checks the API envelope against exact wire bytes: each Request variant must encode to a fixed
 * hex string, and each Response byte string must decode to a fixed value and debug text. Failed
 * decodes are checked for their error kind and for the field path, which is listed innermost
 * first. Further tests check the error texts and the conversion into support::Result, and that the
 * test encoder reproduces decoded bytes exactly. The last two tests check how the boxed priority
 * reply behaves when copied, moved or written through.
 */
#include "pim_api_comms/api.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bilrost/codec.h"
#include "bilrost/testing/codec_cases.h"
#include "bilrost/testing/hex.h"
#include "pim_api_comms/testing/priority_samples.h"
#include "pim_api_comms/testing/response_encoder.h"

namespace pim_api_comms::api {
namespace {

using bilrost::DecodeErrorKind;
using bilrost::FieldName;
using bilrost::testing::DecodeCase;
using bilrost::testing::DecodeErrorCase;
using bilrost::testing::EncodeCase;
using bilrost::testing::from_hex;
using bilrost::testing::to_hex;
using pim_types::network::IpAddr;
using pim_types::network::Ipv4Addr;

// 172.31.255.254/30, gateway 172.31.255.253, name servers 1.1.1.1 and 8.8.8.8.
Request provisioning_request() {
  usb::UsbProvisionNetwork provision;
  provision.device_ip = Ipv4Addr{{172, 31, 255, 254}};
  provision.prefix_len = 30;
  provision.gateway = Ipv4Addr{{172, 31, 255, 253}};
  provision.dns_servers = {IpAddr{Ipv4Addr{{1, 1, 1, 1}}}, IpAddr{Ipv4Addr{{8, 8, 8, 8}}}};
  // The provision is wrapped twice, first in usb::Request and then in Request, so its bytes sit
  // inside the USB family's field of the envelope.
  return Request{usb::Request{provision}};
}

// The expected encoding of provisioning_request(); its 38 bytes are counted again as a size at the
// end of EncodesEachVariant.
const std::string kProvisioningRequestHex =
    "29 24 05 22 05 05 06 AC 1F FF FE 04 1E 05 05 06 AC 1F FF FD 05 07 05 05 06 01 01 01 01 01 07 "
    "05 05 06 08 08 08 08";

TEST(RequestTest, EncodesEachVariant) {
  // A default Request is the unknown variant and writes nothing at all. Setting the version to 0
  // instead of 3 shrinks the ApiVersion payload from two bytes to none, because a zero field is
  // left out.
  const EncodeCase<Request> cases[] = {
      {"unknown", Request{}, ""},
      {"serial number", Request{bilrost::Unit{}}, "11 00"},
      {"api version 3", Request{version::ApiVersion{3}}, "1D 02 04 03"},
      {"api version 0", Request{version::ApiVersion{0}}, "1D 00"},
      {"usb unknown", Request{usb::Request{}}, "29 00"},
      {"empty provisioning", Request{usb::Request{usb::UsbProvisionNetwork{}}}, "29 02 05 00"},
      {"provisioning", provisioning_request(), kProvisioningRequestHex},
  };
  for (const EncodeCase<Request>& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = encode(c.value);
    EXPECT_EQ(to_hex(bytes), c.hex);
    // encoded_len must equal the bytes encode writes, because serialize_message sizes the frame
    // from encoded_len before encode_to writes into it; a mismatch would leave zero padding or
    // overrun the frame.
    EXPECT_EQ(encoded_len(c.value), bytes.size());
  }
  // This compares the byte count directly rather than through to_hex, so it also holds if the hex
  // formatting changes.
  EXPECT_EQ(encode(provisioning_request()).size(), 38u);
}

// Each case leaves some fields at their zero or empty value, which are not written. A written
// field's key therefore depends on which fields were written before it, and the same gateway gets
// different leading bytes in each case.
TEST(RequestTest, ProvisioningKeysFollowTheFieldsWritten) {
  struct Case {
    std::string name;
    usb::UsbProvisionNetwork provision;
    std::string hex;
  };
  const Ipv4Addr gateway{{10, 0, 0, 1}};
  // The cases are positional aggregates in the order device_ip, prefix_len, gateway, dns_servers,
  // as the case names show. For example, {{}, 30, gateway, {}} leaves out device_ip.
  const Case cases[] = {
      {"without device_ip", {{}, 30, gateway, {}}, "08 1E 05 05 06 0A 00 00 01"},
      {"without prefix_len", {gateway, 0, gateway, {}}, "05 05 06 0A 00 00 01 09 05 06 0A 00 00 01"},
      {"gateway alone", {{}, 0, gateway, {}}, "0D 05 06 0A 00 00 01"},
      {"dns alone, zero address", {{}, 0, {}, {IpAddr{Ipv4Addr{}}}}, "11 02 05 00"},
      {"dns unknown elements", {{}, 0, {}, {IpAddr{}, IpAddr{}}}, "11 00 01 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The provisioning message is encoded on its own with bilrost::encode, so the expected bytes
    // carry no Request or usb::Request wrapping.
    EXPECT_EQ(to_hex(bilrost::encode(c.provision)), c.hex);
  }
}

TEST(ResponseTest, DecodesEachVariant) {
  // Fields with unknown tags are skipped. An empty input, or one holding only unknown fields,
  // decodes to the Unknown variant, and a known field among unknown ones still decodes. A
  // provisioning reply with content compares and prints the same as an empty one.
  const DecodeCase<Response> cases[] = {
      {"empty envelope", "", Response{}, "Unknown"},
      {"only tag 12", "31 00", Response{}, "Unknown"},
      {"tag 0", "00 05", Response{}, "Unknown"},
      {"control family", "05 00", Response{control::Response{}}, "Control(Unknown)"},
      {"develop family", "09 00", Response{develop::Response{}}, "Develop(Unknown)"},
      {"file-sync family", "0D 00", Response{pim_file_sync::comms::response::Response{}},
       "FileSync(Unknown)"},
      {"serial number", "15 00", Response{serial_number::SerialNumberDevice{}},
       "SerialNumber(Unknown)"},
      {"auth family", "19 00", Response{auth::Response{}}, "Auth(Unknown)"},
      {"priority family", "21 00", Response{priority::Response{}}, "Priority(Unknown)"},
      {"priority status", "21 02 05 00", Response{priority::Response{priority::Status{}}},
       "Priority(GetStatus(Status))"},
      {"priority firmware progress", "21 07 21 05 16 00 00 00 3F",
       Response{priority::Response{priority::firmware_update::FirmwareUpdateOutput{0.5f}}},
       "Priority(FirmwareUpdate(Progress(0.5)))"},
      {"process-control family", "25 00", Response{process_control::Response{}},
       "ProcessControl(Unknown)"},
      {"error", "11 02 6F 6B", Response{std::string("ok")}, "Error(\"ok\")"},
      {"error escapes", "11 03 61 0A 22", Response{std::string("a\n\"")}, "Error(\"a\\n\\\"\")"},
      {"api version", "1D 02 04 03", Response{version::ApiVersion{3}},
       "ApiVersion(ApiVersion { version: 3 })"},
      {"legacy response", "29 03 01 02 FF", Response{std::vector<uint8_t>{1, 2, 255}},
       "LegacyResponse([1, 2, 255])"},
      {"provisioning reply", "2D 02 05 00",
       Response{usb::Response{usb::UsbProvisionNetworkResponse{}}},
       "Usb(ProvisionNetwork(UsbProvisionNetworkResponse))"},
      {"provisioning reply with content", "2D 04 05 02 04 01",
       Response{usb::Response{usb::UsbProvisionNetworkResponse{}}},
       "Usb(ProvisionNetwork(UsbProvisionNetworkResponse))"},
      {"usb unknown", "2D 00", Response{usb::Response{}}, "Usb(Unknown)"},
      {"usb other tag", "2D 02 09 00", Response{usb::Response{}}, "Usb(Unknown)"},
      {"known variant among unknown tags", "00 05 11 01 78 20 07", Response{std::string("x")},
       "Error(\"x\")"},
  };
  for (const DecodeCase<Response>& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_response(from_hex(c.hex));
    // ASSERT rather than EXPECT, so that *decoded is never read from a failed result; the decode
    // error's text is printed on failure.
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    EXPECT_EQ(*decoded, c.value);
    EXPECT_EQ(debug_text(*decoded), c.debug);
  }
}

TEST(ResponseTest, ReportsErrorsWithTheirPath) {
  // Each path lists the innermost message first. For example, agent_target value 4 is reported as
  // Info.agent_target inside GetInfo inside Priority. Errors raised while reading the envelope's
  // own keys, such as a key cut short, have an empty path.
  const DecodeErrorCase cases[] = {
      {"error then usb", "11 00 1D 00", DecodeErrorKind::ConflictingFields, {{"Response", "Usb"}}},
      // A variant already held is reported before the wire type of the field that meets it.
      {"error then usb as varint", "11 00 1C 00", DecodeErrorKind::ConflictingFields,
       {{"Response", "Usb"}}},
      {"usb then usb as varint", "2D 00 00 00", DecodeErrorKind::UnexpectedlyRepeated,
       {{"Response", "Usb"}}},
      {"priority then usb", "21 00 0D 02 05 00", DecodeErrorKind::ConflictingFields,
       {{"Response", "Usb"}}},
      {"priority twice", "21 00 01 00", DecodeErrorKind::UnexpectedlyRepeated,
       {{"Response", "Priority"}}},
      {"priority as varint", "20 00", DecodeErrorKind::WrongWireType, {{"Response", "Priority"}}},
      {"priority status as varint", "21 02 04 00", DecodeErrorKind::WrongWireType,
       {{"Response", "GetStatus"}, {"Response", "Priority"}}},
      {"priority info agent target 4", "21 04 0D 02 08 04", DecodeErrorKind::OutOfDomainValue,
       {{"Info", "agent_target"}, {"Response", "GetInfo"}, {"Response", "Priority"}}},
      {"usb as varint", "2C 00", DecodeErrorKind::WrongWireType, {{"Response", "Usb"}}},
      {"usb twice", "2D 00 01 00", DecodeErrorKind::UnexpectedlyRepeated, {{"Response", "Usb"}}},
      {"provisioning twice", "2D 04 05 00 01 00", DecodeErrorKind::UnexpectedlyRepeated,
       {{"Response", "ProvisionNetwork"}, {"Response", "Usb"}}},
      {"provisioning as varint", "2D 02 04 00", DecodeErrorKind::WrongWireType,
       {{"Response", "ProvisionNetwork"}, {"Response", "Usb"}}},
      {"usb payload cut short", "2D 01 05", DecodeErrorKind::Truncated,
       {{"Response", "ProvisionNetwork"}, {"Response", "Usb"}}},
      {"usb past the envelope", "2D 05 05 00", DecodeErrorKind::Truncated, {{"Response", "Usb"}}},
      {"version above 32 bits", "1D 06 04 80 FF FE FE 0E", DecodeErrorKind::OutOfDomainValue,
       {{"ApiVersion", "version"}, {"Response", "ApiVersion"}}},
      {"version length-delimited", "1D 02 05 00", DecodeErrorKind::WrongWireType,
       {{"ApiVersion", "version"}, {"Response", "ApiVersion"}}},
      {"version twice", "1D 04 04 01 00 02", DecodeErrorKind::UnexpectedlyRepeated,
       {{"ApiVersion", "version"}, {"Response", "ApiVersion"}}},
      {"version as varint", "1C 03", DecodeErrorKind::WrongWireType, {{"Response", "ApiVersion"}}},
      {"error not utf-8", "11 02 C3 28", DecodeErrorKind::InvalidValue, {{"Response", "Error"}}},
      {"error of one continuation byte", "11 01 80", DecodeErrorKind::InvalidValue, {{"Response", "Error"}}},
      {"error as fixed32", "12 00 00 00 00", DecodeErrorKind::WrongWireType,
       {{"Response", "Error"}}},
      {"legacy cut short", "29 05 01", DecodeErrorKind::Truncated, {{"Response", "LegacyResponse"}}},
      {"key cut short", "80", DecodeErrorKind::Truncated, {}},
      {"unknown tag cut short", "31 03 00", DecodeErrorKind::Truncated, {}},
  };
  // "version above 32 bits" fails as OutOfDomainValue rather than Truncated: the varint decodes,
  // but its value does not fit ApiVersion's uint32_t field.
  for (const DecodeErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_response(from_hex(c.hex));
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().description, c.kind);
    EXPECT_EQ(decoded.error().stack, c.path);
  }
}

TEST(ResponseTest, DecodeErrorTexts) {
  // to_string prints the path innermost first, each entry as message.field, then the kind's text.
  auto decoded = decode_response(from_hex("2D 02 04 00"));
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().to_string(),
            "failed to decode Bilrost message: Response.ProvisionNetwork: Response.Usb: wrong "
            "wire-type for value type");

  decoded = decode_response(from_hex("2C 00"));
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().debug_text(),
            "DecodeError { description: WrongWireType, stack: [FieldName { message: \"Response\", "
            "field: \"Usb\" }] }");
  // chained() moves the error into a support::Result whose source is still the DecodeError. Its
  // message is the same text that to_string produces.
  support::Result<Response> result = std::move(decoded).chained();
  ASSERT_FALSE(result.ok());
  ASSERT_NE(result.error().source<bilrost::DecodeError>(), nullptr);
  EXPECT_EQ(result.error().message(),
            "failed to decode Bilrost message: Response.Usb: wrong wire-type for value type");
}

TEST(ResponseTest, TestEncoderRoundTripsDecodedResponses) {
  // Each input is already in the encoder's own form, so decoding and re-encoding must give back
  // the identical hex, "1D 00" for a zero version included.
  const std::string inputs[] = {"",
                                "11 02 6F 6B",
                                "1D 02 04 03",
                                "1D 00",
                                "21 00",
                                "21 02 05 00",
                                "21 07 21 05 16 00 00 00 3F",
                                "29 03 01 02 FF",
                                "2D 02 05 00",
                                "2D 00"};
  for (const std::string& hex : inputs) {
    SCOPED_TRACE(hex);
    auto decoded = decode_response(from_hex(hex));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(to_hex(testing::encode_response(*decoded)), hex);
    EXPECT_TRUE(testing::responses_equal(*decoded, *decoded));
  }
  // responses_equal tells the Unknown variant apart from an Error holding an empty string,
  // although neither carries any data.
  EXPECT_FALSE(testing::responses_equal(Response{}, Response{std::string()}));
}

// Every priority reply, filled to the brim, travels through the envelope and back unchanged.
TEST(ResponseTest, EveryPriorityReplyRoundTripsThroughTheEnvelope) {
  // Each reply from every_priority_reply is wrapped in the envelope, encoded with the test encoder
  // and decoded again. Both the value and its debug text must come back the same.
  for (const priority::Response& reply : testing::every_priority_reply()) {
    const Response response{reply};
    SCOPED_TRACE(debug_text(response).substr(0, 60));
    const std::vector<uint8_t> bytes = testing::encode_response(response);
    auto decoded = decode_response(bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    EXPECT_TRUE(testing::responses_equal(*decoded, response));
    EXPECT_EQ(debug_text(*decoded), debug_text(response));
    // rfind with position 0 can only match at the start, so this checks that the debug text begins
    // with "Priority(".
    EXPECT_EQ(debug_text(*decoded).rfind("Priority(", 0), 0u);
  }
}

// The device information is by far the largest reply; held inline it would make every
// envelope (and every element of a list of them) as large as itself.
TEST(ResponseTest, PriorityRepliesAreHeldOutOfLine) {
  // The envelope is smaller than the Info it can hold, which is only possible if the priority
  // reply is stored through bilrost::Box.
  EXPECT_LT(sizeof(Response), sizeof(priority::get_info::Info));

  Response original{priority::Response{priority::Token{"t"}}};
  // Copying the envelope copies the boxed reply too, so writing through the copy below changes
  // only the copy, and original keeps token "t".
  Response copy = original;
  EXPECT_EQ(copy, original);
  std::get<bilrost::Box<priority::Response>>(copy.value)->value = priority::Token{"u"};
  EXPECT_NE(copy, original);
  EXPECT_EQ(debug_text(original), "Priority(GetToken(Token { token: \"t\" }))");
  EXPECT_EQ(debug_text(copy), "Priority(GetToken(Token { token: \"u\" }))");
}

// A moved-from envelope is a value like any other: whatever priority reply it held, it now reads
// as an empty one, and every operation on it is defined. Writing through it gives it a reply of
// its own, shared with nothing.
TEST(ResponseTest, AMovedFromEnvelopeIsAValidValue) {
  // Moves must not throw, so a moved-from envelope cannot be left half-built; the rest of the loop
  // checks that it still behaves as a complete value.
  static_assert(std::is_nothrow_move_constructible_v<Response>);
  static_assert(std::is_nothrow_move_assignable_v<Response>);
  const Response empty_priority{priority::Response{}};
  for (const priority::Response& reply : testing::every_priority_reply()) {
    const Response held{reply};
    SCOPED_TRACE(debug_text(held).substr(0, 60));

    Response source = held;
    // After the move, source reads as an empty priority reply whatever it held before. It
    // compares, prints and encodes as Priority(Unknown), with the bytes "21 00".
    Response moved = std::move(source);
    EXPECT_EQ(moved, held);

    // Compared and printed, encoded.
    EXPECT_EQ(source, empty_priority);
    EXPECT_EQ(debug_text(source), "Priority(Unknown)");
    EXPECT_EQ(to_hex(testing::encode_response(source)), "21 00");
    EXPECT_TRUE(testing::responses_equal(source, empty_priority));

    // Copied, by construction and by assignment, and moved again.
    Response copy = source;
    EXPECT_EQ(copy, empty_priority);
    Response assigned{std::string("error")};
    // Assigning a moved-from envelope over one holding an Error replaces the Error with the empty
    // priority reply.
    assigned = source;
    EXPECT_EQ(assigned, empty_priority);
    Response moved_again{reply};
    moved_again = std::move(source);
    EXPECT_EQ(moved_again, empty_priority);
    EXPECT_EQ(debug_text(source), "Priority(Unknown)");

    // Assigned to.
    source = held;
    EXPECT_EQ(source, held);
    Response refilled = std::move(source);
    EXPECT_EQ(refilled, held);
    // Moving out of moved leaves moved itself moved-from, and the write below then goes through
    // that moved-from box.
    source = std::move(moved);
    EXPECT_EQ(source, held);

    // Written through: the reply it gets is its own, not the one every empty envelope reads
    // (`moved_again` still reads that one).
    std::get<bilrost::Box<priority::Response>>(moved.value)->value = priority::Token{"w"};
    EXPECT_EQ(debug_text(moved), "Priority(GetToken(Token { token: \"w\" }))");
    EXPECT_EQ(debug_text(copy), "Priority(Unknown)");
    EXPECT_EQ(debug_text(moved_again), "Priority(Unknown)");
  }
}

}  // namespace
}  // namespace pim_api_comms::api
