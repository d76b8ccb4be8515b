/*
 * Turns the bytes of one received request into a one-line record. summarize_request decodes the
 * content with the testing request decoder and picks a text for each decoded alternative. It uses
 * the address helpers for provisioning requests and reads the envelope schema to name the other
 * alternatives. record_line joins the connection number, the content in hex and that summary. Its
 * three-argument form skips decoding and uses the caller's summary instead.
 */
#include "request_record.h"

#include <fmt/format.h>

#include <iterator>
#include <variant>

#include "pim_api_comms/testing/request_decoder.h"
#include "support/debug_text.h"
#include "support/ip.h"

namespace device_simulator {
namespace {

namespace api = pim_api_comms::api;
namespace network = pim_types::network;

std::string address_text(const network::Ipv4Addr& a) { return support::Ipv4Address{a.octets}.to_string(); }

// An address holding neither the IPv4 nor the IPv6 alternative prints as "Unknown".
std::string address_text(const network::IpAddr& a) {
  if (const auto* v4 = std::get_if<network::Ipv4Addr>(&a.value)) return address_text(*v4);
  if (const auto* v6 = std::get_if<network::Ipv6Addr>(&a.value)) {
    return support::Ipv6Address{v6->octets}.to_string();
  }
  return "Unknown";
}

std::string provision_summary(const api::usb::UsbProvisionNetwork& p) {
  return fmt::format("ProvisionNetwork device_ip={} prefix_len={} gateway={} dns_servers={}",
                     address_text(p.device_ip), p.prefix_len, address_text(p.gateway),
                     support::debug_seq(p.dns_servers, [](std::string& out, const network::IpAddr& a) {
                       out += address_text(a);
                     }));
}

// The envelope's name for the family its `index`-th alternative carries ("Control", "Priority").
std::string_view envelope_variant_name(size_t index) {
  static constexpr auto schema = api::Request::bilrost_schema();
  std::string_view name = schema.empty.name;
  // Alternative 0 is the empty one, so numbering starts at 1. The fold bumps position once per
  // variant and keeps the name whose position equals index; an index past the last variant leaves
  // the empty alternative's name.
  size_t position = 1;
  std::apply([&](const auto&... variant) { ((position++ == index ? (name = variant.name) : name), ...); },
             schema.variants);
  return name;
}

}  // namespace

std::string summarize_request(std::span<const uint8_t> content) {
  auto request = pim_api_comms::testing::decode_request(content);
  // {:?} quotes and escapes the decoder's message, giving undecodable error="...".
  if (!request) return fmt::format("undecodable error={:?}", request.error().to_string());
  return std::visit(
      [&request](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        // Alternatives without a text of their own fall to the last branch, which names them by
        // their index in the envelope.
        if constexpr (std::is_same_v<V, std::monostate>) {
          return "Unknown";
        } else if constexpr (std::is_same_v<V, bilrost::Unit>) {
          return "SerialNumber";
        } else if constexpr (std::is_same_v<V, api::version::ApiVersion>) {
          return fmt::format("ApiVersion version={}", v.version);
        } else if constexpr (std::is_same_v<V, api::usb::Request>) {
          if (const auto* p = std::get_if<api::usb::UsbProvisionNetwork>(&v.value)) {
            return provision_summary(*p);
          }
          return "Usb(Unknown)";
        } else {
          return std::string(envelope_variant_name(request->value.index()));
        }
      },
      request->value);
}

std::string record_line(unsigned connection, std::span<const uint8_t> content,
                        std::string_view summary) {
  std::string hex;
  hex.reserve(content.size() * 2);
  // Each byte becomes two upper-case digits with no separator, so content 2D 00 becomes "2D00".
  for (uint8_t byte : content) fmt::format_to(std::back_inserter(hex), "{:02X}", byte);
  return fmt::format("connection={} content={} request={}", connection, hex, summary);
}

std::string record_line(unsigned connection, std::span<const uint8_t> content) {
  return record_line(connection, content, summarize_request(content));
}

}  // namespace device_simulator
