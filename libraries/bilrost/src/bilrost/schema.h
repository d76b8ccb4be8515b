// How a message type declares its wire form to the encoding engine.
//
// Each message, one-of (message-enum) and enumeration states its fields once; encoded length,
// encoding, decoding with error paths, debug text and equality all follow from that declaration
// (see bilrost/codec.h). A struct declares itself with a static member function:
//
//   struct ApiVersion {
//     uint32_t version = 0;
//     static constexpr auto bilrost_schema() {
//       return bilrost::message("ApiVersion", bilrost::field<1>("version", &ApiVersion::version));
//     }
//   };
//
// Fields are listed one a line in ascending tag order, which is also the order of the debug text,
// so a declaration reads like the message's wire table. The
// encoding follows from the member's C++ type:
//   uint16_t/uint32_t/uint64_t      varint          int32_t/int64_t   zigzag varint
//   bool                            varint 0/1      declared enum     varint of its number
//   float                           fixed32         std::string       UTF-8 text
//   std::vector<uint8_t>            byte string     std::array<uint8_t, N>  exactly N bytes
//   declared message or one-of      nested message  bilrost::Unit     empty nested message
//   bilrost::Duration               duration        map types         one map field, bare entries
//   std::optional<T>                T, written whenever present
//   bilrost::Box<T>                 T, held out of line (bilrost/box.h): for large, rare payloads
//   std::vector<T>, set types       unpacked repeated T
// and can be overridden where the wire differs: `bilrost::fixed32` for a 4-byte array sent as one
// fixed32 value (IPv4 octets).
//
// A one-of is a struct holding a `std::variant` whose first alternative is `std::monostate` (the
// empty variant, written as nothing); the declaration lists one entry per alternative, in the
// variant's order:
//
//   struct IpAddr {
//     std::variant<std::monostate, Ipv4Addr, Ipv6Addr> value;
//     static constexpr auto bilrost_schema() {
//       return bilrost::oneof("IpAddr", &IpAddr::value,
//                             bilrost::empty_variant("Unknown"),
//                             bilrost::variant<1>("V4"),
//                             bilrost::variant<2>("V6"));
//     }
//   };
//
// An enumeration declares its values with a free function found by argument-dependent lookup:
//
//   enum class AppStatus : uint32_t { Unknown = 0, Installing = 1 };
//   constexpr auto bilrost_schema(bilrost::type_tag<AppStatus>) {
//     using enum AppStatus;
//     return bilrost::enumeration<AppStatus>({{Unknown, "Unknown"},
//                                             {Installing, "Installing"}});
//   }
//
// Names are the bare type, field and variant names; they appear only in debug text and error
// paths.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <variant>

namespace bilrost {

// Lets a free `bilrost_schema(type_tag<T>)` be found by argument-dependent lookup in T's namespace.
template <class T>
struct type_tag {};

// Encodings a field can ask for instead of its type's usual one.
struct General {};
struct Fixed32 {};
inline constexpr General general{};
inline constexpr Fixed32 fixed32{};

// A value that carries nothing: written as an empty nested message, printed as "()". Used by
// variants that are not the first and carry no payload.
struct Unit {
  friend bool operator==(Unit, Unit) = default;
};

// A span of time as the wire carries it: whole seconds and the nanoseconds below one second.
struct Duration {
  uint64_t seconds = 0;
  uint32_t nanos = 0;

  friend bool operator==(const Duration&, const Duration&) = default;
};

template <uint32_t Tag, class Owner, class Member, class Encoding>
struct FieldDecl {
  static constexpr uint32_t tag = Tag;
  using owner_type = Owner;
  using member_type = Member;
  using encoding = Encoding;
  std::string_view name;
  Member Owner::*member;
};

// A member that is not on the wire but shows in the debug text.
template <class Owner, class Member>
struct DebugOnlyDecl {
  using owner_type = Owner;
  using member_type = Member;
  std::string_view name;
  Member Owner::*member;
};

template <class... Decls>
struct MessageDecl {
  std::string_view name;
  std::tuple<Decls...> fields;
};

struct EmptyVariantDecl {
  std::string_view name;
};

template <uint32_t Tag, class Encoding>
struct VariantDecl {
  static constexpr uint32_t tag = Tag;
  using encoding = Encoding;
  std::string_view name;
};

template <class Owner, class Variant, class... Variants>
struct OneofDecl {
  using owner_type = Owner;
  using variant_type = Variant;
  using variants_type = std::tuple<Variants...>;
  std::string_view name;
  Variant Owner::*member;
  EmptyVariantDecl empty;
  std::tuple<Variants...> variants;  // one per alternative after std::monostate
};

template <class E>
struct EnumValue {
  E value;
  std::string_view name;
};

template <class E, size_t N>
struct EnumDecl {
  std::array<EnumValue<E>, N> values;
};

namespace internal {

template <class... Decls>
constexpr bool tags_ascending() {
  bool ok = true;
  bool any = false;
  uint32_t previous = 0;
  auto check = [&]<class D>(std::type_identity<D>) {
    if constexpr (requires { D::tag; }) {
      if (any && D::tag <= previous) ok = false;
      previous = D::tag;
      any = true;
    }
  };
  (check(std::type_identity<Decls>{}), ...);
  (void)check;
  return ok;
}

template <class... Variants>
constexpr bool tags_distinct() {
  constexpr uint32_t tags[] = {Variants::tag..., 0};
  for (size_t i = 0; i < sizeof...(Variants); ++i) {
    for (size_t j = i + 1; j < sizeof...(Variants); ++j) {
      if (tags[i] == tags[j]) return false;
    }
  }
  return true;
}

}  // namespace internal

template <uint32_t Tag, class Owner, class Member, class Encoding = General>
constexpr FieldDecl<Tag, Owner, Member, Encoding> field(std::string_view name,
                                                        Member Owner::*member, Encoding = {}) {
  return {name, member};
}

template <class Owner, class Member>
constexpr DebugOnlyDecl<Owner, Member> debug_only(std::string_view name, Member Owner::*member) {
  return {name, member};
}

template <class... Decls>
constexpr MessageDecl<Decls...> message(std::string_view name, Decls... fields) {
  static_assert(internal::tags_ascending<Decls...>(),
                "message fields must be declared in strictly ascending tag order");
  return {name, {fields...}};
}

constexpr EmptyVariantDecl empty_variant(std::string_view name) { return {name}; }

template <uint32_t Tag, class Encoding = General>
constexpr VariantDecl<Tag, Encoding> variant(std::string_view name, Encoding = {}) {
  return {name};
}

template <class Owner, class Variant, class... Variants>
constexpr OneofDecl<Owner, Variant, Variants...> oneof(std::string_view name,
                                                        Variant Owner::*member,
                                                        EmptyVariantDecl empty,
                                                        Variants... variants) {
  static_assert(std::variant_size_v<Variant> == sizeof...(Variants) + 1,
                "a one-of declares one variant per alternative of its std::variant");
  static_assert(std::is_same_v<std::variant_alternative_t<0, Variant>, std::monostate>,
                "the first alternative of a one-of is std::monostate, its empty variant");
  static_assert(internal::tags_distinct<Variants...>(), "one-of variants need distinct tags");
  return {name, member, empty, {variants...}};
}

template <class E, size_t N>
constexpr EnumDecl<E, N> enumeration(const EnumValue<E> (&values)[N]) {
  EnumDecl<E, N> decl{};
  for (size_t i = 0; i < N; ++i) decl.values[i] = values[i];
  return decl;
}

}  // namespace bilrost
