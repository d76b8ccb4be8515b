#include "pim_api_comms/internal/delimiter_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bilrost/testing/hex.h"

namespace pim_api_comms::internal {
namespace {

using bilrost::testing::from_hex;

// The definition, position by position.
size_t naive_find(const uint8_t* data, size_t from, size_t end) {
  for (size_t p = from; p + 4 <= end; ++p) {
    if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 0 && data[p + 3] == 0) return p;
  }
  return kDelimiterNotFound;
}

using Search = size_t (*)(const uint8_t*, size_t, size_t);

struct Implementation {
  const char* name;
  Search search;
};

const Implementation kImplementations[] = {
    {"find_delimiter", find_delimiter},
    {"find_delimiter_portable", find_delimiter_portable},
};

// A copy of the bytes `offset` bytes after a 64-byte boundary, in an allocation that ends with the
// last byte, so a read past the end is an overflow the sanitizers report.
class Placed {
 public:
  Placed(const std::vector<uint8_t>& bytes, size_t offset)
      : storage_(static_cast<uint8_t*>(::operator new(offset + bytes.size(), kAlignment))),
        data_(storage_.get() + offset) {
    std::copy(bytes.begin(), bytes.end(), data_);
  }
  const uint8_t* data() const { return data_; }

 private:
  static constexpr std::align_val_t kAlignment{64};
  struct Free {
    void operator()(uint8_t* p) const { ::operator delete(p, kAlignment); }
  };
  std::unique_ptr<uint8_t, Free> storage_;
  uint8_t* data_;
};

TEST(DelimiterSearchTest, FixedCases) {
  struct Case {
    std::string name;
    std::string hex;
    size_t from;
    size_t end;  // SIZE_MAX: the whole input
    size_t expected;
  };
  const Case cases[] = {
      {"empty", "", 0, SIZE_MAX, kDelimiterNotFound},
      {"three zeros", "00 00 00", 0, SIZE_MAX, kDelimiterNotFound},
      {"four zeros", "00 00 00 00", 0, SIZE_MAX, 0},
      {"four zeros cut by end", "00 00 00 00", 0, 3, kDelimiterNotFound},
      {"four garbage bytes", "01 02 03 04", 0, SIZE_MAX, kDelimiterNotFound},
      {"three zeros at the end", "01 00 00 00", 0, SIZE_MAX, kDelimiterNotFound},
      {"first of five zeros", "01 00 00 00 00 00", 0, SIZE_MAX, 1},
      {"from inside a run", "00 00 00 00 00 07", 1, SIZE_MAX, 1},
      {"from past the room for one", "00 00 00 00 00", 2, SIZE_MAX, kDelimiterNotFound},
      {"from beyond end", "00 00 00 00 00", 5, 4, kDelimiterNotFound},
      {"runs of three only", "00 00 00 01 00 00 00 02 00 00 00 03 00 00 00", 0, SIZE_MAX,
       kDelimiterNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = from_hex(c.hex);
    const size_t end = c.end == SIZE_MAX ? bytes.size() : c.end;
    for (const Implementation& impl : kImplementations) {
      SCOPED_TRACE(impl.name);
      EXPECT_EQ(impl.search(bytes.data(), c.from, end), c.expected);
    }
  }
}

// Delimiters and near-delimiters where one block of the vector search hands over to the next:
// runs of one to five zeros ending at every position from four bytes before to four after each
// block edge (counted from where the search starts), in non-zero bytes. A decoy of up to three
// zeros ends 64 bytes before that edge, so a block without zeros lies between the two: no zeros
// may be carried across it.
TEST(DelimiterSearchTest, RunsAroundBlockEdges) {
  for (size_t from : {0u, 1u, 3u, 15u}) {
    for (size_t run = 1; run <= 5; ++run) {
      for (size_t edge : {16u, 32u, 48u, 64u, 80u, 128u, 144u, 192u}) {
        for (size_t decoy = 0; decoy <= 3; ++decoy) {
          for (size_t shift = 0; shift <= 8; ++shift) {
            const size_t stop = from + edge + shift - 4;  // one past the run's last zero
            std::vector<uint8_t> bytes(220, 0x5A);
            if (edge >= 64 + decoy) {
              for (size_t k = 1; k <= decoy; ++k) bytes[from + edge - 64 - k] = 0;
            }
            for (size_t k = 1; k <= run; ++k) bytes[stop - k] = 0;
            for (size_t end : {bytes.size(), stop, stop + 1, stop - 1}) {
              const size_t expected = naive_find(bytes.data(), from, end);
              for (const Implementation& impl : kImplementations) {
                ASSERT_EQ(impl.search(bytes.data(), from, end), expected)
                    << impl.name << ": run " << run << " ending before " << stop << ", decoy "
                    << decoy << ", from " << from << ", end " << end;
              }
            }
          }
        }
      }
    }
  }
}

// Random buffers against the definition. The seed is printed; set VZ_TEST_SEED to replay one.
TEST(DelimiterSearchTest, AgreesWithTheDefinitionOnRandomBuffers) {
  uint64_t seed = std::random_device{}();
  if (const char* fixed = std::getenv("VZ_TEST_SEED")) seed = std::strtoull(fixed, nullptr, 10);
  std::printf("delimiter search seed: %llu (VZ_TEST_SEED=%llu to replay)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto below = [&](size_t n) { return static_cast<size_t>(rng() % n); };

  // Chance of a zero byte, in 1/1000: none, rare, frequent, mostly zeros, only zeros.
  const unsigned zero_permille[] = {0, 2, 20, 150, 400, 750, 950, 1000};
  for (int iteration = 0; iteration < 50'000; ++iteration) {
    const size_t length = below(10) == 0 ? below(5'000) : below(301);
    const unsigned density = zero_permille[below(std::size(zero_permille))];
    std::vector<uint8_t> bytes(length);
    for (uint8_t& byte : bytes) {
      byte = below(1000) < density ? 0 : static_cast<uint8_t>(1 + below(255));
    }
    const size_t from = below(4) == 0 ? below(length + 1) : below(std::min<size_t>(length, 20) + 1);
    // Mostly the whole buffer, so the last byte is the allocation's last; otherwise an earlier
    // end, beyond which no byte (zeros included) may count.
    const size_t end = below(3) == 0 ? from + below(length - from + 1) : length;
    // A few runs of 1 to 5 zeros ending from four bytes before to four after a multiple of 16
    // past the start of the search, where the vector search's blocks meet.
    const size_t planted = below(4);
    for (size_t k = 0; k < planted; ++k) {
      const size_t run = 1 + below(5);
      const size_t near = from + 16 * below((length - from) / 16 + 1) + below(9);
      if (near < 4 || near - 4 > length) continue;
      const size_t stop = near - 4;  // one past the run's last zero
      for (size_t j = 1; j <= run && j <= stop; ++j) bytes[stop - j] = 0;
    }
    const size_t offset = below(64);
    const Placed placed(bytes, offset);
    const size_t starts[] = {from, 0};
    for (const size_t start : starts) {
      const size_t expected = naive_find(placed.data(), start, end);
      for (const Implementation& impl : kImplementations) {
        ASSERT_EQ(impl.search(placed.data(), start, end), expected)
            << impl.name << ": seed " << seed << ", iteration " << iteration << ", length "
            << length << ", offset " << offset << ", from " << start << ", end " << end;
      }
    }
  }
}

}  // namespace
}  // namespace pim_api_comms::internal
