// The error every message decoder returns: what went wrong (`DecodeErrorKind`) and where, as the
// path of (message, field) names from the innermost failing field outwards.
//
// Decoders build the error only on the way out of a failure: the failing read sets the kind and
// every enclosing field appends its entry, so a successful decode never touches it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bilrost {

enum class DecodeErrorKind : uint8_t {
  Truncated,
  InvalidVarint,
  TagOverflowed,
  WrongWireType,
  OutOfDomainValue,
  InvalidValue,
  ConflictingFields,
  UnexpectedlyRepeated,
  NotCanonical,
  UnknownField,
  RecursionLimitReached,
  Oversize,
  Other,
};

// "message or region truncated", "invalid varint", ...
std::string_view description_text(DecodeErrorKind kind);
// The kind's own name: "Truncated", "InvalidVarint", ...
std::string_view kind_name(DecodeErrorKind kind);

// One entry of an error path. The names point into the message declarations, which are static.
struct FieldName {
  std::string_view message;
  std::string_view field;

  friend bool operator==(const FieldName&, const FieldName&) = default;
};

struct DecodeError {
  DecodeErrorKind description = DecodeErrorKind::Other;
  std::vector<FieldName> stack;  // innermost first

  // "failed to decode Bilrost message: Response.ProvisionNetwork: Response.Usb: wrong wire-type
  // for value type"
  std::string to_string() const;
  // DecodeError { description: WrongWireType, stack: [FieldName { message: "Response", field:
  // "Usb" }] }
  std::string debug_text() const;
  // The display text; the error has no source. Lets a `support::Error` carry it as typed source.
  std::vector<std::string> error_chain() const { return {to_string()}; }

  // For decoders: records the kind of a failure and returns false, so a failing read is
  // `return err.fail(kind);`.
  [[gnu::cold]] bool fail(DecodeErrorKind kind) {
    description = kind;
    return false;
  }
  // For decoders: appends the entry of the field whose value failed; returns false.
  [[gnu::cold]] bool push(std::string_view message, std::string_view field) {
    stack.push_back({message, field});
    return false;
  }

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

}  // namespace bilrost
