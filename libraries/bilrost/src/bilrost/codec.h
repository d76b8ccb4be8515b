// The encoding engine: everything a declared type (bilrost/schema.h) gets from its declaration.
//
//   encoded_len(msg)            exact byte count of the encoding
//   encode_to(msg, out)         writes exactly encoded_len(msg) bytes at `out`
//   encode(msg)                 one buffer of exactly that size
//   decode<T>(bytes)            the message, or a DecodeError with its (message, field) path
//   decode_into(msg, bytes, e)  the same into an existing default value; false on failure
//   debug_text(msg)             the debug text form of decoded messages
//   equal(a, b)                 wire-level equality (floats bit for bit, debug-only members ignored)
//
// All of it is templates over the declarations, so each message gets its own straight-line code:
// no virtual call, no type-erased table. Decoding checks every read against its region, never
// recurses deeper than the nesting allowance, allocates only for values the input actually holds,
// and builds the error only on the way out of a failure.
//
// The engine encodes and decodes any declared type; which of the two a type offers to the rest of
// the system is up to the library that declares it (requests are only encoded, responses only
// decoded and printed).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "bilrost/box.h"
#include "bilrost/decode_error.h"
#include "bilrost/schema.h"
#include "bilrost/wire.h"
#include "support/debug_text.h"
#include "support/fault.h"
#include "support/result.h"

namespace bilrost {

// Nested messages allowed below a top-level message; the 101st level fails.
inline constexpr uint32_t kRecursionLimit = 100;

// Debug text of a 32-bit float: the shortest decimal form that reads back as the same value,
// in plain decimal (no exponent form, so 1e20 prints as 100000000000000000000.0), whole numbers
// with ".0"; NaN, inf and -inf as such.
void append_f32_debug(std::string& out, float value);

namespace internal {

// ---------------------------------------------------------------------------------------------
// Declarations

template <class T>
concept HasMemberSchema = requires { T::bilrost_schema(); };
template <class T>
concept HasAdlSchema = requires { bilrost_schema(type_tag<T>{}); };

template <class T>
constexpr auto make_schema() {
  if constexpr (HasMemberSchema<T>) {
    return T::bilrost_schema();
  } else {
    return bilrost_schema(type_tag<T>{});
  }
}

template <class T>
inline constexpr auto schema = make_schema<T>();

template <class D>
struct is_message_decl : std::false_type {};
template <class... Ds>
struct is_message_decl<MessageDecl<Ds...>> : std::true_type {};
template <class D>
struct is_oneof_decl : std::false_type {};
template <class O, class V, class... Vs>
struct is_oneof_decl<OneofDecl<O, V, Vs...>> : std::true_type {};
template <class D>
struct is_enum_decl : std::false_type {};
template <class E, size_t N>
struct is_enum_decl<EnumDecl<E, N>> : std::true_type {};

template <class T>
concept Declared = HasMemberSchema<T> || HasAdlSchema<T>;
template <class T>
concept MessageType =
    std::is_class_v<T> && Declared<T> && is_message_decl<std::remove_cvref_t<decltype(schema<T>)>>::value;
template <class T>
concept OneofType =
    std::is_class_v<T> && Declared<T> && is_oneof_decl<std::remove_cvref_t<decltype(schema<T>)>>::value;
template <class T>
concept EnumType =
    std::is_enum_v<T> && Declared<T> && is_enum_decl<std::remove_cvref_t<decltype(schema<T>)>>::value;
template <class T>
concept NestedType = MessageType<T> || OneofType<T>;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_box : std::false_type {};
template <class T>
struct is_box<Box<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
struct is_byte_array : std::false_type {};
template <size_t N>
struct is_byte_array<std::array<uint8_t, N>> : std::true_type {};

template <class T>
concept MapLike = requires { typename T::key_type; typename T::mapped_type; } &&
                  requires(T& map, typename T::key_type key, typename T::mapped_type value) {
                    map.try_emplace(std::move(key), std::move(value));
                  };
template <class T>
concept SetLike = !MapLike<T> && requires { typename T::key_type; typename T::value_type; } &&
                  std::same_as<typename T::key_type, typename T::value_type> &&
                  requires(T& set, typename T::value_type value) { set.insert(std::move(value)); };

template <class T>
concept UnsignedInt =
    std::same_as<T, uint16_t> || std::same_as<T, uint32_t> || std::same_as<T, uint64_t>;
template <class T>
concept SignedInt = std::same_as<T, int32_t> || std::same_as<T, int64_t>;

template <class D>
concept WireFieldDecl = requires { D::tag; typename D::encoding; typename D::owner_type; };

template <class>
inline constexpr bool kAlwaysFalse = false;

// ---------------------------------------------------------------------------------------------
// Values: the bytes of one value after its key (for length-delimited values, the length prefix
// and the content). The same form is the bare form of map keys and values.
//
// Each specialisation provides wire_type, is_default, encoded_len, encode and decode. `decode`
// receives the nesting allowance of the message that holds the value; a nested message needs it
// above 0 and decodes its own fields with one less.

template <class T>
struct Body;

template <class T, class Encoding>
struct Value {
  static_assert(kAlwaysFalse<T>, "this type has no wire encoding; declare it or pick another type");
};

template <UnsignedInt T>
struct Value<T, General> {
  static constexpr WireType wire_type = WireType::Varint;
  static bool is_default(T v) { return v == 0; }
  static size_t encoded_len(T v) { return varint_len(v); }
  static uint8_t* encode(T v, uint8_t* out) { return write_varint(out, v); }
  static bool decode(T& v, Reader& in, uint32_t, DecodeError& err) {
    uint64_t raw;
    if (!in.read_varint(raw, err)) return false;
    if constexpr (sizeof(T) < sizeof(uint64_t)) {
      if (raw > std::numeric_limits<T>::max()) return err.fail(DecodeErrorKind::OutOfDomainValue);
    }
    v = static_cast<T>(raw);
    return true;
  }
};

template <SignedInt T>
struct Value<T, General> {
  using U = std::make_unsigned_t<T>;
  static constexpr WireType wire_type = WireType::Varint;
  static U zigzag(T n) {
    return static_cast<U>(static_cast<U>(n) << 1) ^
           static_cast<U>(n >> (std::numeric_limits<T>::digits));
  }
  static bool is_default(T v) { return v == 0; }
  static size_t encoded_len(T v) { return varint_len(zigzag(v)); }
  static uint8_t* encode(T v, uint8_t* out) { return write_varint(out, zigzag(v)); }
  static bool decode(T& v, Reader& in, uint32_t, DecodeError& err) {
    uint64_t raw;
    if (!in.read_varint(raw, err)) return false;
    if (raw > std::numeric_limits<U>::max()) return err.fail(DecodeErrorKind::OutOfDomainValue);
    const auto u = static_cast<U>(raw);
    v = static_cast<T>(static_cast<U>(u >> 1) ^ static_cast<U>(U{0} - static_cast<U>(u & 1U)));
    return true;
  }
};

template <>
struct Value<bool, General> {
  static constexpr WireType wire_type = WireType::Varint;
  static bool is_default(bool v) { return !v; }
  static size_t encoded_len(bool) { return 1; }
  static uint8_t* encode(bool v, uint8_t* out) {
    *out = v ? 1 : 0;
    return out + 1;
  }
  static bool decode(bool& v, Reader& in, uint32_t, DecodeError& err) {
    uint64_t raw;
    if (!in.read_varint(raw, err)) return false;
    if (raw > 1) return err.fail(DecodeErrorKind::OutOfDomainValue);
    v = raw == 1;
    return true;
  }
};

template <EnumType T>
struct Value<T, General> {
  static constexpr WireType wire_type = WireType::Varint;
  static uint64_t number(T v) { return static_cast<uint64_t>(static_cast<std::underlying_type_t<T>>(v)); }
  static bool is_default(T v) { return number(v) == 0; }
  static size_t encoded_len(T v) { return varint_len(number(v)); }
  static uint8_t* encode(T v, uint8_t* out) { return write_varint(out, number(v)); }
  static bool decode(T& v, Reader& in, uint32_t, DecodeError& err) {
    uint64_t raw;
    if (!in.read_varint(raw, err)) return false;
    for (const auto& entry : schema<T>.values) {
      if (number(entry.value) == raw) {
        v = entry.value;
        return true;
      }
    }
    return err.fail(DecodeErrorKind::OutOfDomainValue);
  }
};

template <>
struct Value<float, General> {
  static constexpr WireType wire_type = WireType::Fixed32;
  static uint32_t bits(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
  }
  // Only +0.0 is left out, so every other value (-0.0 included) survives a round trip.
  static bool is_default(float v) { return bits(v) == 0; }
  static size_t encoded_len(float) { return 4; }
  static uint8_t* encode(float v, uint8_t* out) {
    const uint32_t b = bits(v);
    for (int i = 0; i < 4; ++i) *out++ = static_cast<uint8_t>(b >> (8 * i));
    return out;
  }
  static bool decode(float& v, Reader& in, uint32_t, DecodeError& err) {
    uint8_t raw[4];
    if (!in.read_fixed(raw, 4, err)) return false;
    const uint32_t b = uint32_t{raw[0]} | (uint32_t{raw[1]} << 8) | (uint32_t{raw[2]} << 16) |
                       (uint32_t{raw[3]} << 24);
    std::memcpy(&v, &b, sizeof v);
    return true;
  }
};

// Floats are fixed32 already; a declaration may still say so.
template <>
struct Value<float, Fixed32> : Value<float, General> {};

// Four bytes sent as one fixed32 value, first byte first (IPv4 octets in address order).
template <>
struct Value<std::array<uint8_t, 4>, Fixed32> {
  static constexpr WireType wire_type = WireType::Fixed32;
  static bool is_default(const std::array<uint8_t, 4>& v) {
    return (v[0] | v[1] | v[2] | v[3]) == 0;
  }
  static size_t encoded_len(const std::array<uint8_t, 4>&) { return 4; }
  static uint8_t* encode(const std::array<uint8_t, 4>& v, uint8_t* out) {
    return write_bytes(out, v.data(), 4);
  }
  static bool decode(std::array<uint8_t, 4>& v, Reader& in, uint32_t, DecodeError& err) {
    return in.read_fixed(v.data(), 4, err);
  }
};

template <>
struct Value<std::string, General> {
  static constexpr WireType wire_type = WireType::LengthDelimited;
  static bool is_default(const std::string& v) { return v.empty(); }
  static size_t encoded_len(const std::string& v) { return varint_len(v.size()) + v.size(); }
  static uint8_t* encode(const std::string& v, uint8_t* out) {
    out = write_varint(out, v.size());
    return write_bytes(out, v.data(), v.size());
  }
  static bool decode(std::string& v, Reader& in, uint32_t, DecodeError& err) {
    Reader region;
    if (!in.read_region(region, err)) return false;
    const std::span<const uint8_t> bytes = region.take_rest();
    if (!is_valid_utf8(bytes)) return err.fail(DecodeErrorKind::InvalidValue);
    // Built at its exact size and moved in: construction is a plain copy, where assign() or
    // append() would first check for aliasing and grow the string by the usual factor.
    v = std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  }
};

template <class A>
struct Value<std::vector<uint8_t, A>, General> {
  using Bytes = std::vector<uint8_t, A>;
  static constexpr WireType wire_type = WireType::LengthDelimited;
  static bool is_default(const Bytes& v) { return v.empty(); }
  static size_t encoded_len(const Bytes& v) { return varint_len(v.size()) + v.size(); }
  static uint8_t* encode(const Bytes& v, uint8_t* out) {
    out = write_varint(out, v.size());
    return write_bytes(out, v.data(), v.size());
  }
  static bool decode(Bytes& v, Reader& in, uint32_t, DecodeError& err) {
    Reader region;
    if (!in.read_region(region, err)) return false;
    const std::span<const uint8_t> bytes = region.take_rest();
    v.assign(bytes.begin(), bytes.end());
    return true;
  }
};

template <size_t N>
struct Value<std::array<uint8_t, N>, General> {
  using Array = std::array<uint8_t, N>;
  static constexpr WireType wire_type = WireType::LengthDelimited;
  static bool is_default(const Array& v) {
    for (uint8_t b : v) {
      if (b != 0) return false;
    }
    return true;
  }
  static size_t encoded_len(const Array&) { return varint_len(N) + N; }
  static uint8_t* encode(const Array& v, uint8_t* out) {
    out = write_varint(out, N);
    return write_bytes(out, v.data(), N);
  }
  static bool decode(Array& v, Reader& in, uint32_t, DecodeError& err) {
    Reader region;
    if (!in.read_region(region, err)) return false;
    if (region.remaining() != N) return err.fail(DecodeErrorKind::InvalidValue);
    return region.read_fixed(v.data(), N, err);
  }
};

template <NestedType T>
struct Value<T, General> {
  static constexpr WireType wire_type = WireType::LengthDelimited;
  static bool is_default(const T& v) { return Body<T>::is_empty(v); }
  static size_t encoded_len(const T& v) {
    const size_t n = Body<T>::encoded_len(v);
    return varint_len(n) + n;
  }
  // Writes the content first, one byte in, and then the length in front of it (see
  // write_length_prefix_before). Taking the length from Body<T>::encoded_len instead would
  // recompute every nested length once per enclosing level. The content is shorter than the
  // whole field, so it fits at out + 1.
  static uint8_t* encode(const T& v, uint8_t* out) {
    const auto n = static_cast<size_t>(Body<T>::encode(v, out + 1) - (out + 1));
    if (n < 0x80) {
      *out = static_cast<uint8_t>(n);
      return out + 1 + n;
    }
    return write_length_prefix_before(out, n);
  }
  static bool decode(T& v, Reader& in, uint32_t allowance, DecodeError& err) {
    if (allowance == 0) return err.fail(DecodeErrorKind::RecursionLimitReached);
    Reader region;
    if (!in.read_region(region, err)) return false;
    return Body<T>::decode(v, region, allowance - 1, err);
  }
};

// Out of line, same wire form: every operation works on the boxed value.
template <class T, class Encoding>
struct Value<Box<T>, Encoding> {
  using Inner = Value<T, Encoding>;
  static constexpr WireType wire_type = Inner::wire_type;
  static bool is_default(const Box<T>& v) { return Inner::is_default(*v); }
  static size_t encoded_len(const Box<T>& v) { return Inner::encoded_len(*v); }
  static uint8_t* encode(const Box<T>& v, uint8_t* out) { return Inner::encode(*v, out); }
  static bool decode(Box<T>& v, Reader& in, uint32_t allowance, DecodeError& err) {
    return Inner::decode(*v, in, allowance, err);
  }
};

// Skips every field of its (nested, hence depth-counted) message.
template <>
struct Value<Unit, General> {
  static constexpr WireType wire_type = WireType::LengthDelimited;
  static bool is_default(Unit) { return true; }
  static size_t encoded_len(Unit) { return 1; }
  static uint8_t* encode(Unit, uint8_t* out) {
    *out = 0;
    return out + 1;
  }
  static bool decode(Unit&, Reader& in, uint32_t allowance, DecodeError& err);
};

// Only requests carry durations; the decoder serves tools and tests that read requests back.
template <>
struct Value<Duration, General> {
  static constexpr WireType wire_type = WireType::LengthDelimited;
  static bool is_default(const Duration& v) { return v.seconds == 0 && v.nanos == 0; }
  static size_t content_len(const Duration& v) {
    if (v.nanos != 0) return varint_len(v.seconds) + varint_len(v.nanos);
    return v.seconds != 0 ? varint_len(v.seconds) : 0;
  }
  static size_t encoded_len(const Duration& v) {
    const size_t n = content_len(v);
    return varint_len(n) + n;
  }
  static uint8_t* encode(const Duration& v, uint8_t* out) {
    out = write_varint(out, content_len(v));
    if (v.seconds != 0 || v.nanos != 0) out = write_varint(out, v.seconds);
    if (v.nanos != 0) out = write_varint(out, v.nanos);
    return out;
  }
  // Nothing, the seconds, or the seconds and then the nanoseconds (below one second).
  static bool decode(Duration& v, Reader& in, uint32_t, DecodeError& err) {
    Reader region;
    if (!in.read_region(region, err)) return false;
    v = {};
    if (region.empty()) return true;
    if (!region.read_varint(v.seconds, err)) return false;
    if (region.empty()) return true;
    uint64_t nanos = 0;
    if (!region.read_varint(nanos, err)) return false;
    if (nanos > 999'999'999 || !region.empty()) return err.fail(DecodeErrorKind::InvalidValue);
    v.nanos = static_cast<uint32_t>(nanos);
    return true;
  }
};

template <MapLike M>
struct Value<M, General> {
  using Key = Value<typename M::key_type, General>;
  using Mapped = Value<typename M::mapped_type, General>;
  static constexpr WireType wire_type = WireType::LengthDelimited;
  static bool is_default(const M& v) { return v.empty(); }
  static size_t content_len(const M& v) {
    size_t n = 0;
    for (const auto& [key, mapped] : v) n += Key::encoded_len(key) + Mapped::encoded_len(mapped);
    return n;
  }
  static size_t encoded_len(const M& v) {
    const size_t n = content_len(v);
    return varint_len(n) + n;
  }
  static uint8_t* encode(const M& v, uint8_t* out) {
    out = write_varint(out, content_len(v));
    for (const auto& [key, mapped] : v) {
      out = Key::encode(key, out);
      out = Mapped::encode(mapped, out);
    }
    return out;
  }
  // A map does not count as a nesting level of its own; message keys or values inside it do.
  static bool decode(M& v, Reader& in, uint32_t allowance, DecodeError& err) {
    Reader region;
    if (!in.read_region(region, err)) return false;
    while (!region.empty()) {
      typename M::key_type key{};
      typename M::mapped_type mapped{};
      if (!Key::decode(key, region, allowance, err)) return false;
      if (!Mapped::decode(mapped, region, allowance, err)) return false;
      if (!v.try_emplace(std::move(key), std::move(mapped)).second) {
        return err.fail(DecodeErrorKind::UnexpectedlyRepeated);
      }
    }
    return true;
  }
};

// ---------------------------------------------------------------------------------------------
// Fields: keys, omission and repetition around the values.
//
// encoded_len/encode take the tag of the field last written in the message and leave it at this
// field's tag when they write anything. decode gets the wire type of the key it was met with and
// `again`, true when the key's delta was 0 after another field (the same tag met again).

template <class M, class Encoding>
struct FieldCodec {
  using V = Value<M, Encoding>;
  static bool is_empty(const M& m) { return V::is_default(m); }
  static size_t encoded_len(const M& m, uint32_t tag, uint32_t& previous) {
    if (V::is_default(m)) return 0;
    const size_t n = key_len(tag, previous, V::wire_type) + V::encoded_len(m);
    previous = tag;
    return n;
  }
  static uint8_t* encode(const M& m, uint32_t tag, uint32_t& previous, uint8_t* out) {
    if (V::is_default(m)) return out;
    out = write_key(out, tag, V::wire_type, previous);
    return V::encode(m, out);
  }
  static bool decode(M& m, WireType wire_type, bool again, Reader& in, uint32_t allowance,
                     DecodeError& err) {
    if (again) return err.fail(DecodeErrorKind::UnexpectedlyRepeated);
    if (wire_type != V::wire_type) return err.fail(DecodeErrorKind::WrongWireType);
    return V::decode(m, in, allowance, err);
  }
};

// Present values are written even when they hold their type's default.
template <class T, class Encoding>
struct FieldCodec<std::optional<T>, Encoding> {
  using V = Value<T, Encoding>;
  static bool is_empty(const std::optional<T>& m) { return !m.has_value(); }
  static size_t encoded_len(const std::optional<T>& m, uint32_t tag, uint32_t& previous) {
    if (!m) return 0;
    const size_t n = key_len(tag, previous, V::wire_type) + V::encoded_len(*m);
    previous = tag;
    return n;
  }
  static uint8_t* encode(const std::optional<T>& m, uint32_t tag, uint32_t& previous,
                         uint8_t* out) {
    if (!m) return out;
    out = write_key(out, tag, V::wire_type, previous);
    return V::encode(*m, out);
  }
  static bool decode(std::optional<T>& m, WireType wire_type, bool again, Reader& in,
                     uint32_t allowance, DecodeError& err) {
    if (again) return err.fail(DecodeErrorKind::UnexpectedlyRepeated);
    if (wire_type != V::wire_type) return err.fail(DecodeErrorKind::WrongWireType);
    return V::decode(m.emplace(), in, allowance, err);
  }
};

// Unpacked: one field per element, the first key carrying the delta, the others delta 0.
template <class C, class Encoding>
struct RepeatedCodec {
  using V = Value<typename C::value_type, Encoding>;
  static bool is_empty(const C& m) { return m.empty(); }
  static size_t encoded_len(const C& m, uint32_t tag, uint32_t& previous) {
    if (m.empty()) return 0;
    size_t n = key_len(tag, previous, V::wire_type) + (m.size() - 1);
    for (const auto& element : m) n += V::encoded_len(element);
    previous = tag;
    return n;
  }
  static uint8_t* encode(const C& m, uint32_t tag, uint32_t& previous, uint8_t* out) {
    for (const auto& element : m) {
      out = write_key(out, tag, V::wire_type, previous);
      out = V::encode(element, out);
    }
    return out;
  }
};

template <class T, class A, class Encoding>
  requires(!std::same_as<T, uint8_t>)
struct FieldCodec<std::vector<T, A>, Encoding> : RepeatedCodec<std::vector<T, A>, Encoding> {
  using V = Value<T, Encoding>;
  static bool decode(std::vector<T, A>& m, WireType wire_type, bool, Reader& in,
                     uint32_t allowance, DecodeError& err) {
    if (wire_type != V::wire_type) return err.fail(DecodeErrorKind::WrongWireType);
    // Tags never decrease, so all elements of a repeated field stand together: at the first one
    // the whole run is counted and the list sized once, instead of moving every element at each
    // growth. Each counted element takes at least two input bytes.
    if (m.empty()) m.reserve(in.count_run(wire_type));
    return V::decode(m.emplace_back(), in, allowance, err);
  }
};

template <SetLike S, class Encoding>
struct FieldCodec<S, Encoding> : RepeatedCodec<S, Encoding> {
  using V = Value<typename S::value_type, Encoding>;
  static bool decode(S& m, WireType wire_type, bool, Reader& in, uint32_t allowance,
                     DecodeError& err) {
    if (wire_type != V::wire_type) return err.fail(DecodeErrorKind::WrongWireType);
    typename S::value_type element{};
    if (!V::decode(element, in, allowance, err)) return false;
    if (!m.insert(std::move(element)).second) {
      return err.fail(DecodeErrorKind::UnexpectedlyRepeated);
    }
    return true;
  }
};

template <class D>
using FieldCodecOf = FieldCodec<typename D::member_type, typename D::encoding>;

// The key a message decoder has read last: its tag and wire type, or `end` once the region holds
// no further field.
struct KeyCursor {
  uint32_t tag = 0;
  WireType wire_type = WireType::Varint;
  bool end = false;

  // Reads the next key, adding its delta to the tag, or marks the end of the region. Inlined
  // into every field's decoder: it runs once per field.
  [[gnu::always_inline]] bool next(Reader& in, DecodeError& err) {
    if (in.empty()) {
      end = true;
      return true;
    }
    uint64_t key;
    if (!in.read_varint(key, err)) return false;
    const uint64_t delta = key >> 2;
    if (delta > uint64_t{UINT32_MAX - tag}) return err.fail(DecodeErrorKind::TagOverflowed);
    tag += static_cast<uint32_t>(delta);
    wire_type = static_cast<WireType>(key & 3);
    return true;
  }
};

// Above every tag: skipping unknown fields below it skips to the end of the region.
inline constexpr uint64_t kPastEveryTag = uint64_t{UINT32_MAX} + 1;

// Skips unknown fields until the cursor stands at a tag of at least `tag`, or at the end.
[[gnu::noinline]] inline bool skip_unknown_fields(KeyCursor& key, uint64_t tag, Reader& in,
                                                  DecodeError& err) {
  while (!key.end && key.tag < tag) {
    if (!in.skip(key.wire_type, err)) return false;
    if (!key.next(in, err)) return false;
  }
  return true;
}

// The same, with the usual case (no unknown field in the way) inline.
[[gnu::always_inline]] inline bool skip_unknown_below(KeyCursor& key, uint64_t tag, Reader& in,
                                                      DecodeError& err) {
  if (key.end || key.tag >= tag) return true;
  return skip_unknown_fields(key, tag, in, err);
}

// ---------------------------------------------------------------------------------------------
// Message bodies: the fields of a message, without the length prefix of its nested form.

template <MessageType T>
struct Body<T> {
  static constexpr const auto& decl = schema<T>;

  template <class D>
  static constexpr void check_owner() {
    static_assert(std::is_same_v<typename D::owner_type, T>,
                  "a field declaration names a member of another type");
  }

  static bool is_empty(const T& v) {
    return std::apply([&](const auto&... f) { return (field_is_empty(f, v) && ...); },
                      decl.fields);
  }
  static size_t encoded_len(const T& v) {
    size_t n = 0;
    uint32_t previous = 0;
    std::apply([&](const auto&... f) { ((n += field_len(f, v, previous)), ...); }, decl.fields);
    return n;
  }
  static uint8_t* encode(const T& v, uint8_t* out) {
    uint32_t previous = 0;
    std::apply([&](const auto&... f) { ((out = field_encode(f, v, previous, out)), ...); },
               decl.fields);
    return out;
  }
  // Keys carry tag deltas, so tags never decrease within a message: the input meets the declared
  // fields in declaration order. Each field is therefore looked for once, where the input has
  // reached its tag, instead of searching the declaration at every key; the tags in between are
  // unknown fields and are skipped.
  static bool decode(T& v, Reader& in, uint32_t allowance, DecodeError& err) {
    KeyCursor key;
    if (!key.next(in, err)) return false;
    const bool ok = std::apply(
        [&](const auto&... f) { return (decode_field_at(f, v, key, in, allowance, err) && ...); },
        decl.fields);
    return ok && skip_unknown_below(key, kPastEveryTag, in, err);
  }

 private:
  template <class D>
  static bool field_is_empty(const D& f, const T& v) {
    if constexpr (WireFieldDecl<D>) {
      check_owner<D>();
      return FieldCodecOf<D>::is_empty(v.*f.member);
    } else {
      return true;
    }
  }
  template <class D>
  static size_t field_len(const D& f, const T& v, uint32_t& previous) {
    if constexpr (WireFieldDecl<D>) {
      return FieldCodecOf<D>::encoded_len(v.*f.member, D::tag, previous);
    } else {
      return 0;
    }
  }
  template <class D>
  static uint8_t* field_encode(const D& f, const T& v, uint32_t& previous, uint8_t* out) {
    if constexpr (WireFieldDecl<D>) {
      return FieldCodecOf<D>::encode(v.*f.member, D::tag, previous, out);
    } else {
      return out;
    }
  }
  // Skips to the field's tag and decodes every occurrence of it there: the elements of a
  // repeated field, or the second occurrence that a plain field rejects. False on failure.
  template <class D>
  static bool decode_field_at(const D& f, T& v, KeyCursor& key, Reader& in, uint32_t allowance,
                              DecodeError& err) {
    if constexpr (WireFieldDecl<D>) {
      check_owner<D>();
      if (!skip_unknown_below(key, D::tag, in, err)) return false;
      bool again = false;
      while (!key.end && key.tag == D::tag) {
        if (!FieldCodecOf<D>::decode(v.*f.member, key.wire_type, again, in, allowance, err)) {
          return err.push(decl.name, f.name);
        }
        again = true;
        if (!key.next(in, err)) return false;
      }
      return true;
    } else {
      return true;
    }
  }
};

template <OneofType T>
struct Body<T> {
  using Decl = std::remove_cvref_t<decltype(schema<T>)>;
  static constexpr const Decl& decl = schema<T>;
  using Variant = typename Decl::variant_type;
  static_assert(std::is_same_v<typename Decl::owner_type, T>,
                "a one-of declaration names a member of another type");
  using Variants = typename Decl::variants_type;
  static constexpr size_t kCount = std::tuple_size_v<Variants>;
  template <size_t I>
  using Payload = std::variant_alternative_t<I + 1, Variant>;
  template <size_t I>
  using VariantDeclAt = std::tuple_element_t<I, Variants>;
  template <size_t I>
  using V = Value<Payload<I>, typename VariantDeclAt<I>::encoding>;

  // Calls `f(std::integral_constant<size_t, I>)` for the variant held at alternative index + 1.
  template <class F>
  static void with_held(size_t index, F&& f) {
    [&]<size_t... I>(std::index_sequence<I...>) {
      (void)((index == I + 1 ? (f(std::integral_constant<size_t, I>{}), true) : false) || ...);
    }(std::make_index_sequence<kCount>{});
  }

  static bool is_empty(const T& v) { return (v.*decl.member).index() == 0; }
  static size_t encoded_len(const T& v) {
    const Variant& held = v.*decl.member;
    size_t n = 0;
    with_held(held.index(), [&](auto i) {
      constexpr size_t I = decltype(i)::value;
      // get_if: the index was just checked, and std::get's throwing path would keep clang from
      // inlining this into its caller.
      n = key_len(VariantDeclAt<I>::tag, 0, V<I>::wire_type) +
          V<I>::encoded_len(*std::get_if<I + 1>(&held));
    });
    return n;
  }
  static uint8_t* encode(const T& v, uint8_t* out) {
    const Variant& held = v.*decl.member;
    uint32_t previous = 0;
    with_held(held.index(), [&](auto i) {
      constexpr size_t I = decltype(i)::value;
      if (VariantDeclAt<I>::tag < previous) VZ_FAULT("fields encoded out of order");
      out = write_key(out, VariantDeclAt<I>::tag, V<I>::wire_type, previous);
      out = V<I>::encode(*std::get_if<I + 1>(&held), out);
    });
    return out;
  }
  // Every field of the message is read: a tag of a variant goes to decode_variant (which rejects
  // any field after the first), every other tag is skipped as an unknown field.
  static bool decode(T& v, Reader& in, uint32_t allowance, DecodeError& err) {
    Variant& held = v.*decl.member;
    KeyCursor key;
    if (!key.next(in, err)) return false;
    while (!key.end) {
      bool owned = false;
      bool ok = true;
      [&]<size_t... I>(std::index_sequence<I...>) {
        (void)((key.tag == VariantDeclAt<I>::tag
                    ? (owned = true, ok = decode_variant<I>(held, key.wire_type, in, allowance, err))
                    : false) ||
               ...);
      }(std::make_index_sequence<kCount>{});
      if (!ok) return false;
      if (!owned && !in.skip(key.wire_type, err)) return false;
      if (!key.next(in, err)) return false;
    }
    return true;
  }

 private:
  template <size_t I>
  static bool decode_variant(Variant& held, WireType wire_type, Reader& in, uint32_t allowance,
                             DecodeError& err) {
    const std::string_view name = std::get<I>(decl.variants).name;
    if (held.index() != 0) {
      err.fail(held.index() == I + 1 ? DecodeErrorKind::UnexpectedlyRepeated
                                     : DecodeErrorKind::ConflictingFields);
      return err.push(decl.name, name);
    }
    if (wire_type != V<I>::wire_type) {
      err.fail(DecodeErrorKind::WrongWireType);
      return err.push(decl.name, name);
    }
    if (!V<I>::decode(held.template emplace<I + 1>(), in, allowance, err)) {
      return err.push(decl.name, name);
    }
    return true;
  }
};

inline bool Value<Unit, General>::decode(Unit&, Reader& in, uint32_t allowance, DecodeError& err) {
  if (allowance == 0) return err.fail(DecodeErrorKind::RecursionLimitReached);
  Reader region;
  if (!in.read_region(region, err)) return false;
  KeyCursor key;
  return key.next(region, err) && skip_unknown_below(key, kPastEveryTag, region, err);
}

// ---------------------------------------------------------------------------------------------
// Debug text and equality, by C++ type (the encoding does not change either).

template <class T>
void append_debug(std::string& out, const T& v);

template <class Range>
void append_debug_elements(std::string& out, const Range& range, char open, char close) {
  out += open;
  bool first = true;
  for (const auto& element : range) {
    if (!first) out += ", ";
    first = false;
    append_debug(out, element);
  }
  out += close;
}

template <class T>
void append_debug(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    fmt::format_to(std::back_inserter(out), "{}", v);
  } else if constexpr (std::is_same_v<T, float>) {
    append_f32_debug(out, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    support::append_debug_str(out, v);
  } else if constexpr (std::is_same_v<T, Unit>) {
    out += "()";
  } else if constexpr (EnumType<T>) {
    for (const auto& entry : schema<T>.values) {
      if (entry.value == v) {
        out += entry.name;
        return;
      }
    }
    fmt::format_to(std::back_inserter(out), "{}", static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (MessageType<T>) {
    constexpr const auto& decl = schema<T>;
    out += decl.name;
    if constexpr (std::tuple_size_v<std::remove_cvref_t<decltype(decl.fields)>> != 0) {
      out += " { ";
      bool first = true;
      auto one = [&](const auto& f) {
        if (!first) out += ", ";
        first = false;
        out += f.name;
        out += ": ";
        append_debug(out, v.*f.member);
      };
      std::apply([&](const auto&... f) { (one(f), ...); }, decl.fields);
      out += " }";
    }
  } else if constexpr (OneofType<T>) {
    constexpr const auto& decl = schema<T>;
    const auto& held = v.*decl.member;
    if (held.index() == 0) {
      out += decl.empty.name;
      return;
    }
    Body<T>::with_held(held.index(), [&](auto i) {
      constexpr size_t I = decltype(i)::value;
      out += std::get<I>(decl.variants).name;
      out += '(';
      append_debug(out, std::get<I + 1>(held));
      out += ')';
    });
  } else if constexpr (is_box<T>::value) {
    append_debug(out, *v);
  } else if constexpr (is_optional<T>::value) {
    if (!v) {
      out += "None";
    } else {
      out += "Some(";
      append_debug(out, *v);
      out += ')';
    }
  } else if constexpr (MapLike<T>) {
    out += '{';
    bool first = true;
    for (const auto& [key, mapped] : v) {
      if (!first) out += ", ";
      first = false;
      append_debug(out, key);
      out += ": ";
      append_debug(out, mapped);
    }
    out += '}';
  } else if constexpr (SetLike<T>) {
    append_debug_elements(out, v, '{', '}');
  } else if constexpr (is_vector<T>::value || is_byte_array<T>::value) {
    append_debug_elements(out, v, '[', ']');
  } else {
    // Members shown only in debug text bring their own form, found by argument-dependent lookup.
    bilrost_debug(out, v);
  }
}

template <class T>
bool values_equal(const T& a, const T& b);

template <class Range>
bool ranges_equal(const Range& a, const Range& b) {
  if (a.size() != b.size()) return false;
  auto it = b.begin();
  for (const auto& element : a) {
    if (!values_equal(element, *it++)) return false;
  }
  return true;
}

template <class T>
bool values_equal(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, float>) {
    return Value<float, General>::bits(a) == Value<float, General>::bits(b);
  } else if constexpr (MessageType<T>) {
    return std::apply(
        [&](const auto&... f) {
          return ([&](const auto& field) {
            if constexpr (WireFieldDecl<std::remove_cvref_t<decltype(field)>>) {
              return values_equal(a.*field.member, b.*field.member);
            } else {
              return true;
            }
          }(f) && ...);
        },
        schema<T>.fields);
  } else if constexpr (OneofType<T>) {
    const auto& x = a.*schema<T>.member;
    const auto& y = b.*schema<T>.member;
    if (x.index() != y.index()) return false;
    bool equal = true;
    Body<T>::with_held(x.index(), [&](auto i) {
      constexpr size_t I = decltype(i)::value;
      equal = values_equal(std::get<I + 1>(x), std::get<I + 1>(y));
    });
    return equal;
  } else if constexpr (is_box<T>::value) {
    return values_equal(*a, *b);
  } else if constexpr (is_optional<T>::value) {
    if (a.has_value() != b.has_value()) return false;
    return !a || values_equal(*a, *b);
  } else if constexpr (MapLike<T>) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, mapped] : a) {
      auto found = b.find(key);
      if (found == b.end() || !values_equal(key, found->first) ||
          !values_equal(mapped, found->second)) {
        return false;
      }
    }
    return true;
  } else if constexpr (SetLike<T>) {
    if (a.size() != b.size()) return false;
    for (const auto& element : a) {
      auto found = b.find(element);
      if (found == b.end() || !values_equal(element, *found)) return false;
    }
    return true;
  } else if constexpr (is_vector<T>::value) {
    if constexpr (std::is_same_v<typename T::value_type, uint8_t>) {
      return a == b;
    } else {
      return ranges_equal(a, b);
    }
  } else {
    return a == b;
  }
}

}  // namespace internal

// ---------------------------------------------------------------------------------------------
// Entry points for declared messages and one-ofs.

template <internal::NestedType T>
size_t encoded_len(const T& message) {
  return internal::Body<T>::encoded_len(message);
}

// Writes the message at `out`, which must have room for encoded_len(message) bytes; returns the
// end of what was written.
template <internal::NestedType T>
uint8_t* encode_to(const T& message, uint8_t* out) {
  return internal::Body<T>::encode(message, out);
}

template <internal::NestedType T>
std::vector<uint8_t> encode(const T& message) {
  std::vector<uint8_t> out(encoded_len(message));
  uint8_t* end = encode_to(message, out.data());
  VZ_ASSERT(end == out.data() + out.size(), "encoded length differs from the bytes written");
  return out;
}

// Decodes a whole top-level message into `message`, which must hold its default value. On
// failure `err` holds the kind and path and `message` is partly filled (callers discard it).
template <internal::NestedType T>
bool decode_into(T& message, std::span<const uint8_t> bytes, DecodeError& err) {
  Reader in(bytes);
  return internal::Body<T>::decode(message, in, kRecursionLimit, err);
}

template <internal::NestedType T>
support::Result<T, DecodeError> decode(std::span<const uint8_t> bytes) {
  T message{};
  DecodeError err;
  if (!decode_into(message, bytes, err)) return err;
  return message;
}

template <internal::NestedType T>
std::string debug_text(const T& message) {
  std::string out;
  internal::append_debug(out, message);
  return out;
}

template <internal::NestedType T>
bool equal(const T& a, const T& b) {
  return internal::values_equal(a, b);
}

}  // namespace bilrost
