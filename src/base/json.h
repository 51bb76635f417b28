#pragma once
// The system's JSON rules, declared once per record.
//
// A record lists its members with their JSON keys in a static `jsonMembers()`. Where a key follows
// from the member's name by one rule, JSON_RECORD writes it from the names alone; a member with a
// key of its own is written as (Name, "key"):
//
//   struct Alarm {
//     std::string DevName;
//     int64_t AlarmState = 0;
//     std::string ChanName;
//     JSON_RECORD(Alarm, kLower, DevName, AlarmState, (ChanName, "chnName"))
//   };
//
// is the same as
//
//     static constexpr auto jsonMembers() {
//       return std::tuple{json::Member{"DevName", "devname", &Alarm::DevName},
//                         json::Member{"AlarmState", "alarmstate", &Alarm::AlarmState},
//                         json::Member{"ChanName", "chnName", &Alarm::ChanName}};
//     }
//
// and from that one declaration come:
// - Decode: a key is matched exactly, else without regard to ASCII letter case; unknown keys are
//   ignored; missing or null leaves the zero value; a value of the wrong JSON type is an error.
//   Integers are signed 64-bit (or 32-bit): a fraction, an exponent, a quoted number or an
//   out-of-range number does not fit. Lenient mode skips a mismatched member, fills the others and
//   names the first mismatch in the error; strict mode resets the whole record on any mismatch.
//   Malformed JSON leaves the record at its zero value in both modes.
// - Encode: compact, members in declared order, map keys in ascending byte order, <, > and &
//   written as \u003c, \u003e, \u0026, floats in the shortest form that reads back the same
//   (exponent form below 1e-6 and from 1e21 in magnitude). Empty lists and maps encode as null,
//   like a list or map that never received a value.
// - SprintV: the "%+v" rendering {Name:value Name:value}, [a b], map[k:v], <nil>.
//
// Supported member types: std::string, bool, integers, float, double, std::optional<T>,
// std::vector<T>, std::map<std::string, T>, records, Value (any JSON value, kept as it arrived),
// Any (any encodable value held by reference) and std::variant of these (encode and print only).

#include <boost/json/value.hpp>
#include <boost/preprocessor/control/iif.hpp>
#include <boost/preprocessor/punctuation/comma_if.hpp>
#include <boost/preprocessor/punctuation/is_begin_parens.hpp>
#include <boost/preprocessor/seq/for_each_i.hpp>
#include <boost/preprocessor/tuple/elem.hpp>
#include <boost/preprocessor/variadic/to_seq.hpp>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace base::json {

using Value = boost::json::value;

// One member of a record: the member's name (for "%+v"), its JSON key and the member pointer.
template <class R, class M>
struct Member {
  std::string_view name;
  std::string_view key;
  M R::*ptr;
};
template <class R, class M>
Member(const char*, const char*, M R::*) -> Member<R, M>;
template <class R, class M>
Member(std::string_view, std::string_view, M R::*) -> Member<R, M>;

template <class T>
concept Record = requires { T::jsonMembers(); };

// How JSON_RECORD derives a key from a member's name.
enum class KeyCase {
  kAsIs,        // "DevName" -> "DevName"
  kLowerFirst,  // "DevName" -> "devName"
  kLower,       // "DevName" -> "devname"
};

namespace detail {

// A string literal as a template argument.
template <size_t N>
struct Literal {
  char text[N]{};
  constexpr Literal(const char (&s)[N]) {  // NOLINT: implicit, from the literal
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

constexpr char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

template <Literal kName, KeyCase kCase>
inline constexpr auto kDerivedKey = [] {
  auto key = kName;
  for (size_t i = 0; i + 1 < sizeof key.text; ++i) {
    if (kCase == KeyCase::kLower || (kCase == KeyCase::kLowerFirst && i == 0)) {
      key.text[i] = LowerAscii(key.text[i]);
    }
  }
  return key;
}();

// The key of member `kName` under `kCase`, in static storage.
template <Literal kName, KeyCase kCase>
constexpr std::string_view DerivedKey() {
  return {kDerivedKey<kName, kCase>.text, sizeof kName.text - 1};
}

}  // namespace detail

// A member of `Type` whose key follows from its name by `KeyCase::Case`.
// clang-format off
#define JSON_MEMBER(Type, Case, Name)                                                            \
  ::base::json::Member {                                                                          \
    #Name, ::base::json::detail::DerivedKey<#Name, ::base::json::KeyCase::Case>(), &Type::Name   \
  }
// clang-format on
// A member of `Type` with a key of its own.
#define JSON_MEMBER_KEYED(Type, Name, Key) \
  ::base::json::Member { #Name, Key, &Type::Name }

// The `jsonMembers()` of a record: each argument is a member name, whose key follows from it by
// `KeyCase::Case`, or (Name, "key").
#define JSON_RECORD(Type, Case, ...)                                                   \
  static constexpr auto jsonMembers() {                                                \
    return std::tuple{BOOST_PP_SEQ_FOR_EACH_I(BASE_JSON_RECORD_MEMBER, (Type, Case),   \
                                              BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__))}; \
  }
#define BASE_JSON_RECORD_MEMBER(r, TypeCase, i, Elem)                                          \
  BOOST_PP_COMMA_IF(i)                                                                         \
  BOOST_PP_IIF(BOOST_PP_IS_BEGIN_PARENS(Elem), BASE_JSON_RECORD_KEYED, BASE_JSON_RECORD_NAMED) \
  (BOOST_PP_TUPLE_ELEM(2, 0, TypeCase), BOOST_PP_TUPLE_ELEM(2, 1, TypeCase), Elem)
#define BASE_JSON_RECORD_NAMED(Type, Case, Name) JSON_MEMBER(Type, Case, Name)
#define BASE_JSON_RECORD_KEYED(Type, Case, NameKey)                  \
  BASE_JSON_RECORD_KEYED_I(Type, BOOST_PP_TUPLE_ELEM(2, 0, NameKey), \
                           BOOST_PP_TUPLE_ELEM(2, 1, NameKey))
// One more step, so that the name is spelled out before JSON_MEMBER_KEYED writes it as text.
#define BASE_JSON_RECORD_KEYED_I(Type, Name, Key) JSON_MEMBER_KEYED(Type, Name, Key)

enum class Mode { kStrict, kLenient };

// The two renderings of a value: compact JSON and "%+v". One walk (Write) serves both.
enum class Format {
  kJson,
  kPrint,
};

// Any JSON-encodable value held by shared reference: the value is fixed when the Any is made.
// An empty Any encodes as null and prints as <nil>.
class Any {
 public:
  Any() = default;
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, Any> && !std::is_same_v<std::decay_t<T>, Error>)
  Any(T value);  // NOLINT: implicit, like an interface value

  bool empty() const { return !held_; }
  // Appends the JSON form; fails for values without one (a non-finite float).
  Error encode(std::string& out) const;
  // Appends the "%+v" form.
  void print(std::string& out) const;
  // Appends either form.
  Error write(std::string& out, Format format) const;

 private:
  struct Held {
    virtual ~Held() = default;
    virtual Error write(std::string& out, Format format) const = 0;
  };
  template <class T>
  struct HeldValue;
  std::shared_ptr<const Held> held_;
};

// ---- parsing -------------------------------------------------------------------------------

// Every JSON text the system reads goes through these two:
// - a number with a fraction or an exponent is the correctly rounded double of its text (beyond
//   the largest double: infinity; below half the smallest subnormal: zero); integers are int64,
//   or uint64 above INT64_MAX, or else double;
// - inside strings, an escaped surrogate that is not part of a pair and each byte that is not part
//   of valid UTF-8 are read as U+FFFD, and the rest of the text is read as usual.
// The value's storage comes from `sp` (default: the default resource).

// Parses a whole document (white space around it is allowed, anything else is an error).
Result<Value> Parse(std::string_view text, boost::json::storage_ptr sp = {});
// Parses the first JSON value of `text` and ignores anything after it.
Result<Value> ParseFirst(std::string_view text, boost::json::storage_ptr sp = {});

// ---- decoding ------------------------------------------------------------------------------

namespace detail {

class DecodeState {
 public:
  // Records a type mismatch at the current path; the first one becomes the error.
  void mismatch(const Value& got, std::string_view want);
  void push(std::string_view key) { path_.push_back(key); }
  void pop() { path_.pop_back(); }
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

 private:
  std::vector<std::string_view> path_;
  bool failed_ = false;
  std::string error_;
};

bool KeyEqualsFold(std::string_view a, std::string_view b);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T, class C, class A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... T>
struct IsVariant<std::variant<T...>> : std::true_type {};

template <class T>
void DecodeInto(const Value& v, T& out, DecodeState& st);

template <class I>
void DecodeInteger(const Value& v, I& out, DecodeState& st) {
  if (v.is_int64()) {
    const int64_t x = v.get_int64();
    if constexpr (std::is_signed_v<I>) {
      if (x >= std::numeric_limits<I>::min() && x <= std::numeric_limits<I>::max()) {
        out = static_cast<I>(x);
        return;
      }
    } else {
      if (x >= 0 && static_cast<uint64_t>(x) <= std::numeric_limits<I>::max()) {
        out = static_cast<I>(x);
        return;
      }
    }
  } else if (v.is_uint64()) {
    const uint64_t x = v.get_uint64();
    if constexpr (std::is_unsigned_v<I>) {
      if (x <= std::numeric_limits<I>::max()) {
        out = static_cast<I>(x);
        return;
      }
    }
  }
  st.mismatch(v, std::is_signed_v<I> ? "integer" : "unsigned integer");
}

template <Record R>
void DecodeRecord(const boost::json::object& obj, R& out, DecodeState& st) {
  constexpr auto members = R::jsonMembers();
  constexpr size_t kCount = std::tuple_size_v<decltype(members)>;
  for (const auto& kv : obj) {
    const std::string_view key = kv.key();
    size_t idx = kCount;
    size_t i = 0;
    const auto matches = [&](std::string_view name) { return idx == kCount && name == key; };
    std::apply([&](const auto&... m) { ((matches(m.key) ? idx = i : 0, ++i), ...); }, members);
    if (idx == kCount) {
      i = 0;
      std::apply(
          [&](const auto&... m) {
            ((idx == kCount && KeyEqualsFold(m.key, key) ? idx = i : 0, ++i), ...);
          },
          members);
    }
    if (idx == kCount) continue;
    i = 0;
    std::apply(
        [&](const auto&... m) {
          ((i++ == idx ? (st.push(m.key), DecodeInto(kv.value(), out.*(m.ptr), st), st.pop())
                       : void()),
           ...);
        },
        members);
  }
}

template <class T>
void DecodeInto(const Value& v, T& out, DecodeState& st) {
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
    } else {
      out.emplace();
      DecodeInto(v, *out, st);
    }
  } else if (v.is_null()) {
    // null leaves the member as it is (zero in a fresh record)
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) {
      out.assign(v.get_string().data(), v.get_string().size());
    } else {
      st.mismatch(v, "string");
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_bool()) {
      out = v.get_bool();
    } else {
      st.mismatch(v, "bool");
    }
  } else if constexpr (std::is_integral_v<T>) {
    DecodeInteger(v, out, st);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is_number()) {
      out = static_cast<T>(v.to_number<double>());
    } else {
      st.mismatch(v, "number");
    }
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) {
      st.mismatch(v, "list");
      return;
    }
    const auto& arr = v.get_array();
    out.clear();
    out.resize(arr.size());
    for (size_t i = 0; i < arr.size(); ++i) DecodeInto(arr[i], out[i], st);
  } else if constexpr (IsMap<T>::value) {
    if (!v.is_object()) {
      st.mismatch(v, "object");
      return;
    }
    for (const auto& kv : v.get_object()) {
      st.push(kv.key());
      DecodeInto(kv.value(), out[std::string(kv.key())], st);
      st.pop();
    }
  } else if constexpr (Record<T>) {
    if (!v.is_object()) {
      st.mismatch(v, "object");
      return;
    }
    DecodeRecord(v.get_object(), out, st);
  } else {
    static_assert(sizeof(T) == 0, "type cannot be decoded from JSON");
  }
}

}  // namespace detail

// Decodes an already parsed value into `out`, which is first reset to its zero value.
template <class T>
Error DecodeValue(const Value& v, T& out, Mode mode) {
  out = T{};
  detail::DecodeState st;
  detail::DecodeInto(v, out, st);
  if (!st.failed()) return {};
  if (mode == Mode::kStrict) out = T{};
  return Fail(st.error());
}

// Parses and decodes `text` into `out` (reset first). Malformed JSON leaves `out` at its zero
// value.
template <class T>
Error Decode(std::string_view text, T& out, Mode mode) {
  out = T{};
  auto parsed = Parse(text);
  if (!parsed) return parsed.error();
  return DecodeValue(*parsed, out, mode);
}

// ---- encoding and printing ----------------------------------------------------------------

// Appends a JSON string literal with the system's escaping.
void AppendQuoted(std::string& out, std::string_view s);
// Appends a float in the shortest form that reads back as the same value; fails for NaN/inf.
Error AppendDouble(std::string& out, double d);
Error AppendFloat(std::string& out, float f);
// Appends a float as "%v" renders it (shortest digits, exponent form below 1e-4 or from 1e21).
void PrintDouble(std::string& out, double d);

namespace detail {

template <Format F>
struct Spelling;

template <>
struct Spelling<Format::kJson> {
  static constexpr std::string_view kNull = "null";
  static constexpr char kSeparator = ',';
  static constexpr std::string_view kMapOpen = "{";
  static constexpr char kMapClose = '}';
  static constexpr bool kEmptyListIsNull = true;  // a list or map that never received a value
  static void Text(std::string& out, std::string_view s) { AppendQuoted(out, s); }
  static Error Number(std::string& out, double d) { return AppendDouble(out, d); }
  static Error Number(std::string& out, float f) { return AppendFloat(out, f); }
  template <class M>
  static void MemberName(std::string& out, const M& m) {
    AppendQuoted(out, m.key);
  }
};

template <>
struct Spelling<Format::kPrint> {
  static constexpr std::string_view kNull = "<nil>";
  static constexpr char kSeparator = ' ';
  static constexpr std::string_view kMapOpen = "map[";
  static constexpr char kMapClose = ']';
  static constexpr bool kEmptyListIsNull = false;
  static void Text(std::string& out, std::string_view s) { out += s; }
  static Error Number(std::string& out, double d) {
    PrintDouble(out, d);
    return {};
  }
  template <class M>
  static void MemberName(std::string& out, const M& m) {
    out += m.name;
  }
};

}  // namespace detail

// Appends any JSON value. JSON: objects with keys in ascending byte order, every number as a
// 64-bit float (the value an untyped JSON number has on the other side). "%+v": numbers as
// floats, strings bare, objects as map[k:v] in ascending key order.
template <Format F>
Error WriteValue(std::string& out, const Value& v);
extern template Error WriteValue<Format::kJson>(std::string& out, const Value& v);
extern template Error WriteValue<Format::kPrint>(std::string& out, const Value& v);

// Appends `v` in format F; only JSON can fail (a non-finite float has no JSON form).
template <Format F, class T>
Error Write(std::string& out, const T& v) {
  using S = detail::Spelling<F>;
  if constexpr (std::is_same_v<T, Value>) {
    return WriteValue<F>(out, v);
  } else if constexpr (std::is_same_v<T, Any>) {
    return v.write(out, F);
  } else if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, std::nullptr_t>) {
    out += S::kNull;
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else if constexpr (std::is_floating_point_v<T>) {
    return S::Number(out, v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    S::Text(out, std::string_view(v));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v) {
      out += S::kNull;
    } else {
      return Write<F>(out, *v);
    }
  } else if constexpr (detail::IsVariant<T>::value) {
    return std::visit([&](const auto& x) { return Write<F>(out, x); }, v);
  } else if constexpr (detail::IsVector<T>::value) {
    if (S::kEmptyListIsNull && v.empty()) {
      out += S::kNull;
      return {};
    }
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(S::kSeparator);
      first = false;
      if (auto err = Write<F>(out, e); !err) return err;
    }
    out.push_back(']');
  } else if constexpr (detail::IsMap<T>::value) {
    if (S::kEmptyListIsNull && v.empty()) {
      out += S::kNull;
      return {};
    }
    out += S::kMapOpen;
    bool first = true;
    for (const auto& [k, e] : v) {  // std::map iterates in ascending byte order
      if (!first) out.push_back(S::kSeparator);
      first = false;
      S::Text(out, k);
      out.push_back(':');
      if (auto err = Write<F>(out, e); !err) return err;
    }
    out.push_back(S::kMapClose);
  } else if constexpr (Record<T>) {
    Error err;
    bool first = true;
    out.push_back('{');
    std::apply(
        [&](const auto&... m) {
          (
              [&] {
                if (!err) return;
                if (!first) out.push_back(S::kSeparator);
                first = false;
                S::MemberName(out, m);
                out.push_back(':');
                err = Write<F>(out, v.*(m.ptr));
              }(),
              ...);
        },
        T::jsonMembers());
    if (!err) return err;
    out.push_back('}');
  } else {
    static_assert(sizeof(T) == 0, "type cannot be encoded as JSON or printed");
  }
  return {};
}

// Appends the JSON form of a value.
inline Error AppendValue(std::string& out, const Value& v) {
  return WriteValue<Format::kJson>(out, v);
}
template <class T>
Error Append(std::string& out, const T& v) {
  return Write<Format::kJson>(out, v);
}

// Encodes `v` as compact JSON.
template <class T>
Result<std::string> Encode(const T& v) {
  std::string out;
  if (auto err = Append(out, v); !err) return err;
  return out;
}

// ---- "%+v" rendering -----------------------------------------------------------------------

inline void PrintValue(std::string& out, const Value& v) {
  (void)WriteValue<Format::kPrint>(out, v);
}
template <class T>
void Print(std::string& out, const T& v) {
  (void)Write<Format::kPrint>(out, v);
}

// The "%+v" text of a value.
template <class T>
std::string SprintV(const T& v) {
  std::string out;
  Print(out, v);
  return out;
}
// The "%+v" text of a record printed through a reference: "&{...}".
template <class T>
std::string SprintRefV(const T& v) {
  std::string out = "&";
  Print(out, v);
  return out;
}

// ---- Any -----------------------------------------------------------------------------------

template <class T>
struct Any::HeldValue final : Any::Held {
  explicit HeldValue(T v) : value(std::move(v)) {}
  Error write(std::string& out, Format format) const override {
    return format == Format::kJson ? Write<Format::kJson>(out, value)
                                   : Write<Format::kPrint>(out, value);
  }
  T value;
};

template <class T>
  requires(!std::is_same_v<std::decay_t<T>, Any> && !std::is_same_v<std::decay_t<T>, Error>)
Any::Any(T value) : held_(std::make_shared<const HeldValue<std::decay_t<T>>>(std::move(value))) {}

inline Error Any::write(std::string& out, Format format) const {
  if (!held_) {
    out += format == Format::kJson ? "null" : "<nil>";
    return {};
  }
  return held_->write(out, format);
}

inline Error Any::encode(std::string& out) const { return write(out, Format::kJson); }

inline void Any::print(std::string& out) const { (void)write(out, Format::kPrint); }

}  // namespace base::json
