// The wire layer against Google protobuf, side by side in one run, on equivalent messages
// (bench/wire_bench.proto) and the same framing: four zero bytes, the content length as a u64
// little-endian, the content.
//
//   encode/built    build the provisioning request and frame it, as the service does per attempt
//   encode/prebuilt frame a request built once, so only length, encoding and the buffer count
//   decode/stream   a 64 KiB stream of framed replies fed in reads of 8192 bytes to a fresh
//                   parser; every read returns its completed replies as owned values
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
#include "pim_api_comms/testing/response_encoder.h"
#include "wire_bench.pb.h"

namespace {

namespace api = pim_api_comms::api;
namespace network = pim_types::network;
using pim_api_comms::parser::Parser;
using pim_api_comms::parser::serialize_message;

constexpr size_t kHeaderLen = 12;
constexpr size_t kStreamTarget = 65'536;
constexpr size_t kReadSize = 8'192;
constexpr size_t kParserCapacity = 32'000;
constexpr size_t kSearchBytes = size_t{1} << 20;

// The provisioning request of a device link 172.31.255.252/30 with the host's DNS servers.
constexpr std::array<uint8_t, 4> kDeviceIp = {172, 31, 255, 254};
constexpr std::array<uint8_t, 4> kGateway = {172, 31, 255, 253};
constexpr uint32_t kPrefixLen = 30;
constexpr std::array<std::array<uint8_t, 4>, 2> kDnsServers = {{{1, 1, 1, 1}, {8, 8, 8, 8}}};

// What a device answers, in the order the stream cycles through them.
struct Reply {
  enum class Kind { Provisioned, Error, Version } kind;
  std::string text;  // Error only
  uint32_t version = 0;  // Version only
};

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
      {Reply::Kind::Provisioned, {}},
      {Reply::Kind::Version, {}, 4},
  };
  return cycle;
}

// ---------------------------------------------------------------------------------------------
// Ours

api::Request build_request() {
  api::usb::UsbProvisionNetwork provision;
  provision.device_ip.octets = kDeviceIp;
  provision.prefix_len = kPrefixLen;
  provision.gateway.octets = kGateway;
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

api::Response to_ours(const Reply& reply) {
  switch (reply.kind) {
    case Reply::Kind::Provisioned:
      return {api::usb::Response{api::usb::UsbProvisionNetworkResponse{}}};
    case Reply::Kind::Error:
      return {reply.text};
    case Reply::Kind::Version:
      return {api::version::ApiVersion{reply.version}};
  }
  return {};
}

std::string describe(const api::Response& response) {
  if (const auto* usb = std::get_if<api::usb::Response>(&response.value)) {
    if (std::holds_alternative<api::usb::UsbProvisionNetworkResponse>(usb->value)) {
      return "provisioned";
    }
  } else if (const auto* text = std::get_if<std::string>(&response.value)) {
    return "error " + *text;
  } else if (const auto* version = std::get_if<api::version::ApiVersion>(&response.value)) {
    return fmt::format("version {}", version->version);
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
  const size_t content_len = request.ByteSizeLong();
  std::vector<uint8_t> frame(kHeaderLen + content_len);
  for (size_t i = 0; i < 8; ++i) {
    frame[4 + i] = static_cast<uint8_t>(static_cast<uint64_t>(content_len) >> (8 * i));
  }
  request.SerializeWithCachedSizesToArray(frame.data() + kHeaderLen);
  return frame;
}

vz_bench::Response to_protobuf(const Reply& reply) {
  vz_bench::Response response;
  switch (reply.kind) {
    case Reply::Kind::Provisioned:
      response.mutable_usb()->mutable_provision_network();
      break;
    case Reply::Kind::Error:
      response.set_error(reply.text);
      break;
    case Reply::Kind::Version:
      response.mutable_api_version()->set_version(reply.version);
      break;
  }
  return response;
}

std::string describe(const vz_bench::Response& response) {
  switch (response.value_case()) {
    case vz_bench::Response::kUsb:
      if (response.usb().has_provision_network()) return "provisioned";
      break;
    case vz_bench::Response::kError:
      return "error " + response.error();
    case vz_bench::Response::kApiVersion:
      return fmt::format("version {}", response.api_version().version());
    default:
      break;
  }
  return "other " + response.ShortDebugString();
}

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
  ProtobufFrameSplitter() { buffer_.reserve(kParserCapacity); }

  // False when a frame's content does not parse or unread bytes hold no delimiter.
  bool deserialize_messages(std::span<const uint8_t> bytes, std::vector<vz_bench::Response>& out) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    const uint8_t* data = buffer_.data();
    const size_t length = buffer_.size();
    size_t cursor = 0;
    while (length - cursor >= 4) {
      size_t start = cursor;
      while (start + 4 <= length && (data[start] | data[start + 1] | data[start + 2] |
                                     data[start + 3]) != 0) {
        ++start;
      }
      if (start + 4 > length) return false;
      if (length - start < kHeaderLen) break;
      const uint64_t content_len = read_le64(data + start + 4);
      if (length - (start + kHeaderLen) < content_len) break;
      if (content_len > static_cast<uint64_t>(INT32_MAX)) return false;
      if (!out.emplace_back().ParseFromArray(data + start + kHeaderLen,
                                             static_cast<int>(content_len))) {
        return false;
      }
      cursor = start + kHeaderLen + static_cast<size_t>(content_len);
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(cursor));
    return true;
  }

 private:
  std::vector<uint8_t> buffer_;
};

// ---------------------------------------------------------------------------------------------
// The stream

void append_frame(std::vector<uint8_t>& stream, std::span<const uint8_t> content) {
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
    const std::vector<uint8_t> ours = pim_api_comms::testing::encode_response(to_ours(reply));
    const std::string protobuf = to_protobuf(reply).SerializeAsString();
    if (s.ours.size() + kHeaderLen + ours.size() > kStreamTarget ||
        s.protobuf.size() + kHeaderLen + protobuf.size() > kStreamTarget) {
      break;
    }
    append_frame(s.ours, ours);
    append_frame(s.protobuf, std::span(reinterpret_cast<const uint8_t*>(protobuf.data()),
                                       protobuf.size()));
    ++s.replies;
  }
  return s;
}


// Feeds the stream in reads of kReadSize bytes; returns the replies decoded, or SIZE_MAX when a
// read fails. `sink` sees each read's replies.
template <class Sink>
size_t feed_ours(std::span<const uint8_t> stream, Sink&& sink) {
  Parser parser;
  size_t count = 0;
  for (size_t at = 0; at < stream.size(); at += kReadSize) {
    auto responses =
        parser.deserialize_messages(stream.subspan(at, std::min(kReadSize, stream.size() - at)));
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
  const uint64_t declared = read_le64(frame.data() + 4);
  if (declared != frame.size() - kHeaderLen ||
      !parsed.ParseFromArray(frame.data() + kHeaderLen, static_cast<int>(declared))) {
    std::fprintf(stderr, "the protobuf frame does not read back\n");
    return false;
  }
  const auto& p = parsed.usb().provision_network();
  if (p.device_ip().octets() != fixed32_of(kDeviceIp) || p.prefix_len() != kPrefixLen ||
      p.gateway().octets() != fixed32_of(kGateway) || p.dns_servers_size() != 2 ||
      p.dns_servers(0).v4().octets() != fixed32_of(kDnsServers[0]) ||
      p.dns_servers(1).v4().octets() != fixed32_of(kDnsServers[1])) {
    std::fprintf(stderr, "the protobuf request carries other values\n");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Benchmarks

void encode_built_ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(serialize_message(build_request()));
}

void encode_built_protobuf(benchmark::State& state) {
  for (auto _ : state) {
    vz_bench::Request request;
    build_request(request);
    benchmark::DoNotOptimize(frame_protobuf(request));
  }
}

void encode_prebuilt_ours(benchmark::State& state) {
  const api::Request request = build_request();
  for (auto _ : state) benchmark::DoNotOptimize(serialize_message(request));
}

void encode_prebuilt_protobuf(benchmark::State& state) {
  vz_bench::Request request;
  build_request(request);
  for (auto _ : state) benchmark::DoNotOptimize(frame_protobuf(request));
}

template <class Feed>
void decode_stream(benchmark::State& state, std::span<const uint8_t> stream, size_t replies,
                   Feed feed) {
  for (auto _ : state) {
    const size_t count = feed(stream, [](const auto& responses) {
      benchmark::DoNotOptimize(responses.data());
    });
    if (count != replies) {
      state.SkipWithError("decoded another number of replies than were framed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(replies));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
  state.counters["replies"] = static_cast<double>(replies);
}

// kSearchBytes non-zero bytes (every value from 1 to 255 in turn), then one delimiter.
std::vector<uint8_t> make_search_buffer() {
  std::vector<uint8_t> buffer(kSearchBytes + 4, 0);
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
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  const Streams streams = make_streams();
  if (!requests_agree() || !streams_agree(streams)) return 1;

  const std::span<const uint8_t> ours_stream(streams.ours);
  const std::span<const uint8_t> protobuf_stream(streams.protobuf);
  const size_t replies = streams.replies;

  struct Case {
    std::string name;
    std::string note;
  };
  const std::vector<Case> cases = {
      {"encode/built", "build the request + frame"},
      {"encode/prebuilt", "frame a prebuilt request"},
      {"decode/stream", fmt::format("{} replies, {}/{} B, reads of {} B", replies,
                                    streams.ours.size(), streams.protobuf.size(), kReadSize)},
  };
  benchmark::RegisterBenchmark("encode/built/ours", encode_built_ours);
  benchmark::RegisterBenchmark("encode/built/protobuf", encode_built_protobuf);
  benchmark::RegisterBenchmark("encode/prebuilt/ours", encode_prebuilt_ours);
  benchmark::RegisterBenchmark("encode/prebuilt/protobuf", encode_prebuilt_protobuf);
  benchmark::RegisterBenchmark("decode/stream/ours", [=](benchmark::State& state) {
    decode_stream(state, ours_stream, replies,
                  [](auto stream, auto&& sink) { return feed_ours(stream, sink); });
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("decode/stream/protobuf", [=](benchmark::State& state) {
    decode_stream(state, protobuf_stream, replies,
                  [](auto stream, auto&& sink) { return feed_protobuf(stream, sink); });
  })->Unit(benchmark::kMicrosecond);

  const std::vector<uint8_t> search_buffer = make_search_buffer();
  benchmark::RegisterBenchmark("delimiter/search/ours", [&](benchmark::State& state) {
    delimiter_search(state, search_buffer, [](const uint8_t* data, size_t size) {
      return pim_api_comms::internal::find_delimiter(data, 0, size);
    });
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("delimiter/search/memchr", [&](benchmark::State& state) {
    delimiter_search(state, search_buffer, [](const uint8_t* data, size_t size) {
      const auto* zero = static_cast<const uint8_t*>(std::memchr(data, 0, size));
      return zero == nullptr ? SIZE_MAX : static_cast<size_t>(zero - data);
    });
  })->Unit(benchmark::kMicrosecond);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.failed) return 1;

  std::printf("\n%-16s %-40s %14s %14s %14s\n", "case", "", "ours (ns)", "reference (ns)",
              "ours/reference");
  for (const Case& c : cases) {
    auto ours = reporter.ns.find(c.name + "/ours");
    auto protobuf = reporter.ns.find(c.name + "/protobuf");
    if (ours == reporter.ns.end() || protobuf == reporter.ns.end()) continue;
    std::printf("%-16s %-40s %14.1f %14.1f %14.3f\n", c.name.c_str(), c.note.c_str(),
                ours->second, protobuf->second, ours->second / protobuf->second);
    if (c.name == "decode/stream") {
      std::printf("%-16s %-40s %14.2f %14.2f\n", "", "per reply", ours->second / double(replies),
                  protobuf->second / double(replies));
    }
  }
  auto search = reporter.ns.find("delimiter/search/ours");
  auto reference = reporter.ns.find("delimiter/search/memchr");
  if (search != reporter.ns.end() && reference != reporter.ns.end()) {
    std::printf("%-16s %-40s %14.1f %14.1f %14.3f\n", "delimiter/search",
                "1 MiB non-zero + delimiter, vs memchr", search->second, reference->second,
                search->second / reference->second);
    // Bytes per nanosecond are GB/s.
    std::printf("%-16s %-40s %14.2f %14.2f\n", "", "GB/s", double(kSearchBytes) / search->second,
                double(kSearchBytes) / reference->second);
  }
  google::protobuf::ShutdownProtobufLibrary();
  return 0;
}
