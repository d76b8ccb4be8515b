// The `RUST_LOG` filter: which records the logger writes.
//
// The text is a comma-separated list of directives, optionally followed by "/" and a regular
// expression (everything after the first "/"). A directive is a level ("info", "off"), a target
// ("dazovo_usbd::worker", meaning every level for it) or "target=level". A record passes when its
// level is within the level of the directive whose target is the longest prefix of the record's
// target (a directive without a target matches every target; among equal targets the later
// directive wins) and, when a regular expression is given, the formatted message contains a match.
// Text that cannot be parsed is ignored: a bad directive is skipped, a regular expression that does
// not compile means no message filter. With no usable directive at all, only ERROR records pass.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/log_level.h"

namespace re2 {
class RE2;
}

namespace support::logging {

// Immutable once parsed, so one instance is safely shared by every logging thread.
class Filter {
 public:
  static Filter parse(std::string_view text);

  // The level and target test, made before a message is formatted.
  bool enabled(Level level, std::string_view target) const {
    if (!passes(level, max_level_)) return false;
    return passes(level, level_for(target));
  }
  // The message test, made on the formatted message of a record that passed `enabled`.
  bool message_matches(std::string_view message) const;

  // The most verbose level any directive allows: records above it are rejected without a search.
  LevelFilter max_level() const { return max_level_; }
  bool has_message_filter() const { return regex_ != nullptr; }

 private:
  struct Directive {
    std::string target;  // empty: every target
    LevelFilter level;
  };

  LevelFilter level_for(std::string_view target) const;

  std::vector<Directive> directives_;  // longest target first; the first prefix match decides
  LevelFilter max_level_ = LevelFilter::Off;
  std::shared_ptr<const re2::RE2> regex_;
};

}  // namespace support::logging
