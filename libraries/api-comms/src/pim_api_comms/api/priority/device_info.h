// What the device reports about itself: agent and OS versions, serial number, hardware, internet
// reachability, GPU support and network configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bilrost/schema.h"
#include "pim_api_comms/api/priority/network.h"
#include "pim_api_comms/api/serial_number.h"

namespace pim_api_comms::api::priority::get_info {

// No value is numbered 0, so a 0 on the wire is out of domain; the field is optional instead.
// Numbered differently from the platforms of `SerialNumberDevice`.
enum class AgentTarget : uint32_t {
  // Wire values run from 1 to 3; the decoder rejects both 0 and 4 as out of domain.
  QXC3 = 1,
  QXC4 = 2,
  SelfHosted = 3,
};

// Only the listed values decode. The names here are what debug text prints, as in
// Some(SelfHosted).
constexpr auto bilrost_schema(bilrost::type_tag<AgentTarget>) {
  using enum AgentTarget;
  return bilrost::enumeration<AgentTarget>({{QXC3, "QXC3"},
                                            {QXC4, "QXC4"},
                                            {SelfHosted, "SelfHosted"}});
}

// Markers that carry nothing; whatever fields arrive inside them are skipped.
struct InternetUnavailable {
  // Debug text shows this message name inside its variant, as in Unavailable(InternetUnavailable).
  static constexpr auto bilrost_schema() { return bilrost::message("InternetUnavailable"); }
  friend bool operator==(const InternetUnavailable&, const InternetUnavailable&) = default;
};

struct InternetAvailable {
  static constexpr auto bilrost_schema() { return bilrost::message("InternetAvailable"); }
  friend bool operator==(const InternetAvailable&, const InternetAvailable&) = default;
};

struct GpuDisabled {
  static constexpr auto bilrost_schema() { return bilrost::message("GpuDisabled"); }
  friend bool operator==(const GpuDisabled&, const GpuDisabled&) = default;
};

// With neither tag present, the value stays std::monostate and prints Unchecked. Tags 1 and 2 in
// the same body are reported as conflicting fields rather than the last one winning.
struct InternetAvailability {
  // Unchecked, Unavailable, Available.
  std::variant<std::monostate, InternetUnavailable, InternetAvailable> value;

  static constexpr auto bilrost_schema() {
    using bilrost::variant;
    // variant<1> and variant<2> line up with InternetUnavailable and InternetAvailable, the
    // alternatives after std::monostate, so this list and the std::variant must be kept in step.
    return bilrost::oneof("InternetAvailability", &InternetAvailability::value,
                          bilrost::empty_variant("Unchecked"),
                          variant<1>("Unavailable"),
                          variant<2>("Available"));
  }
  friend bool operator==(const InternetAvailability&, const InternetAvailability&) = default;
};

// One entry of GpuDevices. When tag 1 is absent, name decodes to an empty string, while uuid keeps
// Some("") apart from None.
struct GpuDevice {
  std::string name;
  std::optional<std::string> uuid;  // text as the device sends it, not a parsed identifier

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("GpuDevice",
                            field<1>("name", &GpuDevice::name),
                            field<2>("uuid", &GpuDevice::uuid));
  }
  friend bool operator==(const GpuDevice&, const GpuDevice&) = default;
};

// Tag 1 may repeat, each occurrence adding one GpuDevice in wire order. An empty Enabled body
// gives an empty list.
struct GpuDevices {
  std::vector<GpuDevice> devices;

  static constexpr auto bilrost_schema() {
    return bilrost::message("GpuDevices", bilrost::field<1>("devices", &GpuDevices::devices));
  }
  friend bool operator==(const GpuDevices&, const GpuDevices&) = default;
};

// NotSupported is the state when neither tag arrives. Disabled carries nothing, and Enabled
// carries the device list.
struct GpuSupport {
  // NotSupported, Disabled, Enabled.
  std::variant<std::monostate, GpuDisabled, GpuDevices> value;

  static constexpr auto bilrost_schema() {
    using bilrost::variant;
    return bilrost::oneof("GpuSupport", &GpuSupport::value,
                          bilrost::empty_variant("NotSupported"),
                          variant<1>("Disabled"),
                          variant<2>("Enabled"));
  }
  friend bool operator==(const GpuSupport&, const GpuSupport&) = default;
};

// Tags 1 to 19 form the wire layout and also set the order of fields in debug text; unknown tags
// such as 0 and 20 are skipped. Plain string and bool members fall back to an empty string and
// false when absent, while each std::optional member reports absence as None.
struct Info {
  std::string agent_version;
  std::optional<AgentTarget> agent_target;
  std::optional<std::string> os;
  std::string os_id;
  std::optional<std::string> os_version;
  std::string os_version_id;
  std::optional<std::string> flavor;
  // A length-delimited one-of that numbers its platforms differently from AgentTarget. When
  // absent, it prints Unknown.
  serial_number::SerialNumberDevice serial_number;
  std::optional<std::string> model;
  std::string architecture;
  // Only 0 and 1 decode; 2 is out of domain, the same as for is_adopted_to_hub.
  bool is_pre_setup = false;
  InternetAvailability internet_available;
  std::optional<bool> is_adopted_to_hub;
  GpuSupport gpu_support;
  std::optional<bool> is_dockerized;
  std::optional<std::string> docker_installer_version;
  // An empty body still yields Some with empty lists, which is how a present but empty
  // configuration differs from None.
  std::optional<get_network_config::NetworkConfig> network_config;
  // Values above 65535 are reported as out of domain rather than wrapped, so 65536 fails.
  std::optional<uint16_t> http_api_port;
  std::optional<std::string> local_time;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("Info",
                            field<1>("agent_version", &Info::agent_version),
                            field<2>("agent_target", &Info::agent_target),
                            field<3>("os", &Info::os),
                            field<4>("os_id", &Info::os_id),
                            field<5>("os_version", &Info::os_version),
                            field<6>("os_version_id", &Info::os_version_id),
                            field<7>("flavor", &Info::flavor),
                            field<8>("serial_number", &Info::serial_number),
                            field<9>("model", &Info::model),
                            field<10>("architecture", &Info::architecture),
                            field<11>("is_pre_setup", &Info::is_pre_setup),
                            field<12>("internet_available", &Info::internet_available),
                            field<13>("is_adopted_to_hub", &Info::is_adopted_to_hub),
                            field<14>("gpu_support", &Info::gpu_support),
                            field<15>("is_dockerized", &Info::is_dockerized),
                            field<16>("docker_installer_version", &Info::docker_installer_version),
                            field<17>("network_config", &Info::network_config),
                            field<18>("http_api_port", &Info::http_api_port),
                            field<19>("local_time", &Info::local_time));
  }
  friend bool operator==(const Info&, const Info&) = default;
};

}  // namespace pim_api_comms::api::priority::get_info
