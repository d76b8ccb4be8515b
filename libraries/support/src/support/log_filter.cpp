/*
 * Parses the filter text into directives sorted longest target first, plus an optional compiled
 * message pattern, and answers level and message queries against them. `parse` takes everything
 * after the first slash as the pattern. It then walks the comma-separated pieces, keeping bare
 * levels (empty target), bare targets (Trace) and "target=level" pairs, and silently drops
 * anything else. The sorted order of `directives_` lets `level_for` stop at the first prefix
 * match. `max_level_` holds the most verbose level any directive allows, and nothing changes after
 * `parse` returns.
 */
#include "support/log_filter.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace support::logging {

namespace {

// Only 'A'..'Z' are lowered, so any other byte must match exactly; texts of unequal length fail
// before any byte is compared.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

// An empty or all-whitespace text gives npos and so an empty view; otherwise end + 1 - begin is
// the length, e.g. "  ab " gives begin 2, end 3 and "ab".
std::string_view trim_ascii_whitespace(std::string_view text) {
  constexpr std::string_view kWhitespace = " \t\n\r\f\v";
  size_t begin = text.find_first_not_of(kWhitespace);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kWhitespace);
  return text.substr(begin, end + 1 - begin);
}

}  // namespace

// Matches a whole name in any letter case; "warning", "3" and the empty text give nullopt, and the
// caller then skips the directive.
std::optional<LevelFilter> parse_level_filter(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, LevelFilter>, 6> kNames{{
      {"off", LevelFilter::Off},
      {"error", LevelFilter::Error},
      {"warn", LevelFilter::Warn},
      {"info", LevelFilter::Info},
      {"debug", LevelFilter::Debug},
      {"trace", LevelFilter::Trace},
  }};
  for (const auto& [name, level] : kNames) {
    if (equals_ignoring_ascii_case(text, name)) return level;
  }
  return std::nullopt;
}

Filter Filter::parse(std::string_view text) {
  Filter filter;
  std::string_view directives = text;
  // Only the first slash splits, so later slashes and commas belong to the pattern, e.g.
  // "info/a/b" gives directives "info" and pattern "a/b".
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    directives = text.substr(0, slash);
    RE2::Options options;
    options.set_log_errors(false);  // a bad pattern is ignored, not reported on standard error
    // The pattern is kept only when it compiles; a failed one leaves `regex_` null, which means no
    // message test at all, while an empty pattern compiles and matches every message.
    auto regex = std::make_shared<const RE2>(text.substr(slash + 1), options);
    if (regex->ok()) filter.regex_ = std::move(regex);
  }

  // When no comma is left, substr(0, npos) takes the rest and `directives` becomes empty, which
  // ends the loop; " warn , a = debug ,, " yields "warn", "a = debug" and two empty pieces that
  // are skipped.
  while (!directives.empty()) {
    size_t comma = directives.find(',');
    std::string_view piece = trim_ascii_whitespace(directives.substr(0, comma));
    directives =
        comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (piece.empty()) continue;

    size_t equals = piece.find('=');
    // A piece without '=' is a level if it names one, so "debug" becomes an empty-target
    // directive; otherwise the whole piece is a target allowing every level, so "chatty" becomes
    // {"chatty", Trace}.
    if (equals == std::string_view::npos) {
      if (auto level = parse_level_filter(piece)) {
        filter.directives_.push_back({std::string(), *level});
      } else {
        filter.directives_.push_back({std::string(piece), LevelFilter::Trace});
      }
      continue;
    }
    std::string_view target = trim_ascii_whitespace(piece.substr(0, equals));
    std::string_view level_text = trim_ascii_whitespace(piece.substr(equals + 1));
    // Drops "=debug" (no target) and "b=c=d" (a second '='); "a=loud" and "debug=" fall out at the
    // next check because their level text names no level.
    if (target.empty() || level_text.find('=') != std::string_view::npos) continue;
    auto level = parse_level_filter(level_text);
    if (!level) continue;
    filter.directives_.push_back({std::string(target), *level});
  }

  // With no usable directive this one lets only Error through, for every target.
  if (filter.directives_.empty()) filter.directives_.push_back({std::string(), LevelFilter::Error});

  // Reversed first so that, after the stable sort, a later directive precedes an earlier one with
  // the same target length and wins the search.
  std::reverse(filter.directives_.begin(), filter.directives_.end());
  // Descending length puts an empty-target directive last, so it decides only targets that no
  // named directive prefixes; "warn,a=debug" becomes {"a", Debug} then {"", Warn}.
  std::stable_sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // Starting from Off, the loop keeps the most verbose level of any directive; "a=debug,b=off"
  // gives Debug.
  for (const auto& directive : filter.directives_) {
    filter.max_level_ = std::max(filter.max_level_, directive.level);
  }
  return filter;
}

// The prefix test is on plain text, so a directive "a" also decides "ab". Off comes back only when
// no directive matches, which needs there to be no empty-target directive, e.g. filter "a=trace"
// with target "b".
LevelFilter Filter::level_for(std::string_view target) const {
  for (const auto& directive : directives_) {
    if (target.starts_with(directive.target)) return directive.level;
  }
  return LevelFilter::Off;
}

// PartialMatch finds the pattern anywhere in the message, while an anchor such as "^" still binds
// to the message start.
bool Filter::message_matches(std::string_view message) const {
  return regex_ == nullptr || RE2::PartialMatch(message, *regex_);
}

}  // namespace support::logging
