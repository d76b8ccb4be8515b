/*
 * Checks the text tables of DecodeError. It covers every kind's name and description, and both
 * renderings with an empty path. It then checks the order and format of a two-entry path, and that
 * the error chain is just the display text.
 */
#include "bilrost/decode_error.h"

#include <gtest/gtest.h>

#include <string>

namespace bilrost {
namespace {

TEST(DecodeErrorTest, EveryKindHasItsNameAndDescription) {
  struct Case {
    DecodeErrorKind kind;
    std::string name;
    std::string description;
  };
  // Rows follow the enum's declaration order, so the index check below ties each row to its
  // underlying value. A new kind needs its row at the matching place.
  const Case cases[] = {
      {DecodeErrorKind::Truncated, "Truncated", "message or region truncated"},
      {DecodeErrorKind::InvalidVarint, "InvalidVarint", "invalid varint"},
      {DecodeErrorKind::TagOverflowed, "TagOverflowed", "tag overflowed"},
      {DecodeErrorKind::WrongWireType, "WrongWireType", "wrong wire-type for value type"},
      {DecodeErrorKind::OutOfDomainValue, "OutOfDomainValue", "value out of domain"},
      {DecodeErrorKind::InvalidValue, "InvalidValue", "invalid value"},
      {DecodeErrorKind::ConflictingFields, "ConflictingFields",
       "conflicting mutually-exclusive fields"},
      {DecodeErrorKind::UnexpectedlyRepeated, "UnexpectedlyRepeated", "unexpectedly repeated item"},
      {DecodeErrorKind::NotCanonical, "NotCanonical", "value not encoded canonically"},
      {DecodeErrorKind::UnknownField, "UnknownField", "unknown field"},
      {DecodeErrorKind::RecursionLimitReached, "RecursionLimitReached", "recursion limit reached"},
      {DecodeErrorKind::Oversize, "Oversize", "region too large to decode"},
      {DecodeErrorKind::Other, "Other", "other error"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // This is the same ordering that texts() in decode_error.cpp relies on when it indexes its
    // table.
    EXPECT_EQ(static_cast<size_t>(c.kind), i);
    EXPECT_EQ(kind_name(c.kind), c.name);
    EXPECT_EQ(description_text(c.kind), c.description);
    // With an empty stack, the display text is the prefix followed directly by the description.
    DecodeError err{c.kind, {}};
    EXPECT_EQ(err.to_string(), "failed to decode Bilrost message: " + c.description);
    EXPECT_EQ(err.debug_text(), "DecodeError { description: " + c.name + ", stack: [] }");
  }
}

TEST(DecodeErrorTest, PathPrintsInnermostFirst) {
  // The first stack entry is the innermost, and both renderings print entries in stack order, so
  // ProvisionNetwork comes before Usb.
  DecodeError err{DecodeErrorKind::WrongWireType,
                  {{"Response", "ProvisionNetwork"}, {"Response", "Usb"}}};
  EXPECT_EQ(err.to_string(),
            "failed to decode Bilrost message: Response.ProvisionNetwork: Response.Usb: wrong "
            "wire-type for value type");
  EXPECT_EQ(err.debug_text(),
            "DecodeError { description: WrongWireType, stack: [FieldName { message: \"Response\", "
            "field: \"ProvisionNetwork\" }, FieldName { message: \"Response\", field: \"Usb\" }] }");
  // The error has no source, so its chain holds exactly one string.
  EXPECT_EQ(err.error_chain(), std::vector<std::string>{err.to_string()});
}

}  // namespace
}  // namespace bilrost
