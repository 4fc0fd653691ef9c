#pragma once
/// tw::json: the one JSON layer of the system.
///
/// A record is a plain struct plus one field table, found by argument-dependent lookup:
///
///   struct Entry { std::string name; std::uint64_t size = 0; std::optional<std::string> parent; };
///   constexpr auto json_type(tw::json::Tag<Entry>) {
///     using tw::json::field;
///     return tw::json::record<Entry>("Entry",                // "struct Entry" in error texts
///         field("name", &Entry::name),                        // required, written always
///         field("size", &Entry::size).defaulted(),            // absent: keeps the struct's default
///         field("parent", &Entry::parent));                   // optional<>: absent or null is none
///   }
///   auto e = tw::json::from_text<Entry>(body);        // Result<Entry>; errors carry the exact texts
///   std::string s = tw::json::to_text(*e);            // compact, members in table order
///
/// Field options: `.defaulted()` (may be absent, and may be left out at the end of the array form),
/// `.omit_empty()` (the writer leaves out an empty string, list, map or none), `.secret()` (an error
/// about the field's value names only the kind found, never the value). Records refuse unknown keys
/// with `.deny_unknown_fields()` on the table; otherwise unknown keys are skipped. A record that
/// carries secrets anywhere takes `.redact_strings()`: no error raised while reading it quotes a
/// string it found, since a secret may stand in the wrong place. An integer beyond the 64-bit
/// ranges is out of range for every integer field ("invalid value: integer `…`"); a record whose
/// rules call it a float takes `.wide_integers_as_floats()` ("invalid type: floating point `…`").
/// Unit-variant enums: `tw::json::unit_enum<AccessMode>("ask", "password", "deny")` (enumerators
/// 0..N-1 in that order). Internally tagged enums: a struct holding a std::variant of records, e.g.
///   tw::json::tagged(&Request::value, "op", "Request", "roots", "list", ...)
/// with one word per alternative; an alternative that is itself a tagged enum is decoded from the
/// same members (a newtype variant). Unit variants are records without fields.
///
/// Sources: `from_text` (JSON text; positions " at line L column C" on texts raised while the text
/// is scanned, "trailing characters" after the value), `from_value` (an already-parsed `Value`: keys
/// met in ascending byte order, no positions), and the buffered members of a tagged record (no
/// positions, surplus array elements as "invalid length N, expected K elements in sequence").
/// Other types: bool, integers (range-checked), double, std::string, std::vector, std::optional,
/// std::map / std::unordered_map with string keys, `Value`, and `Codec<T>` specialisations.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tw/common/json_reader.hpp"
#include "tw/common/json_value.hpp"
#include "tw/common/json_writer.hpp"
#include "tw/common/result.hpp"

namespace tw::json {

/// The lookup key of field tables: `json_type(Tag<T>)`.
template <class T>
struct Tag {};

/// Specialise for a type with its own JSON form: static bool read(Reader&, T&),
/// static bool read(ValueReader&, T&), static void write(Writer&, const T&).
template <class T>
struct Codec;

// ---------------------------------------------------------------------------------------------
// Field tables

inline constexpr std::uint8_t kDefaulted = 1;
inline constexpr std::uint8_t kOmitEmpty = 2;
inline constexpr std::uint8_t kSecret = 4;

template <class T, class M>
struct Field {
  using Owner = T;
  using Type = M;
  std::string_view key;
  M T::*member;
  std::uint8_t flags = 0;

  constexpr Field defaulted() const {
    Field f = *this;
    f.flags |= kDefaulted;
    return f;
  }
  constexpr Field omit_empty() const {
    Field f = *this;
    f.flags |= kOmitEmpty;
    return f;
  }
  constexpr Field secret() const {
    Field f = *this;
    f.flags |= kSecret;
    return f;
  }
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return Field<T, M>{key, member, 0};
}

template <class T, class... F>
struct RecordDesc {
  static constexpr std::size_t size = sizeof...(F);
  static_assert(size <= 64, "at most 64 fields a record");
  std::string_view name;
  std::tuple<F...> fields;
  bool deny_unknown = false;
  bool redact = false;
  bool wide_as_float = false;

  constexpr RecordDesc deny_unknown_fields() const {
    RecordDesc d = *this;
    d.deny_unknown = true;
    return d;
  }
  constexpr RecordDesc redact_strings() const {
    RecordDesc d = *this;
    d.redact = true;
    return d;
  }
  constexpr RecordDesc wide_integers_as_floats() const {
    RecordDesc d = *this;
    d.wide_as_float = true;
    return d;
  }
  constexpr std::array<std::string_view, size> keys() const {
    return std::apply([](const auto&... f) { return std::array<std::string_view, size>{f.key...}; }, fields);
  }
};

template <class T, class... F>
constexpr RecordDesc<T, F...> record(std::string_view name, F... fields) {
  return RecordDesc<T, F...>{name, std::tuple<F...>{fields...}, false, false, false};
}

template <class T, class V, std::size_t N>
struct TaggedDesc {
  std::string_view tag;
  std::string_view name;
  std::array<std::string_view, N> words;
  V T::*member;
};

template <class T, class V, class... W>
constexpr TaggedDesc<T, V, sizeof...(W)> tagged(V T::*member, std::string_view tag, std::string_view name, W... words) {
  static_assert(std::variant_size_v<V> == sizeof...(W), "one word per alternative");
  return TaggedDesc<T, V, sizeof...(W)>{tag, name, {std::string_view(words)...}, member};
}

template <class E, std::size_t N>
struct EnumDesc {
  std::array<std::string_view, N> words;
};

template <class E, class... W>
constexpr EnumDesc<E, sizeof...(W)> unit_enum(W... words) {
  return EnumDesc<E, sizeof...(W)>{{std::string_view(words)...}};
}

namespace detail {

template <class D>
struct DescKind {
  static constexpr int value = 0;
};
template <class T, class... F>
struct DescKind<RecordDesc<T, F...>> {
  static constexpr int value = 1;
};
template <class T, class V, std::size_t N>
struct DescKind<TaggedDesc<T, V, N>> {
  static constexpr int value = 2;
};
template <class E, std::size_t N>
struct DescKind<EnumDesc<E, N>> {
  static constexpr int value = 3;
};

template <class T>
concept Described = requires {
  json_type(Tag<T>{});
};

template <class T>
concept HasCodec = requires(Writer& w, const T& v) {
  Codec<T>::write(w, v);
};

template <class T>
inline constexpr auto desc_of = json_type(Tag<T>{});

template <class T>
constexpr int kind_of() {
  if constexpr (Described<T>) return DescKind<std::remove_cvref_t<decltype(json_type(Tag<T>{}))>>::value;
  else return 0;
}

template <class T>
inline constexpr bool is_record = kind_of<T>() == 1;
template <class T>
inline constexpr bool is_tagged = kind_of<T>() == 2;
template <class T>
inline constexpr bool is_unit_enum = kind_of<T>() == 3;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct IsStringMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_signed_v<I>) {
    switch (sizeof(I)) {
      case 1: return "i8";
      case 2: return "i16";
      case 4: return "i32";
      default: return "i64";
    }
  } else {
    switch (sizeof(I)) {
      case 1: return "u8";
      case 2: return "u16";
      case 4: return "u32";
      default: return "u64";
    }
  }
}

template <class Src, class I>
bool read_int(Src& src, I& out) {
  constexpr Expect exp{int_name<I>()};
  Number n;
  if (!src.read_number(n, exp)) return false;
  switch (n.kind) {
    case Number::Kind::u64:
      if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        out = static_cast<I>(n.u);
        return true;
      }
      return src.fail_value(Found::of(n), exp);
    case Number::Kind::i64:
      if constexpr (std::is_signed_v<I>) {
        if (n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
          out = static_cast<I>(n.i);
          return true;
        }
      }
      return src.fail_value(Found::of(n), exp);
    case Number::Kind::wide: return src.fail_value(Found::of(n), exp);
    case Number::Kind::f64: break;
  }
  return src.fail_type(Found::of(n), exp);
}

template <class T>
bool is_empty(const T& v) {
  if constexpr (IsOptional<T>::value) return !v.has_value();
  else if constexpr (requires { v.empty(); }) return v.empty();
  else return false;
}

template <class T>
auto& variant_of(T& v) {
  return v.*(desc_of<std::remove_const_t<T>>.member);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Decoding

template <class Src, class T>
bool read_into(Src& src, T& out);

template <class Src, class T>
bool read_record(Src& src, T& out, const Expect& base, const Filter* filter);

template <class T>
bool read_tagged(Reader& rd, T& out, const Filter* filter);

namespace detail {

template <class Src, class T, std::size_t I = 0>
bool read_field(Src& src, T& out, std::size_t idx) {
  constexpr auto& d = desc_of<T>;
  if constexpr (I < std::remove_cvref_t<decltype(d)>::size) {
    if (idx == I) return read_into(src, out.*(std::get<I>(d.fields).member));
    return read_field<Src, T, I + 1>(src, out, idx);
  } else {
    return false;
  }
}

template <class T>
constexpr std::uint64_t required_in_object() {
  constexpr auto& d = desc_of<T>;
  std::uint64_t mask = 0;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        ((mask |= (!(f.flags & kDefaulted) && !IsOptional<typename std::remove_cvref_t<decltype(f)>::Type>::value)
                      ? (std::uint64_t{1} << i)
                      : 0,
          ++i),
         ...);
      },
      d.fields);
  return mask;
}

template <class T>
constexpr std::uint64_t required_in_array() {
  constexpr auto& d = desc_of<T>;
  std::uint64_t mask = 0;
  std::size_t i = 0;
  std::apply([&](const auto&... f) { ((mask |= !(f.flags & kDefaulted) ? (std::uint64_t{1} << i) : 0, ++i), ...); },
             d.fields);
  return mask;
}

template <class T>
inline constexpr auto keys_of = desc_of<T>.keys();

template <class T>
constexpr std::uint64_t secret_fields() {
  std::uint64_t mask = 0;
  std::size_t i = 0;
  std::apply([&](const auto&... f) { ((mask |= (f.flags & kSecret) ? (std::uint64_t{1} << i) : 0, ++i), ...); },
             desc_of<T>.fields);
  return mask;
}

/// Raises a reader's redaction for the scope of one record or field; never lowers it.
template <class Src>
class RedactScope {
public:
  RedactScope(Src& src, Redact level) : src_(src), saved_(src.redact()) {
    if (level > saved_) src_.set_redact(level);
  }
  ~RedactScope() { src_.set_redact(saved_); }
  RedactScope(const RedactScope&) = delete;
  RedactScope& operator=(const RedactScope&) = delete;

private:
  Src& src_;
  Redact saved_;
};

/// Makes a reader take integers beyond the 64-bit ranges as floats for the scope of one record.
template <class Src>
class WideScope {
public:
  WideScope(Src& src, bool on) : src_(src), saved_(src.wide_as_float()) {
    if (on) src_.set_wide_as_float(true);
  }
  ~WideScope() { src_.set_wide_as_float(saved_); }
  WideScope(const WideScope&) = delete;
  WideScope& operator=(const WideScope&) = delete;

private:
  Src& src_;
  bool saved_;
};

template <class Src, class T>
bool read_member(Src& src, T& out, std::size_t idx) {
  constexpr std::uint64_t secret = secret_fields<T>();
  if constexpr (secret != 0) {
    if (secret & (std::uint64_t{1} << idx)) {
      RedactScope<Src> scope(src, Redact::values);
      return read_field(src, out, idx);
    }
  }
  return read_field(src, out, idx);
}

template <class T, std::size_t I = 0>
bool read_alternative(Reader& rd, T& out, std::size_t idx, const Filter& filter) {
  using V = std::remove_cvref_t<decltype(variant_of(out))>;
  if constexpr (I < std::variant_size_v<V>) {
    if (idx != I) return read_alternative<T, I + 1>(rd, out, idx, filter);
    using A = std::variant_alternative_t<I, V>;
    A a{};
    bool ok;
    if constexpr (is_tagged<A>) {
      ok = read_tagged(rd, a, &filter);
    } else {
      static_assert(is_record<A>, "each alternative of a tagged enum is a record or a tagged enum");
      ok = read_record(rd, a, Expect{"struct variant ", desc_of<T>.name, desc_of<A>.name}, &filter);
    }
    if (ok) variant_of(out).template emplace<I>(std::move(a));
    return ok;
  } else {
    return false;
  }
}

}  // namespace detail

template <class Src, class T>
bool read_record(Src& src, T& out, const Expect& base, const Filter* filter) {
  constexpr auto& d = detail::desc_of<T>;
  constexpr std::size_t n = std::remove_cvref_t<decltype(d)>::size;
  constexpr auto& keys = detail::keys_of<T>;
  detail::RedactScope<Src> scope(src, d.redact ? Redact::strings : Redact::none);
  detail::WideScope<Src> wide(src, d.wide_as_float);
  const char form = src.begin_struct(base);
  if (!form) return false;
  bool first = true;
  if (form == '{') {
    std::uint64_t seen = 0;
    std::string_view key;
    for (;;) {
      const int r = src.next_key(first, key);
      if (r < 0) return false;
      if (r == 0) break;
      if (filter && filter->excludes(key)) {
        if (!src.key_colon() || !src.skip_value()) return false;
        continue;
      }
      std::size_t idx = 0;
      while (idx < n && keys[idx] != key) ++idx;
      if (idx == n) {
        if (d.deny_unknown) return src.fail_unknown_field(key, keys.data(), n, '}');
        if (!src.key_colon() || !src.skip_value()) return false;
        continue;
      }
      if (seen & (std::uint64_t{1} << idx)) return src.fail_duplicate(keys[idx], '}');
      seen |= std::uint64_t{1} << idx;
      if (!src.key_colon() || !detail::read_member(src, out, idx)) return false;
    }
    src.end_object();
    constexpr std::uint64_t required = detail::required_in_object<T>();
    if (const std::uint64_t missing = required & ~seen) {
      for (std::size_t i = 0; i < n; ++i)
        if (missing & (std::uint64_t{1} << i)) return src.fail_missing(keys[i], 0);
    }
    return true;
  }
  if (filter) {
    for (int k = 0; k < filter->skip; ++k) {
      if (src.next_element(first) != 1 || !src.skip_value()) return false;
    }
  }
  constexpr std::uint64_t required = detail::required_in_array<T>();
  std::size_t consumed = 0;
  bool ended = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!ended) {
      const int r = src.next_element(first);
      if (r < 0) return false;
      ended = r == 0;
    }
    if (ended) {
      if (required & (std::uint64_t{1} << i))
        return src.fail_length(i, Expect{base.a, base.b, base.c, static_cast<int>(n)}, ']');
      continue;
    }
    if (!detail::read_member(src, out, i)) return false;
    ++consumed;
  }
  return src.end_struct_array(consumed, first);
}

/// An internally tagged enum from JSON text or buffered members: the tag may stand anywhere, the
/// variant's members are decoded from the other members after the whole value was read.
template <class T>
bool read_tagged(Reader& rd, T& out, const Filter* filter) {
  constexpr auto& d = detail::desc_of<T>;
  constexpr std::size_t n = d.words.size();
  const char form = rd.begin_struct(Expect{"internally tagged enum ", d.name});
  if (!form) return false;
  const std::size_t start = rd.offset() - 1;
  const bool text = rd.mode() == Reader::Mode::text;
  int variant = -1;
  bool first = true;
  if (form == '{') {
    std::string_view key;
    for (;;) {
      const int r = rd.next_key(first, key);
      if (r < 0) return false;
      if (r == 0) break;
      if (filter && filter->excludes(key)) {
        if (!rd.key_colon() || !rd.skip_value()) return false;
      } else if (key == d.tag) {
        if (variant >= 0) return rd.fail_duplicate(d.tag, '}');
        if (!rd.key_colon() || !rd.read_variant(d.words.data(), n, variant)) return false;
      } else if (!rd.key_colon() || !(text ? rd.scan_value() : rd.skip_value())) {
        return false;
      }
    }
    rd.end_object();
  } else {
    if (filter) {
      for (int k = 0; k < filter->skip; ++k) {
        if (rd.next_element(first) != 1 || !rd.skip_value()) return false;
      }
    }
    int r = rd.next_element(first);
    if (r < 0) return false;
    if (r == 1) {
      if (!rd.read_variant(d.words.data(), n, variant)) return false;
      while ((r = rd.next_element(first)) == 1) {
        if (!(text ? rd.scan_value() : rd.skip_value())) return false;
      }
      if (r < 0) return false;
    }
    rd.end_seq();
  }
  if (variant < 0) return rd.fail_missing(d.tag, 0);
  const Filter inner = filter ? filter->with(d.tag) : Filter{}.with(d.tag);
  Reader content = rd.content_at(start);
  if (!detail::read_alternative(content, out, static_cast<std::size_t>(variant), inner)) return rd.adopt_error(content);
  return true;
}

template <class Src, class T>
bool read_into(Src& src, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    return src.read_bool(out);
  } else if constexpr (std::is_integral_v<T>) {
    return detail::read_int(src, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    Number n;
    if (!src.read_number(n, Expect{"f64"})) return false;
    out = static_cast<T>(n.kind == Number::Kind::u64   ? static_cast<double>(n.u)
                         : n.kind == Number::Kind::i64 ? static_cast<double>(n.i)
                                                       : n.f);  // f64 and wide
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return src.read_string(out);
  } else if constexpr (std::is_same_v<T, Value>) {
    return src.read_value(out);
  } else if constexpr (detail::HasCodec<T>) {
    return Codec<T>::read(src, out);
  } else if constexpr (detail::IsOptional<T>::value) {
    const int r = src.read_null();
    if (r < 0) return false;
    if (r == 1) {
      out.reset();
      return true;
    }
    out.emplace();
    return read_into(src, *out);
  } else if constexpr (detail::IsVector<T>::value) {
    if (!src.begin_seq()) return false;
    out.clear();
    bool first = true;
    for (;;) {
      const int r = src.next_element(first);
      if (r < 0) return false;
      if (r == 0) break;
      out.emplace_back();
      if (!read_into(src, out.back())) return false;
    }
    return src.end_seq();
  } else if constexpr (detail::IsStringMap<T>::value) {
    if (!src.begin_map()) return false;
    out.clear();
    bool first = true;
    std::string_view key;
    for (;;) {
      const int r = src.next_key(first, key);
      if (r < 0) return false;
      if (r == 0) break;
      std::string k(key);
      typename T::mapped_type v{};
      if (!src.key_colon() || !read_into(src, v)) return false;
      out.insert_or_assign(std::move(k), std::move(v));  // a repeated key keeps its last value
    }
    src.end_object();
    return true;
  } else if constexpr (detail::is_record<T>) {
    return read_record(src, out, Expect{"struct ", detail::desc_of<T>.name}, nullptr);
  } else if constexpr (detail::is_tagged<T>) {
    static_assert(std::is_same_v<Src, Reader>, "tagged enums are read from JSON text");
    return read_tagged(src, out, nullptr);
  } else if constexpr (detail::is_unit_enum<T>) {
    constexpr auto& d = detail::desc_of<T>;
    int index = 0;
    if (!src.read_unit_enum(d.words.data(), d.words.size(), index)) return false;
    out = static_cast<T>(index);
    return true;
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type: add json_type(Tag<T>) or Codec<T>");
  }
}

// ---------------------------------------------------------------------------------------------
// Encoding

template <class T>
void write_value(Writer& w, const T& v);

namespace detail {

template <class T>
void write_members(Writer& w, const T& v) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& m = v.*(f.member);
              if ((f.flags & kOmitEmpty) && is_empty(m)) return;
              w.key(f.key);
              write_value(w, m);
            }(),
            ...);
      },
      desc_of<T>.fields);
}

template <class T>
void write_tagged_members(Writer& w, const T& v) {
  constexpr auto& d = desc_of<T>;
  const auto& var = variant_of(v);
  w.key(d.tag);
  w.string(d.words[var.index()]);
  std::visit(
      [&](const auto& a) {
        using A = std::remove_cvref_t<decltype(a)>;
        if constexpr (is_tagged<A>) write_tagged_members(w, a);
        else write_members(w, a);
      },
      var);
}

}  // namespace detail

template <class T>
void write_value(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.sint(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    w.value(v);
  } else if constexpr (detail::HasCodec<T>) {
    Codec<T>::write(w, v);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) write_value(w, *v);
    else w.null();
  } else if constexpr (detail::IsVector<T>::value) {
    w.begin_array();
    for (const auto& e : v) write_value(w, e);
    w.end_array();
  } else if constexpr (detail::IsStringMap<T>::value) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      write_value(w, e);
    }
    w.end_object();
  } else if constexpr (detail::is_record<T>) {
    w.begin_object();
    detail::write_members(w, v);
    w.end_object();
  } else if constexpr (detail::is_tagged<T>) {
    w.begin_object();
    detail::write_tagged_members(w, v);
    w.end_object();
  } else if constexpr (detail::is_unit_enum<T>) {
    w.string(detail::desc_of<T>.words[static_cast<std::size_t>(v)]);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type: add json_type(Tag<T>) or Codec<T>");
  }
}

// ---------------------------------------------------------------------------------------------
// Entry points

/// Decodes one JSON text; only white space may follow the value.
template <class T>
Result<T> from_text(std::string_view text) {
  Reader rd(text);
  T out{};
  if (!read_into(rd, out) || !rd.finish()) return fail(rd.error());
  return out;
}

/// Decodes an already-parsed value.
template <class T>
Result<T> from_value(const Value& v) {
  ValueReader rd(v);
  T out{};
  if (!read_into(rd, out)) return fail(rd.error());
  return out;
}

/// Parses a text into a `Value` (one value per key, the later one winning).
inline Result<Value> parse(std::string_view text) { return from_text<Value>(text); }

/// Appends the compact text of `v`.
template <class T>
void append_text(std::string& out, const T& v) {
  Writer w(out);
  write_value(w, v);
}

template <class T>
std::string to_text(const T& v) {
  std::string s;
  append_text(s, v);
  return s;
}

/// Two spaces a level, `"key": value`, `{}` for an empty object, no final line feed.
template <class T>
std::string to_indented_text(const T& v) {
  std::string s;
  Writer w(s, true);
  write_value(w, v);
  return s;
}

/// The value as a parsed `Value` would hold it.
template <class T>
Value to_value(const T& v) {
  return *parse(to_text(v));
}

}  // namespace tw::json
