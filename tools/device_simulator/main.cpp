// vizive-device-simulator: plays one KIV4 device's USB bootstrap API on one link, for tests and
// demonstrations. See the usage text in options.cpp.
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "options.h"
#include "simulator.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = device_simulator::parse_options(args);
  if (!options) {
    fmt::print(stderr, "vizive-device-simulator: {}\n\n{}", options.error().chain(),
               device_simulator::kUsage);
    return 2;
  }
  if (!options->has_value()) {
    fmt::print("{}", device_simulator::kUsage);
    return 0;
  }
  return device_simulator::run(**options);
}
