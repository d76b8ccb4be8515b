// The file-sync reply: the device's sets of paths and the end of a sync. Only ever decoded; its
// debug text can reach the log.
#pragma once

#include <unordered_set>
#include <variant>

#include "bilrost/schema.h"
#include "pim_types/path.h"

namespace pim_file_sync::comms::response {

// Paths compare component by component, so a//b and a/b are one element. The hash is keyed per
// process, so a peer cannot choose elements that collide. Iteration order is not fixed.
using PathSet = std::unordered_set<pim_types::path::PathBuf>;

struct FileSyncResponseIncludedFiles {
  PathSet files;

  static constexpr auto bilrost_schema() {
    return bilrost::message("FileSyncResponseIncludedFiles",
                            bilrost::field<1>("files", &FileSyncResponseIncludedFiles::files));
  }
  friend bool operator==(const FileSyncResponseIncludedFiles&,
                         const FileSyncResponseIncludedFiles&) = default;
};

// Holds paths, exactly like the included files.
struct FileSyncResponseIncludedHashes {
  PathSet hashes;

  static constexpr auto bilrost_schema() {
    return bilrost::message("FileSyncResponseIncludedHashes",
                            bilrost::field<1>("hashes", &FileSyncResponseIncludedHashes::hashes));
  }
  friend bool operator==(const FileSyncResponseIncludedHashes&,
                         const FileSyncResponseIncludedHashes&) = default;
};

// The two end states carry nothing; whatever fields arrive inside them are skipped.
struct FileSyncResponseComplete {
  static constexpr auto bilrost_schema() { return bilrost::message("FileSyncResponseComplete"); }
  friend bool operator==(const FileSyncResponseComplete&,
                         const FileSyncResponseComplete&) = default;
};

struct FileSyncResponseAborted {
  static constexpr auto bilrost_schema() { return bilrost::message("FileSyncResponseAborted"); }
  friend bool operator==(const FileSyncResponseAborted&, const FileSyncResponseAborted&) = default;
};

struct Response {
  std::variant<std::monostate, FileSyncResponseIncludedFiles, FileSyncResponseIncludedHashes,
               FileSyncResponseComplete, FileSyncResponseAborted>
      value;

  static constexpr auto bilrost_schema() {
    return bilrost::oneof("Response", &Response::value,
                          bilrost::empty_variant("Unknown"),
                          bilrost::variant<1>("IncludedFiles"),
                          bilrost::variant<2>("IncludedHashes"),
                          bilrost::variant<3>("Complete"),
                          bilrost::variant<4>("Aborted"));
  }
  friend bool operator==(const Response&, const Response&) = default;
};

}  // namespace pim_file_sync::comms::response
