/*
 * Shuffles branch indices for `select_random`, using one generator per thread so threads never
 * share it.
 */
#include "runtime/select.h"

#include <numeric>
#include <random>

namespace runtime::internal {

void random_order(std::size_t* order, std::size_t n) {
  thread_local std::minstd_rand generator(std::random_device{}());
  std::iota(order, order + n, std::size_t{0});
  std::shuffle(order, order + n, generator);
}

}  // namespace runtime::internal
