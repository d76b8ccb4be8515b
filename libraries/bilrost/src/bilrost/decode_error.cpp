/*
 * Maps each DecodeErrorKind to a name and a description through one table indexed by the enum's
 * underlying value, and renders a DecodeError in two ways. The display text walks the path
 * innermost first, printing each entry as message.field followed by ": ", and ends with the kind's
 * description. The debug text prints the kind's name and every path entry, with the names quoted
 * by the support helper.
 */
#include "bilrost/decode_error.h"

#include <array>

#include "support/debug_text.h"

namespace bilrost {

namespace {

struct KindTexts {
  std::string_view name;
  std::string_view description;
};

// Rows must stay in the enum's declaration order, because texts() indexes the table by the
// underlying value.
constexpr std::array<KindTexts, 13> kKinds{{
    {"Truncated", "message or region truncated"},
    {"InvalidVarint", "invalid varint"},
    {"TagOverflowed", "tag overflowed"},
    {"WrongWireType", "wrong wire-type for value type"},
    {"OutOfDomainValue", "value out of domain"},
    {"InvalidValue", "invalid value"},
    {"ConflictingFields", "conflicting mutually-exclusive fields"},
    {"UnexpectedlyRepeated", "unexpectedly repeated item"},
    {"NotCanonical", "value not encoded canonically"},
    {"UnknownField", "unknown field"},
    {"RecursionLimitReached", "recursion limit reached"},
    {"Oversize", "region too large to decode"},
    {"Other", "other error"},
}};

// A value past the last enumerator falls back to the last row, "Other". For example, a kind cast
// from 20 reads row 12, so at() never throws.
const KindTexts& texts(DecodeErrorKind kind) {
  auto index = static_cast<size_t>(kind);
  return kKinds.at(index < kKinds.size() ? index : kKinds.size() - 1);
}

}  // namespace

std::string_view description_text(DecodeErrorKind kind) { return texts(kind).description; }
std::string_view kind_name(DecodeErrorKind kind) { return texts(kind).name; }

std::string DecodeError::to_string() const {
  std::string out = "failed to decode Bilrost message: ";
  for (const FieldName& entry : stack) {
    out += entry.message;
    out += '.';
    out += entry.field;
    out += ": ";
  }
  out += description_text(description);
  return out;
}

std::string DecodeError::debug_text() const {
  std::string out = "DecodeError { description: ";
  out += kind_name(description);
  out += ", stack: [";
  // The flag puts ", " only between entries, so an empty stack prints "stack: []".
  bool first = true;
  for (const FieldName& entry : stack) {
    if (!first) out += ", ";
    first = false;
    out += "FieldName { message: ";
    support::append_debug_str(out, entry.message);
    out += ", field: ";
    support::append_debug_str(out, entry.field);
    out += " }";
  }
  out += "] }";
  return out;
}

}  // namespace bilrost
