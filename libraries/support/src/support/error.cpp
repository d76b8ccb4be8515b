/*
 * Builds errno-based Error messages and renders the message list, outermost first, as a one-line
 * chain or a multi-line report; report reads front() unchecked because the constructors never
 * leave the list empty.
 */
#include "support/error.h"

#include <fmt/format.h>

#include <cstring>

namespace support {

Error Error::from_errno(int errno_value) {
  // For example, 111 gives the strerror text followed by " (os error 111)".
  return Error(fmt::format("{} (os error {})", std::strerror(errno_value), errno_value));
}

Error Error::from_error_code(const std::error_code& code) {
  // Asio reports operating-system errors under a category of its own, with errno values.
  std::string_view category = code.category().name();
  // These categories carry errno values, so they share the errno text; any other category supplies
  // its own message.
  if (code.category() == std::system_category() || code.category() == std::generic_category() ||
      category == "asio.system") {
    return from_errno(code.value());
  }
  return Error(code.message());
}

std::string Error::chain() const {
  std::string out;
  for (const auto& m : messages_) {
    // The address test puts ": " before every message after the first, even when the messages
    // before it were empty.
    if (!out.empty() || &m != &messages_.front()) out += ": ";
    out += m;
  }
  return out;
}

namespace {

// Appends `text`, putting `indent` before every line after the first.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.append(text.substr(start));
      return;
    }
    out.append(text.substr(start, nl + 1 - start));
    out.append(indent);
    start = nl + 1;
  }
}

}  // namespace

std::string Error::report() const {
  std::string out = messages_.front();
  if (messages_.size() == 1) return out;
  out += "\n\nCaused by:";
  // A single cause prints unnumbered; two or more are numbered from 0.
  if (messages_.size() == 2) {
    out += "\n    ";
    append_indented(out, messages_[1], "    ");
    return out;
  }
  for (size_t i = 1; i < messages_.size(); ++i) {
    // "{:>5}" right-aligns the index in five columns, so "    0: " is 7 wide and continuation
    // lines get 7 spaces to line up with the text.
    out += fmt::format("\n{:>5}: ", i - 1);
    append_indented(out, messages_[i], "       ");
  }
  return out;
}

}  // namespace support
