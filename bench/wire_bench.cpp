// The wire layer against Google protobuf, side by side in one run, on equivalent messages
// (bench/wire_bench.proto) and the same framing: four zero bytes, the content length as a u64
// little-endian, the content.
//
//   encode/built    build the provisioning request and frame it, as the service does per attempt
//   encode/prebuilt frame a request built once, so only length, encoding and the buffer count
//   decode/stream   a 64 KiB stream of framed replies, priority replies among them, fed in
//                   reads of 8192 bytes to a fresh parser; every read returns its completed
//                   replies as owned values
//   decode/info     one device information reply with all nineteen fields set, through the
//                   envelope, to an owned value; protobuf on the heap and on a fresh arena
//   decode/apps     one apps list reply of 50 apps, the same way
//   delimiter/search  the parser's delimiter search alone over 1 MiB of non-zero bytes followed
//                   by one delimiter, against memchr looking for the first zero byte of the same
//                   buffer (the reference for this row is memchr, not protobuf)
//
// Before measuring, both sides decode the stream once and must agree reply for reply; every
// measured pass checks the reply count again. After the usual benchmark output it prints, per
// case, both times and the ours/reference ratio.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "pim_api_comms/api.h"
#include "pim_api_comms/internal/delimiter_search.h"
#include "pim_api_comms/parser.h"
#include "pim_api_comms/testing/priority_samples.h"
#include "pim_api_comms/testing/response_encoder.h"
#include "wire_bench.pb.h"

namespace {

namespace api = pim_api_comms::api;
namespace network = pim_types::network;
namespace priority = pim_api_comms::api::priority;
namespace samples = pim_api_comms::testing;
using pim_api_comms::parser::Parser;
using pim_api_comms::parser::serialize_message;

// Four zero delimiter bytes plus the 8-byte little-endian content length. Every frame built or
// read in this file starts with these 12 bytes.
constexpr size_t kHeaderLen = 12;
constexpr size_t kStreamTarget = 65'536;
constexpr size_t kReadSize = 8'192;
// The splitter reserves this many bytes up front, so appending 8192-byte reads rarely reallocates.
constexpr size_t kParserCapacity = 32'000;
// 1 MiB, the length of the zero-free run that the delimiter search has to scan.
constexpr size_t kSearchBytes = size_t{1} << 20;

// The provisioning request of a device link 172.31.255.252/30 with the host's DNS servers.
constexpr std::array<uint8_t, 4> kDeviceIp = {172, 31, 255, 254};
constexpr std::array<uint8_t, 4> kGateway = {172, 31, 255, 253};
constexpr uint32_t kPrefixLen = 30;
constexpr std::array<std::array<uint8_t, 4>, 2> kDnsServers = {{{1, 1, 1, 1}, {8, 8, 8, 8}}};

// The apps list that stream replies carry is short; decode/apps measures a long one.
constexpr size_t kStreamApps = 5;
// decode/apps encodes 50 apps, ten times the 5 that each stream Apps reply carries.
constexpr size_t kListApps = 50;

// What a device answers, in the order the stream cycles through them.
struct Reply {
  // Selects which of the other fields matter. to_ours and to_protobuf both switch on it to build
  // equal values.
  enum class Kind { Provisioned, Error, Version, Status, Info, Apps } kind;
  std::string text;  // Error only
  uint32_t version = 0;  // Version only
  size_t apps = kStreamApps;  // Apps only
};

// Built once on first use. Of the 15 entries, 7 are provisioning acknowledgements and 3 errors;
// Status, Info and Apps are the priority replies.
const std::vector<Reply>& reply_cycle() {
  static const std::vector<Reply> cycle = {
      {Reply::Kind::Provisioned, {}},
      {Reply::Kind::Provisioned, {}},
      {Reply::Kind::Error, "busy"},
      {Reply::Kind::Provisioned, {}},
      {Reply::Kind::Version, {}, 3},
      {Reply::Kind::Provisioned, {}},
      {Reply::Kind::Error, "network already provisioned"},
      {Reply::Kind::Provisioned, {}},
      {Reply::Kind::Error, "invalid prefix length"},
      {Reply::Kind::Provisioned, {}},
      {Reply::Kind::Status, {}},
      {Reply::Kind::Provisioned, {}},
      {Reply::Kind::Info, {}},
      {Reply::Kind::Version, {}, 4},
      {Reply::Kind::Apps, {}},
  };
  return cycle;
}

// ---------------------------------------------------------------------------------------------
// Ours

api::Request build_request() {
  // The provisioning message is built in place, then moved into the USB request and that into the
  // top-level request, nesting the variants as the envelope expects.
  api::usb::UsbProvisionNetwork provision;
  provision.device_ip.octets = kDeviceIp;
  provision.prefix_len = kPrefixLen;
  provision.gateway.octets = kGateway;
  // Reserving the two DNS entries keeps the encode/built timing free of vector regrowth.
  provision.dns_servers.reserve(kDnsServers.size());
  for (const auto& octets : kDnsServers) {
    provision.dns_servers.push_back(network::IpAddr{network::Ipv4Addr{octets}});
  }
  api::usb::Request usb;
  usb.value = std::move(provision);
  api::Request request;
  request.value = std::move(usb);
  return request;
}

// Turns a Reply into our response value; to_protobuf must produce matching values, and the
// agreement checks compare the two.
api::Response to_ours(const Reply& reply) {
  switch (reply.kind) {
    case Reply::Kind::Provisioned:
      return {api::usb::Response{api::usb::UsbProvisionNetworkResponse{}}};
    case Reply::Kind::Error:
      return {reply.text};
    case Reply::Kind::Version:
      return {api::version::ApiVersion{reply.version}};
    case Reply::Kind::Status:
      return {priority::Response{priority::Status{}}};
    case Reply::Kind::Info:
      return {priority::Response{samples::full_device_info()}};
    case Reply::Kind::Apps:
      return {priority::Response{samples::apps_list(reply.apps)}};
  }
  // Only reached if reply.kind holds a value outside the enum; it returns a default response.
  return {};
}

// Reduces a response to a short text so that ours and protobuf can be compared. Info is summarized
// by agent version and interface count, an apps list by its length and last app_id. Anything
// unrecognized gives "other" plus debug text, which will not match the protobuf side.
std::string describe(const api::Response& response) {
  if (const auto* usb = std::get_if<api::usb::Response>(&response.value)) {
    if (std::holds_alternative<api::usb::UsbProvisionNetworkResponse>(usb->value)) {
      return "provisioned";
    }
  } else if (const auto* text = std::get_if<std::string>(&response.value)) {
    return "error " + *text;
  } else if (const auto* version = std::get_if<api::version::ApiVersion>(&response.value)) {
    return fmt::format("version {}", version->version);
  } else if (const auto* boxed = std::get_if<bilrost::Box<priority::Response>>(&response.value)) {
    const auto& reply = (*boxed)->value;
    if (std::holds_alternative<priority::Status>(reply)) return "status";
    if (const auto* info = std::get_if<priority::get_info::Info>(&reply)) {
      return fmt::format("info {} {}", info->agent_version,
                         info->network_config ? info->network_config->interfaces.size() : 0);
    }
    if (const auto* list = std::get_if<priority::get_apps_list::AppsList>(&reply)) {
      return fmt::format("apps {} {}", list->items.size(),
                         list->items.empty() ? "" : list->items.back().app_id);
    }
  }
  return "other " + api::debug_text(response);
}

// ---------------------------------------------------------------------------------------------
// Protobuf

uint32_t fixed32_of(const std::array<uint8_t, 4>& octets) {
  // Little-endian on the wire, so the first octet travels first as in ours.
  return uint32_t{octets[0]} | (uint32_t{octets[1]} << 8) | (uint32_t{octets[2]} << 16) |
         (uint32_t{octets[3]} << 24);
}

// The mutable_* accessors create each submessage on first call, which selects the usb and
// provision_network branches of the oneofs.
void build_request(vz_bench::Request& request) {
  vz_bench::UsbProvisionNetwork* provision = request.mutable_usb()->mutable_provision_network();
  provision->mutable_device_ip()->set_octets(fixed32_of(kDeviceIp));
  provision->set_prefix_len(kPrefixLen);
  provision->mutable_gateway()->set_octets(fixed32_of(kGateway));
  provision->mutable_dns_servers()->Reserve(static_cast<int>(kDnsServers.size()));
  for (const auto& octets : kDnsServers) {
    provision->add_dns_servers()->mutable_v4()->set_octets(fixed32_of(octets));
  }
}

// The same frame as serialize_message, protobuf at its best: one size pass, one write pass.
std::vector<uint8_t> frame_protobuf(const vz_bench::Request& request) {
  // ByteSizeLong computes and caches the nested sizes, and SerializeWithCachedSizesToArray below
  // writes with those cached sizes. So this call must come first and the message must not change
  // in between.
  const size_t content_len = request.ByteSizeLong();
  // The vector starts zero-filled, so bytes 0 to 3 are already the delimiter; only the length
  // bytes are written.
  std::vector<uint8_t> frame(kHeaderLen + content_len);
  for (size_t i = 0; i < 8; ++i) {
    // Byte 4 + i takes bits 8i to 8i + 7 of the length, little-endian. A content length of 38
    // writes 0x26 at byte 4 and zeros at bytes 5 to 11.
    frame[4 + i] = static_cast<uint8_t>(static_cast<uint64_t>(content_len) >> (8 * i));
  }
  request.SerializeWithCachedSizesToArray(frame.data() + kHeaderLen);
  return frame;
}

void set_v4(vz_bench::Ipv4Addr* out, const network::Ipv4Addr& in) {
  out->set_octets(fixed32_of(in.octets));
}

void set_v6(vz_bench::Ipv6Addr* out, const network::Ipv6Addr& in) {
  out->set_octets(std::string(in.octets.begin(), in.octets.end()));
}

// At most one branch matches, so only one member of the protobuf oneof is set.
void set_ip(vz_bench::IpAddr* out, const network::IpAddr& in) {
  if (const auto* v4 = std::get_if<network::Ipv4Addr>(&in.value)) set_v4(out->mutable_v4(), *v4);
  if (const auto* v6 = std::get_if<network::Ipv6Addr>(&in.value)) set_v6(out->mutable_v6(), *v6);
}

// Copies each interface, address, default route and DNS server. Optional fields are set only when
// present, so presence carries over to the protobuf side.
void set_network_config(vz_bench::NetworkConfig* out,
                        const priority::get_network_config::NetworkConfig& in) {
  namespace net = priority::get_network_config;
  for (const net::NetworkInterface& interface : in.interfaces) {
    vz_bench::NetworkInterface* o = out->add_interfaces();
    o->set_name(interface.name);
    for (const net::Addr& addr : interface.addr) {
      vz_bench::Addr* a = o->add_addr();
      if (const auto* v4 = std::get_if<net::V4IfAddr>(&addr.value)) {
        set_v4(a->mutable_v4()->mutable_ip(), v4->ip);
        if (v4->broadcast) set_v4(a->mutable_v4()->mutable_broadcast(), *v4->broadcast);
        if (v4->netmask) set_v4(a->mutable_v4()->mutable_netmask(), *v4->netmask);
      } else if (const auto* v6 = std::get_if<net::V6IfAddr>(&addr.value)) {
        set_v6(a->mutable_v6()->mutable_ip(), v6->ip);
        if (v6->broadcast) set_v6(a->mutable_v6()->mutable_broadcast(), *v6->broadcast);
        if (v6->netmask) set_v6(a->mutable_v6()->mutable_netmask(), *v6->netmask);
      }
    }
    if (interface.mac_addr) o->set_mac_addr(*interface.mac_addr);
    o->set_index(interface.index);
  }
  for (const net::DefaultRoute& route : in.default_gateways) {
    vz_bench::DefaultRoute* o = out->add_default_gateways();
    if (route.device) o->set_device(*route.device);
    set_ip(o->mutable_addr(), route.addr);
  }
  for (const network::IpAddr& server : in.dns_servers) set_ip(out->add_dns_servers(), server);
}

void set_info(vz_bench::Info* out, const priority::get_info::Info& in) {
  namespace info = priority::get_info;
  out->set_agent_version(in.agent_version);
  if (in.agent_target) {
    // The enum is converted through its integer value, so it depends on both enums using the same
    // numbering.
    out->set_agent_target(static_cast<vz_bench::AgentTarget>(static_cast<int>(*in.agent_target)));
  }
  if (in.os) out->set_os(*in.os);
  out->set_os_id(in.os_id);
  if (in.os_version) out->set_os_version(*in.os_version);
  out->set_os_version_id(in.os_version_id);
  if (in.flavor) out->set_flavor(*in.flavor);
  const auto& serial = in.serial_number.value;
  // Only the kQXC4 alternative of the serial number is carried; any other leaves serial_number
  // unset in the protobuf message.
  if (serial.index() == api::serial_number::SerialNumberDevice::kQXC4) {
    out->mutable_serial_number()->set_qxc4(
        std::get<api::serial_number::SerialNumberDevice::kQXC4>(serial));
  }
  if (in.model) out->set_model(*in.model);
  out->set_architecture(in.architecture);
  out->set_is_pre_setup(in.is_pre_setup);
  // Only the InternetAvailable alternative is written; for any other alternative
  // internet_available stays unset.
  if (std::holds_alternative<info::InternetAvailable>(in.internet_available.value)) {
    // Calling mutable_available alone creates the empty submessage, which is what marks this
    // branch as present.
    out->mutable_internet_available()->mutable_available();
  }
  if (in.is_adopted_to_hub) out->set_is_adopted_to_hub(*in.is_adopted_to_hub);
  // Only the GpuDevices alternative is written; any other alternative leaves gpu_support unset.
  if (const auto* devices = std::get_if<info::GpuDevices>(&in.gpu_support.value)) {
    vz_bench::GpuDevices* o = out->mutable_gpu_support()->mutable_enabled();
    for (const info::GpuDevice& device : devices->devices) {
      vz_bench::GpuDevice* d = o->add_devices();
      d->set_name(device.name);
      if (device.uuid) d->set_uuid(*device.uuid);
    }
  }
  if (in.is_dockerized) out->set_is_dockerized(*in.is_dockerized);
  if (in.docker_installer_version) out->set_docker_installer_version(*in.docker_installer_version);
  if (in.network_config) set_network_config(out->mutable_network_config(), *in.network_config);
  if (in.http_api_port) out->set_http_api_port(*in.http_api_port);
  if (in.local_time) out->set_local_time(*in.local_time);
}

void set_apps(vz_bench::AppsList* out, const priority::get_apps_list::AppsList& in) {
  namespace apps = priority::get_apps_list;
  for (const apps::AppsListItem& item : in.items) {
    vz_bench::AppsListItem* o = out->add_items();
    o->set_id(item.id);
    o->set_app_id(item.app_id);
    o->set_app_version(item.app_version);
    o->set_identifier(item.identifier);
    // As with agent_target, the status maps by integer value and relies on both enums numbering
    // their values alike.
    o->set_status(static_cast<vz_bench::AppStatus>(static_cast<int>(item.status)));
    for (const std::string& url : item.public_urls) o->add_public_urls(url);
    o->set_enabled(item.enabled);
    if (item.frontend_port) o->set_frontend_port(*item.frontend_port);
    if (item.status_detail) {
      vz_bench::AppStatusDetail* detail = o->mutable_status_detail();
      // Only the Progress form of an installing detail is copied; any other installing detail
      // leaves an empty status_detail.
      if (const auto* installing = std::get_if<apps::InstallingDetail>(&item.status_detail->value)) {
        if (const auto* progress = std::get_if<apps::Progress>(&installing->value)) {
          detail->mutable_installing()->mutable_downloading()->set_percent(progress->percent);
        }
      } else if (const auto* failed = std::get_if<apps::FailedDetail>(&item.status_detail->value)) {
        detail->mutable_failed()->set_message(failed->message);
        if (failed->code) detail->mutable_failed()->set_code(*failed->code);
      }
    }
    if (item.update) {
      vz_bench::Update* update = o->mutable_update();
      if (const auto* progress = std::get_if<apps::Progress>(&item.update->status.value)) {
        update->mutable_status()->mutable_downloading()->set_percent(progress->percent);
      }
      update->set_app_version(item.update->app_version);
    }
  }
}

// The protobuf counterpart of to_ours, fed the same samples, so both encodings describe the same
// values.
vz_bench::Response to_protobuf(const Reply& reply) {
  vz_bench::Response response;
  switch (reply.kind) {
    case Reply::Kind::Provisioned:
      // Touching the submessage without setting fields selects the usb branch and marks
      // provision_network as present, which describe checks.
      response.mutable_usb()->mutable_provision_network();
      break;
    case Reply::Kind::Error:
      response.set_error(reply.text);
      break;
    case Reply::Kind::Version:
      response.mutable_api_version()->set_version(reply.version);
      break;
    case Reply::Kind::Status:
      response.mutable_priority()->mutable_get_status();
      break;
    case Reply::Kind::Info:
      set_info(response.mutable_priority()->mutable_get_info(), samples::full_device_info());
      break;
    case Reply::Kind::Apps:
      set_apps(response.mutable_priority()->mutable_get_apps_list(),
               samples::apps_list(reply.apps));
      break;
  }
  return response;
}

// Must produce exactly the same text as the describe for our type for equal content, since
// streams_agree and singles_agree compare these strings.
std::string describe(const vz_bench::Response& response) {
  switch (response.value_case()) {
    case vz_bench::Response::kUsb:
      if (response.usb().has_provision_network()) return "provisioned";
      break;
    case vz_bench::Response::kError:
      return "error " + response.error();
    case vz_bench::Response::kApiVersion:
      return fmt::format("version {}", response.api_version().version());
    case vz_bench::Response::kPriority: {
      const vz_bench::PriorityResponse& reply = response.priority();
      if (reply.has_get_status()) return "status";
      if (reply.has_get_info()) {
        return fmt::format("info {} {}", reply.get_info().agent_version(),
                           reply.get_info().network_config().interfaces_size());
      }
      if (reply.has_get_apps_list()) {
        const auto& items = reply.get_apps_list().items();
        return fmt::format("apps {} {}", items.size(),
                           items.empty() ? "" : items[items.size() - 1].app_id());
      }
      break;
    }
    default:
      break;
  }
  return "other " + response.ShortDebugString();
}

// Reads 8 bytes as little-endian: the loop starts at p[7] and shifts it toward the top, so p[0]
// ends as the lowest byte. For bytes 26 00 00 00 00 00 00 00 this returns 0x26.
uint64_t read_le64(const uint8_t* p) {
  uint64_t value = 0;
  for (size_t i = 8; i-- > 0;) value = (value << 8) | p[i];
  return value;
}

// The minimal counterpart of Parser for protobuf content: the same buffer handling (appends each
// read, splits off every complete frame, releases consumed bytes once per call) and a fresh owned
// message per frame.
class ProtobufFrameSplitter {
 public:
  // Each benchmark pass creates a fresh splitter, so this reservation is part of the measured
  // cost, as the Parser's own buffer is for ours.
  ProtobufFrameSplitter() { buffer_.reserve(kParserCapacity); }

  // False when a frame's content does not parse or unread bytes hold no delimiter.
  bool deserialize_messages(std::span<const uint8_t> bytes, std::vector<vz_bench::Response>& out) {
    // New bytes go after any partial frame kept from the previous call.
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    const uint8_t* data = buffer_.data();
    const size_t length = buffer_.size();
    size_t cursor = 0;
    // Each pass finds the next delimiter, checks that a whole frame follows and parses it. The
    // cursor then jumps over the content, so zero bytes inside a message are never taken for a
    // delimiter.
    while (length - cursor >= 4) {
      size_t start = cursor;
      // Bytes before a delimiter are skipped. A byte is ORed with the next three so that one
      // comparison tests for four zeros.
      while (start + 4 <= length && (data[start] | data[start + 1] | data[start + 2] |
                                     data[start + 3]) != 0) {
        ++start;
      }
      if (start + 4 > length) return false;
      // A header cut off by the read boundary stops the loop; the bytes from cursor on are kept
      // and retried with the next read.
      if (length - start < kHeaderLen) break;
      const uint64_t content_len = read_le64(data + start + 4);
      // Comparing the remaining length with content_len, rather than adding start, header and
      // content_len, cannot overflow for a huge declared length.
      if (length - (start + kHeaderLen) < content_len) break;
      // ParseFromArray takes an int size, so a longer declared content cannot be passed to it.
      if (content_len > static_cast<uint64_t>(INT32_MAX)) return false;
      // The message is appended before parsing, so it is owned by `out` whether or not the parse
      // succeeds.
      if (!out.emplace_back().ParseFromArray(data + start + kHeaderLen,
                                             static_cast<int>(content_len))) {
        return false;
      }
      cursor = start + kHeaderLen + static_cast<size_t>(content_len);
    }
    // Consumed bytes are released once per call rather than once per frame, which avoids shifting
    // the buffer repeatedly.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(cursor));
    return true;
  }

 private:
  std::vector<uint8_t> buffer_;
};

// ---------------------------------------------------------------------------------------------
// The encoded replies

// One reply encoded by both sides: the envelope bytes of ours and the protobuf bytes of the same
// values. The stream frames these, and decode/info and decode/apps decode them alone.
struct Single {
  std::vector<uint8_t> ours;
  std::string protobuf;
};

// Our envelope bytes come from the test encoder, the protobuf bytes from SerializeAsString of the
// equivalent message.
Single make_single(const Reply& reply) {
  return {pim_api_comms::testing::encode_response(to_ours(reply)),
          to_protobuf(reply).SerializeAsString()};
}

// ---------------------------------------------------------------------------------------------
// The stream

void append_frame(std::vector<uint8_t>& stream, std::span<const uint8_t> content) {
  // Writes the same 12-byte header that frame_protobuf writes, then the content. Both streams are
  // therefore framed identically and differ only in content encoding.
  const uint64_t n = content.size();
  stream.insert(stream.end(), 4, 0);
  for (size_t i = 0; i < 8; ++i) stream.push_back(static_cast<uint8_t>(n >> (8 * i)));
  stream.insert(stream.end(), content.begin(), content.end());
}

struct Streams {
  std::vector<uint8_t> ours;
  std::vector<uint8_t> protobuf;
  size_t replies = 0;
};

// Frames the reply cycle over and over while both streams stay within 64 KiB.
Streams make_streams() {
  Streams s;
  const auto& cycle = reply_cycle();
  for (size_t i = 0;; ++i) {
    const Reply& reply = cycle[i % cycle.size()];
    const Single single = make_single(reply);
    // A reply is kept only if it fits in both streams. The loop stops at the first one that does
    // not, so both streams frame the same reply count and the same sequence.
    if (s.ours.size() + kHeaderLen + single.ours.size() > kStreamTarget ||
        s.protobuf.size() + kHeaderLen + single.protobuf.size() > kStreamTarget) {
      break;
    }
    append_frame(s.ours, single.ours);
    // The protobuf bytes are held in a std::string, so they are viewed as uint8_t without copying.
    append_frame(s.protobuf, std::span(reinterpret_cast<const uint8_t*>(single.protobuf.data()),
                                       single.protobuf.size()));
    ++s.replies;
  }
  return s;
}


// Feeds the stream in reads of kReadSize bytes; returns the replies decoded, or SIZE_MAX when a
// read fails. `sink` sees each read's replies.
template <class Sink>
size_t feed_ours(std::span<const uint8_t> stream, Sink&& sink) {
  // A fresh parser per call makes every benchmark pass start from an empty buffer.
  Parser parser;
  size_t count = 0;
  for (size_t at = 0; at < stream.size(); at += kReadSize) {
    // Each read is kReadSize bytes, except the last, which takes whatever is left. For example,
    // 65000 bytes become seven full reads and one of 7656.
    auto responses =
        parser.deserialize_messages(stream.subspan(at, std::min(kReadSize, stream.size() - at)));
    // SIZE_MAX cannot equal any real reply count, so the caller's count check catches a failed
    // read.
    if (!responses.ok()) return SIZE_MAX;
    count += responses->size();
    sink(*responses);
  }
  return count;
}

template <class Sink>
size_t feed_protobuf(std::span<const uint8_t> stream, Sink&& sink) {
  ProtobufFrameSplitter splitter;
  size_t count = 0;
  for (size_t at = 0; at < stream.size(); at += kReadSize) {
    std::vector<vz_bench::Response> responses;
    if (!splitter.deserialize_messages(
            stream.subspan(at, std::min(kReadSize, stream.size() - at)), responses)) {
      return SIZE_MAX;
    }
    count += responses.size();
    sink(responses);
  }
  return count;
}

// Both sides must read the stream as the same replies, in the same order, as framed.
bool streams_agree(const Streams& s) {
  std::vector<std::string> expected;
  for (size_t i = 0; i < s.replies; ++i) {
    // The expected texts come from the source values, so both decoders are checked against what
    // was framed, not merely against each other.
    expected.push_back(describe(to_ours(reply_cycle()[i % reply_cycle().size()])));
  }
  std::vector<std::string> ours;
  std::vector<std::string> protobuf;
  const size_t ours_count = feed_ours(s.ours, [&](const std::vector<api::Response>& replies) {
    for (const auto& r : replies) ours.push_back(describe(r));
  });
  const size_t protobuf_count =
      feed_protobuf(s.protobuf, [&](const std::vector<vz_bench::Response>& replies) {
        for (const auto& r : replies) protobuf.push_back(describe(r));
      });
  // Counts and texts must match in full; a mismatch or a SIZE_MAX count from a failed read is
  // reported and stops the program before any timing.
  if (ours_count != s.replies || protobuf_count != s.replies || ours != expected ||
      protobuf != expected) {
    std::fprintf(stderr, "the stream decodes differently: framed %zu, ours %zu, protobuf %zu\n",
                 s.replies, ours_count, protobuf_count);
    return false;
  }
  return true;
}

// Both requests must carry the same values; ours must be the 50-byte frame the device expects.
bool requests_agree() {
  const std::vector<uint8_t> ours = serialize_message(build_request());
  // A fixed frame compared byte for byte, including its 12-byte header. Any change to the request
  // values or to our encoding must update these bytes.
  const std::vector<uint8_t> expected = {
      0x00, 0x00, 0x00, 0x00, 0x26, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x29, 0x24, 0x05,
      0x22, 0x05, 0x05, 0x06, 0xAC, 0x1F, 0xFF, 0xFE, 0x04, 0x1E, 0x05, 0x05, 0x06, 0xAC, 0x1F,
      0xFF, 0xFD, 0x05, 0x07, 0x05, 0x05, 0x06, 0x01, 0x01, 0x01, 0x01, 0x01, 0x07, 0x05, 0x05,
      0x06, 0x08, 0x08, 0x08, 0x08};
  if (ours != expected) {
    std::fprintf(stderr, "ours frames the provisioning request differently than expected\n");
    return false;
  }
  vz_bench::Request built;
  build_request(built);
  const std::vector<uint8_t> frame = frame_protobuf(built);
  vz_bench::Request parsed;
  // The declared length must equal the bytes that follow the header, and the content must parse
  // back into a request.
  const uint64_t declared = read_le64(frame.data() + 4);
  if (declared != frame.size() - kHeaderLen ||
      !parsed.ParseFromArray(frame.data() + kHeaderLen, static_cast<int>(declared))) {
    std::fprintf(stderr, "the protobuf frame does not read back\n");
    return false;
  }
  const auto& p = parsed.usb().provision_network();
  // Each field is compared with the constants, so the protobuf request is checked against the same
  // values as ours.
  if (p.device_ip().octets() != fixed32_of(kDeviceIp) || p.prefix_len() != kPrefixLen ||
      p.gateway().octets() != fixed32_of(kGateway) || p.dns_servers_size() != 2 ||
      p.dns_servers(0).v4().octets() != fixed32_of(kDnsServers[0]) ||
      p.dns_servers(1).v4().octets() != fixed32_of(kDnsServers[1])) {
    std::fprintf(stderr, "the protobuf request carries other values\n");
    return false;
  }
  return true;
}

// Checks one reply three ways: decoded by ours, by protobuf on the heap and by protobuf on an
// arena. Since describe only summarizes, responses_equal also compares our decoded value with the
// original in full.
bool singles_agree(const char* name, const Reply& reply, const Single& single) {
  const api::Response original = to_ours(reply);
  const std::string expected = describe(original);
  auto ours = api::decode_response(single.ours);
  vz_bench::Response heap;
  // The arena owns on_arena, and both are released when the function returns.
  google::protobuf::Arena arena;
  auto* on_arena = google::protobuf::Arena::CreateMessage<vz_bench::Response>(&arena);
  if (!ours.ok() || describe(*ours) != expected || !heap.ParseFromString(single.protobuf) ||
      describe(heap) != expected || !on_arena->ParseFromString(single.protobuf) ||
      describe(*on_arena) != expected ||
      !pim_api_comms::testing::responses_equal(*ours, original)) {
    std::fprintf(stderr, "the %s reply decodes differently on the two sides\n", name);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Benchmarks

void encode_built_ours(benchmark::State& state) {
  // Building and framing both happen inside the loop, so the timing covers the per-attempt work
  // the service does.
  for (auto _ : state) benchmark::DoNotOptimize(serialize_message(build_request()));
}

void encode_built_protobuf(benchmark::State& state) {
  for (auto _ : state) {
    // A new message per pass, so allocating its submessages is counted, as building ours is.
    vz_bench::Request request;
    build_request(request);
    benchmark::DoNotOptimize(frame_protobuf(request));
  }
}

void encode_prebuilt_ours(benchmark::State& state) {
  // Built once outside the loop, so only size computation, encoding and the output buffer are
  // timed.
  const api::Request request = build_request();
  for (auto _ : state) benchmark::DoNotOptimize(serialize_message(request));
}

void encode_prebuilt_protobuf(benchmark::State& state) {
  vz_bench::Request request;
  build_request(request);
  for (auto _ : state) benchmark::DoNotOptimize(frame_protobuf(request));
}

// Feed is one of the feed_* functions wrapped in a generic lambda. The sink only passes each
// batch's data pointer to DoNotOptimize, so replies are decoded into owned values but not read.
template <class Feed>
void decode_stream(benchmark::State& state, std::span<const uint8_t> stream, size_t replies,
                   Feed feed) {
  for (auto _ : state) {
    const size_t count = feed(stream, [](const auto& responses) {
      benchmark::DoNotOptimize(responses.data());
    });
    // Every pass must decode exactly the framed reply count; a failure is caught here, not only in
    // the check before timing.
    if (count != replies) {
      state.SkipWithError("decoded another number of replies than were framed");
      return;
    }
  }
  // Items are replies and bytes are stream bytes, so the report shows replies per second and
  // throughput.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(replies));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
  state.counters["replies"] = static_cast<double>(replies);
}

void decode_single_ours(benchmark::State& state, const std::vector<uint8_t>& bytes) {
  for (auto _ : state) {
    // A full decode of one envelope into an owned response, freshly allocated each pass.
    auto decoded = api::decode_response(bytes);
    if (!decoded.ok()) {
      state.SkipWithError("the reply did not decode");
      return;
    }
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

void decode_single_protobuf_heap(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    // Constructed inside the loop, so its allocations and destruction are timed with the parse.
    vz_bench::Response response;
    if (!response.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      state.SkipWithError("the reply did not parse");
      return;
    }
    benchmark::DoNotOptimize(response);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

// A fresh arena per reply, as a server that owns one arena per message would use it.
void decode_single_protobuf_arena(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    // The arena is destroyed at the end of each pass, which frees the message and everything it
    // allocated in one go.
    google::protobuf::Arena arena;
    auto* response = google::protobuf::Arena::CreateMessage<vz_bench::Response>(&arena);
    if (!response->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      state.SkipWithError("the reply did not parse");
      return;
    }
    benchmark::DoNotOptimize(response);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

// kSearchBytes non-zero bytes (every value from 1 to 255 in turn), then one delimiter.
std::vector<uint8_t> make_search_buffer() {
  // The buffer starts zeroed, so the four bytes after kSearchBytes are already the delimiter.
  std::vector<uint8_t> buffer(kSearchBytes + 4, 0);
  // Values run 1 to 255 and wrap: i = 254 gives 255, and i = 255 gives 1 again. No zero appears
  // before kSearchBytes.
  for (size_t i = 0; i < kSearchBytes; ++i) buffer[i] = static_cast<uint8_t>(1 + i % 255);
  return buffer;
}

// `search` returns where the delimiter (or its first byte) is. The buffer's address passes
// through DoNotOptimize on every pass, so the compiler must assume new contents and search again.
template <class Search>
void delimiter_search(benchmark::State& state, const std::vector<uint8_t>& buffer, Search search) {
  const uint8_t* data = buffer.data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(data);
    // Both searches must return kSearchBytes: the delimiter starts there, and it is also the first
    // zero byte memchr meets.
    size_t at = search(data, buffer.size());
    benchmark::DoNotOptimize(at);
    if (at != kSearchBytes) {
      state.SkipWithError("found the delimiter elsewhere");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSearchBytes));
}

// Keeps each benchmark's nanoseconds per iteration (the median when repetitions are asked for)
// while the console reporter prints as usual.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  // Failed runs set `failed`, which makes main return 1 after the runs. A median aggregate always
  // replaces the stored time for its name. Once a median has been seen for a name, later plain
  // iteration rows for it are ignored, so a median from repetitions is not overwritten.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) {
        failed = true;
        continue;
      }
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      if (!median && medians.count(run.run_name.str()) != 0) continue;
      if (median) medians.insert(run.run_name.str());
      // The adjusted time is in the run's own unit. The factor converts it to nanoseconds: with
      // microseconds the multiplier is 1e6, so 12.5 becomes 12500.
      ns[run.run_name.str()] = run.GetAdjustedRealTime() *
                               (1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit));
    }
  }
  std::map<std::string, double> ns;
  std::set<std::string> medians;
  bool failed = false;
};

}  // namespace

int main(int argc, char** argv) {
  // Aborts if the protobuf headers compiled in do not match the linked library.
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  const Streams streams = make_streams();
  const Reply info_reply{Reply::Kind::Info, {}};
  // decode/apps measures the long list; the stream's replies carry a short one.
  const Reply apps_reply{Reply::Kind::Apps, {}, 0, kListApps};
  const Single info = make_single(info_reply);
  const Single apps = make_single(apps_reply);
  // Every encoding is checked before any benchmark is registered; one disagreement ends the
  // program with 1 and no timings.
  if (!requests_agree() || !streams_agree(streams) || !singles_agree("info", info_reply, info) ||
      !singles_agree("apps", apps_reply, apps)) {
    return 1;
  }

  const std::span<const uint8_t> ours_stream(streams.ours);
  const std::span<const uint8_t> protobuf_stream(streams.protobuf);
  const size_t replies = streams.replies;

  // Each row sets the benchmark `name`/ours against `name`/`reference`.
  struct Case {
    std::string name;
    std::string note;
    std::string reference = "protobuf";
  };
  const std::vector<Case> cases = {
      {"encode/built", "build the request + frame"},
      {"encode/prebuilt", "frame a prebuilt request"},
      {"decode/stream", fmt::format("{} replies, {}/{} B, reads of {} B", replies,
                                    streams.ours.size(), streams.protobuf.size(), kReadSize)},
      {"decode/info",
       fmt::format("{}/{} B, protobuf on the heap", info.ours.size(), info.protobuf.size())},
      {"decode/info", "protobuf on an arena", "protobuf-arena"},
      {"decode/apps", fmt::format("{} apps, {}/{} B, protobuf on the heap", kListApps,
                                  apps.ours.size(), apps.protobuf.size())},
      {"decode/apps", "protobuf on an arena", "protobuf-arena"},
      {"delimiter/search", "1 MiB non-zero + delimiter, vs memchr", "memchr"},
  };
  benchmark::RegisterBenchmark("encode/built/ours", encode_built_ours);
  benchmark::RegisterBenchmark("encode/built/protobuf", encode_built_protobuf);
  benchmark::RegisterBenchmark("encode/prebuilt/ours", encode_prebuilt_ours);
  benchmark::RegisterBenchmark("encode/prebuilt/protobuf", encode_prebuilt_protobuf);
  // The spans only view the streams in main. They are copied into the lambda, and the streams stay
  // alive until the runs in main finish.
  benchmark::RegisterBenchmark("decode/stream/ours", [=](benchmark::State& state) {
    decode_stream(state, ours_stream, replies,
                  [](auto stream, auto&& sink) { return feed_ours(stream, sink); });
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("decode/stream/protobuf", [=](benchmark::State& state) {
    decode_stream(state, protobuf_stream, replies,
                  [](auto stream, auto&& sink) { return feed_protobuf(stream, sink); });
  })->Unit(benchmark::kMicrosecond);

  // These lambdas capture info, apps and search_buffer by reference. The benchmarks run inside
  // main before it returns, while those locals still exist.
  benchmark::RegisterBenchmark("decode/info/ours", [&](benchmark::State& state) {
    decode_single_ours(state, info.ours);
  });
  benchmark::RegisterBenchmark("decode/info/protobuf", [&](benchmark::State& state) {
    decode_single_protobuf_heap(state, info.protobuf);
  });
  benchmark::RegisterBenchmark("decode/info/protobuf-arena", [&](benchmark::State& state) {
    decode_single_protobuf_arena(state, info.protobuf);
  });
  benchmark::RegisterBenchmark("decode/apps/ours", [&](benchmark::State& state) {
    decode_single_ours(state, apps.ours);
  });
  benchmark::RegisterBenchmark("decode/apps/protobuf", [&](benchmark::State& state) {
    decode_single_protobuf_heap(state, apps.protobuf);
  });
  benchmark::RegisterBenchmark("decode/apps/protobuf-arena", [&](benchmark::State& state) {
    decode_single_protobuf_arena(state, apps.protobuf);
  });

  const std::vector<uint8_t> search_buffer = make_search_buffer();
  benchmark::RegisterBenchmark("delimiter/search/ours", [&](benchmark::State& state) {
    delimiter_search(state, search_buffer, [](const uint8_t* data, size_t size) {
      // Searches the whole buffer starting at offset 0, the same range memchr gets below.
      return pim_api_comms::internal::find_delimiter(data, 0, size);
    });
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("delimiter/search/memchr", [&](benchmark::State& state) {
    delimiter_search(state, search_buffer, [](const uint8_t* data, size_t size) {
      const auto* zero = static_cast<const uint8_t*>(std::memchr(data, 0, size));
      // SIZE_MAX for no zero byte, which fails the position check in delimiter_search.
      return zero == nullptr ? SIZE_MAX : static_cast<size_t>(zero - data);
    });
  })->Unit(benchmark::kMicrosecond);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Any failed run ends the program with 1 before the table, so the ratios never compare a failed
  // measurement.
  if (reporter.failed) return 1;

  std::printf("\n%-16s %-40s %14s %14s %14s\n", "case", "", "ours (ns)", "reference (ns)",
              "ours/reference");
  for (const Case& c : cases) {
    auto ours = reporter.ns.find(c.name + "/ours");
    auto reference = reporter.ns.find(c.name + "/" + c.reference);
    // Rows whose benchmarks were filtered out or gave no time are skipped.
    if (ours == reporter.ns.end() || reference == reporter.ns.end()) continue;
    // The ratio is ours over reference, so a value below 1 means ours is faster, the reverse of
    // plan_bench's ref/ours.
    std::printf("%-16s %-40s %14.1f %14.1f %14.3f\n", c.name.c_str(), c.note.c_str(),
                ours->second, reference->second, ours->second / reference->second);
    if (c.name == "decode/stream") {
      // Divides the time per stream by the framed reply count. For example, 300000 ns over 1000
      // replies prints 300 ns per reply.
      std::printf("%-16s %-40s %14.2f %14.2f\n", "", "per reply", ours->second / double(replies),
                  reference->second / double(replies));
    } else if (c.name == "delimiter/search") {
      // Bytes per nanosecond are GB/s.
      std::printf("%-16s %-40s %14.2f %14.2f\n", "", "GB/s", double(kSearchBytes) / ours->second,
                  double(kSearchBytes) / reference->second);
    }
  }
  // Frees protobuf's global data on the normal exit path.
  google::protobuf::ShutdownProtobufLibrary();
  return 0;
}
