// The subnet planner against the straightforward reference planner, side by side, on the service's
// configuration (/30 links in 172.16.0.0/12, preferred subnet 172.31.255.252/30). After the usual
// benchmark output it prints, per case, both times and the reference/ours ratio.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "internet_sharing/sharing.h"
#include "internet_sharing/testing/reference_subnet_plan.h"

namespace {

using dazovo_usbd::internet_sharing::ResolvedTargetInterface;
using dazovo_usbd::internet_sharing::SharingConfig;
using dazovo_usbd::platform::InterfaceMap;
using dazovo_usbd::platform::IpRecord;
using support::Ipv4Address;

// Both planners and the agreement check in main read this one configuration: the preferred subnet
// with a prefix length of 30, so each case is planned from identical input.
const SharingConfig kService{Ipv4Address::from_u32(0xAC1FFFFC), 30};

// Holds one case's input: the device links to plan for and the host interface snapshot the planner
// checks them against. The snapshot also lists every target interface, under the same index.
struct Fixture {
  std::vector<ResolvedTargetInterface> targets;
  InterfaceMap snapshot;
};

// `target_count` device links, each already holding a host address as after an earlier plan, and
// `occupied_count` networks on the host's other interfaces: mostly /24s and /30s inside the block,
// some elsewhere, with IPv6 addresses beside them.
Fixture make_fixture(size_t target_count, size_t occupied_count) {
  // The seed mixes in both counts, so each case gets its own random networks and the same networks
  // on every run.
  std::mt19937_64 rng(0xbe9c4 + target_count * 1000 + occupied_count);
  Fixture f;
  for (size_t i = 0; i < target_count; ++i) {
    auto index = static_cast<uint32_t>(20 + i);
    // For i = 0 this is the address one above kService's base. Each further target steps down by
    // 4, which is one /30, so the hosts sit in consecutive /30s below the preferred one.
    IpRecord host{Ipv4Address::from_u32(0xAC1FFFFDu - 4 * static_cast<uint32_t>(i)), 30};
    f.targets.push_back({fmt::format("{:08x}", static_cast<uint32_t>(rng())),
                         fmt::format("en{}", index),
                         {host},
                         index});
    // The snapshot entry repeats the target's current address, so the planner sees the link as
    // already configured, as it would after an earlier plan.
    f.snapshot[index] = {index, fmt::format("en{}", index), "02:00:00:00:00:01", {host}};
  }
  for (size_t i = 0; i < occupied_count; ++i) {
    // Occupied networks go to interfaces 1 to 8, which never clash with target indexes (20 and
    // up). With 200 networks, each of the eight interfaces collects 25 addresses.
    auto index = static_cast<uint32_t>(1 + i % 8);
    // operator[] creates the interface the first time an index is seen. Index and name are then
    // rewritten with the same values on later visits.
    auto& interface = f.snapshot[index];
    interface.index = index;
    interface.name = fmt::format("eth{}", index);
    auto bits = static_cast<uint32_t>(rng());
    // Of every five networks, two are /24s and one is a /30 inside the block; one is a /24 and one
    // a /16 outside it. The fifth also brings an IPv6 address, so the planner has to skip non-IPv4
    // records.
    switch (i % 5) {
      case 0:
      case 1:
        interface.ips.push_back({Ipv4Address::from_u32(0xAC100000u | (bits & 0xFFFFF)), 24});
        break;
      case 2:
        interface.ips.push_back({Ipv4Address::from_u32(0xAC100000u | (bits & 0xFFFFF)), 30});
        break;
      case 3:
        interface.ips.push_back({Ipv4Address::from_u32(0xC0A80000u | (bits & 0xFFFF)), 24});
        break;
      default:
        interface.ips.push_back({Ipv4Address::from_u32(0x0A000000u | (bits & 0xFFFFFF)), 16});
        interface.ips.push_back({*support::IpAddress::parse("fe80::1"), 64});
        break;
    }
  }
  return f;
}

// Collects the time per iteration of every run while the console reporter prints as usual.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Aggregate rows (from repetitions) and failed runs are skipped, so only plain iteration
      // times are kept.
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      // Both benchmarks are registered with microseconds as their unit, so this adjusted real time
      // is microseconds per plan.
      times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> times;  // name to microseconds per plan
};

std::string case_name(size_t targets, size_t occupied) {
  return fmt::format("{} targets/{} occupied", targets, occupied);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<size_t> target_counts = {4, 64};
  const std::vector<size_t> occupied_counts = {0, 10, 200};
  std::vector<std::pair<std::string, Fixture>> fixtures;
  for (size_t t : target_counts) {
    for (size_t o : occupied_counts) fixtures.emplace_back(case_name(t, o), make_fixture(t, o));
  }

  // Before anything is timed, each case must give the same plan from both planners. Otherwise the
  // timings would compare different work, so the program exits with 1.
  for (const auto& [name, fixture] : fixtures) {
    auto ours = kService.plan_networks(fixture.targets, fixture.snapshot);
    auto reference = dazovo_usbd::internet_sharing::testing::reference_plan_networks(
        kService, fixture.targets, fixture.snapshot);
    if (!ours.ok() || !reference.ok() || *ours != *reference) {
      std::fprintf(stderr, "%s: the planners disagree or fail\n", name.c_str());
      return 1;
    }
  }

  for (const auto& [name, fixture] : fixtures) {
    // The lambdas keep a pointer into fixtures. That vector is not changed after this point and
    // outlives the benchmark runs, so the pointer stays valid.
    const Fixture* f = &fixture;
    benchmark::RegisterBenchmark(("plan/ours/" + name).c_str(), [f](benchmark::State& state) {
      for (auto _ : state)
        benchmark::DoNotOptimize(kService.plan_networks(f->targets, f->snapshot));
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("plan/reference/" + name).c_str(), [f](benchmark::State& state) {
      for (auto _ : state) {
        benchmark::DoNotOptimize(dazovo_usbd::internet_sharing::testing::reference_plan_networks(
            kService, f->targets, f->snapshot));
      }
    })->Unit(benchmark::kMicrosecond);
  }

  // Initialize runs after registration, so a --benchmark_filter flag can select among the names
  // registered above.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%-26s %14s %16s %12s\n", "case", "ours (us)", "reference (us)", "ref/ours");
  for (const auto& [name, fixture] : fixtures) {
    auto ours = reporter.times.find("plan/ours/" + name);
    auto reference = reporter.times.find("plan/reference/" + name);
    // A case is missing when a filter excluded one of its two benchmarks or that benchmark failed;
    // its row is then left out.
    if (ours == reporter.times.end() || reference == reporter.times.end()) continue;
    // A ratio above 1 means the reference is slower than ours. For example, 40 us against 2 us
    // prints 20x.
    std::printf("%-26s %14.3f %16.1f %11.0fx\n", name.c_str(), ours->second, reference->second,
                reference->second / ours->second);
  }
  return 0;
}
