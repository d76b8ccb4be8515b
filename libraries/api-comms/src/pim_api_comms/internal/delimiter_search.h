// The search for a frame delimiter (four zero bytes) in the parser's receive buffer. It runs over
// every unread byte each time a read arrives, and a read may carry much garbage or one large frame
// after another, so it is kept apart from the parser to be tuned and measured on its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pim_api_comms::internal {

// Four zero bytes open every frame.
inline constexpr size_t kDelimiterLen = 4;
inline constexpr size_t kDelimiterNotFound = SIZE_MAX;

// The smallest position p with from <= p and p + 4 <= end whose four bytes data[p..p+3] are all
// zero, or kDelimiterNotFound. Reads no byte outside data[from..end). Uses SSE2 where the target
// has it, else find_delimiter_portable; both give the same answer for every input.
size_t find_delimiter(const uint8_t* data, size_t from, size_t end);

// The same search a byte position at a time, for targets without SSE2 (and as the finish of the
// vector search).
size_t find_delimiter_portable(const uint8_t* data, size_t from, size_t end);

}  // namespace pim_api_comms::internal
