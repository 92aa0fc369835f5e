/*
 * Maps a C++ field type at compile time to a Codec specialisation that describes the type, parses
 * Json into it and dumps it back. Containers, optionals and unions hand their contents to the
 * codecs of the element types, so an optional, list, map or plain union of an unknown type is
 * itself unsupported. A failed parse returns false and leaves its errors in the ParseContext,
 * whose scopes follow the keys and indexes being read. Descriptors assembled here sit in
 * function-local statics, built on first use and then shared. Enumerations, records and custom
 * types join through a function or trait that concepts detect.
 */
#pragma once
// Typed parse / dump / type descriptor of every C++ field type the facility knows.
// Codec<T>::supported tells whether T is known; see model.h for the guide.
#include "vaxo_model/types.h"
#include "vaxo_json/key_index.h"

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vaxo_model {

// The fallback for types no specialisation matches. It has no type(), parse() or dump(), so
// callers must test `supported` first, as type_of does. `Enable` gives the specialisations below a
// place for their enable_if conditions.
template <class T, class Enable = void>
struct Codec {
  static constexpr bool supported = false;
};

// Extension point for custom field types (e.g. an uploaded file). Specialise with:
//   static constexpr const char* name = "InputFile";
//   static Json schema();                                    // a new map per call
//   static bool parse(const Json& in, T& out, ParseContext& ctx);  // add errors to ctx on failure
//   static Json dump(const T& value);
// Values that are no JSON can be reached through ctx.attachments.
template <class T>
struct CustomCodec {};

// Looks for `name` alone; a specialisation that lacks schema, parse or dump still satisfies the
// concept and fails to compile where Codec<T> uses the missing part.
template <class T>
concept HasCustomCodec = requires { CustomCodec<T>::name; };

template <class T>
inline constexpr bool is_supported_v = Codec<T>::supported;

// Text literals as C++ types: `Literal<"oauth2"> auth_type;`
template <std::size_t N>
struct FixedString {
  // Public, so that the type is structural and may serve as a template parameter. N counts the
  // closing NUL, which view() leaves out: "oauth2" has N = 7 and a view of 6 characters.
  char data[N]{};
  constexpr FixedString(const char (&s)[N]) { std::copy_n(s, N, data); }
  constexpr std::string_view view() const { return {data, N - 1}; }
};

// The text lives in the type and the object holds no data, so two values of one Literal type
// always compare equal.
template <FixedString S>
struct Literal {
  static constexpr std::string_view value() { return S.view(); }
  friend bool operator==(const Literal&, const Literal&) = default;
};

// A literal whose value is one member of a registered enumeration: `EnumLiteral<FilterType::STRING> type;`
template <auto V>
struct EnumLiteral {
  static constexpr auto enum_value = V;
  static std::string_view value();
  friend bool operator==(const EnumLiteral&, const EnumLiteral&) = default;
};

// Text enumerations: declare `enum class E {...};` then, in the same namespace,
//   VAXO_ENUM(E, "description", {E::A, "a"}, {E::B, "b"});
template <class E>
struct EnumInfo {
  std::string name;
  std::string description;
  // The order matters: Codec<E> builds its list of texts in this order and uses a position in that
  // list as an index here.
  std::vector<std::pair<E, std::string>> members;
  std::string module;  // dotted path of the declaring file (see RecordType::module())
};

// The unused pointer parameter lets argument-dependent lookup find the function from the enum's
// own namespace, which is why the macro must stand there. The static is built on the first call
// and lives to the end of the program, so references and views into it stay valid. __FILE__
// expands where the macro is used and so names the declaring file.
#define VAXO_ENUM(E, Description, ...)                                                           \
  [[maybe_unused]] inline const ::vaxo_model::EnumInfo<E>& vaxo_enum_info(E*) {                 \
    static const ::vaxo_model::EnumInfo<E> info{#E, Description, {__VA_ARGS__},                   \
                                                ::vaxo_model::detail::module_of_file(__FILE__)};  \
    return info;                                                                                 \
  }

template <class E>
concept RegisteredEnum = std::is_enum_v<E> && requires(E* p) { vaxo_enum_info(p); };

template <RegisteredEnum E>
const EnumInfo<E>& enum_info() {
  // The pointer is never read; its type alone selects the enum's overload.
  return vaxo_enum_info(static_cast<E*>(nullptr));
}
// Returns a view into the static EnumInfo. A value that is not listed gives an empty view, and if
// a value is listed twice the first text wins.
template <RegisteredEnum E>
std::string_view enum_text(E v) {
  for (const auto& [m, text] : enum_info<E>().members)
    if (m == v) return text;
  return {};
}
// The text must match exactly, including case. If two members share a text, the first one listed
// is returned.
template <RegisteredEnum E>
std::optional<E> enum_from_text(std::string_view text) {
  for (const auto& [m, t] : enum_info<E>().members)
    if (t == text) return m;
  return std::nullopt;
}

// Defined down here because it needs enum_text, which is declared after EnumLiteral.
template <auto V>
std::string_view EnumLiteral<V>::value() {
  return enum_text(V);
}

// Tagged union: the member is chosen by the text of one tag property.
//   TaggedUnion<"type", DateRangeFilter, StringFilter> filter;   (a std::variant)
template <FixedString Tag, class... Ts>
struct TaggedUnion : std::variant<Ts...> {
  using std::variant<Ts...>::variant;
  using variant_type = std::variant<Ts...>;
  static constexpr std::string_view tag() { return Tag.view(); }
  // Gives std::visit the plain variant base; the dump of a tagged union goes through it.
  const variant_type& as_variant() const { return *this; }
};

// Declared ahead so that IsRecord can name the type without its definition.
template <class T>
struct CompiledRecordType;

// The return type must name T itself. A class that merely inherits vaxo_meta() from a record
// returns the base's CompiledRecordType and so is not a record in its own right.
template <class T>
concept IsRecord = requires {
  { T::vaxo_meta() } -> std::same_as<const CompiledRecordType<T>&>;
};

// Short name of a C++ type (namespaces dropped), for types the facility does not know.
std::string short_type_name(const std::type_info& ti);

// Works for an unsupported T as well: it then gets an opaque descriptor that carries only its
// short name, made once per type.
template <class T>
TypePtr type_of() {
  if constexpr (Codec<T>::supported) {
    return Codec<T>::type();
  } else {
    static const TypePtr t = TypeDesc::opaque(short_type_name(typeid(T)));
    return t;
  }
}

// ---------------------------------------------------------------------------------------
template <>
struct Codec<std::string> {
  static constexpr bool supported = true;
  static TypePtr type() { return TypeDesc::string(); }
  static bool parse(const Json& in, std::string& out, ParseContext& ctx) { return detail::parse_string(in, out, ctx); }
  static void dump(const std::string& v, Json& out, const DumpOptions&) { out = v; }
};

// bool is integral in C++ but has its own codec, so it is kept out here; otherwise both would
// match.
template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr bool supported = true;
  static TypePtr type() { return TypeDesc::integer(); }
  static bool parse(const Json& in, T& out, ParseContext& ctx) {
    // Every width is read through a 64-bit signed value and then narrowed, so an unsigned 64-bit
    // field takes values up to the signed maximum.
    std::int64_t v;
    if (!detail::parse_int(in, v, ctx)) return false;
    if constexpr (!std::is_same_v<T, std::int64_t>) {
      // The upper bound is compared as unsigned so that the maximum of a 64-bit unsigned T is not
      // turned negative, and `v > 0` keeps a negative v from becoming a huge unsigned number. For
      // a 32-bit signed T, 3000000000 exceeds 2147483647 and is refused; for an unsigned T, -1 is
      // below the minimum 0 and is refused. `out` keeps its old value in both cases.
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
        ctx.add("int_parsing_size", "Unable to parse input string as an integer, exceeded maximum size");
        return false;
      }
    }
    out = static_cast<T>(v);
    return true;
  }
  static void dump(const T& v, Json& out, const DumpOptions&) { out = v; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static constexpr bool supported = true;
  static TypePtr type() { return TypeDesc::number(); }
  static bool parse(const Json& in, T& out, ParseContext& ctx) {
    double v;
    if (!detail::parse_number(in, v, ctx)) return false;
    // A float field is narrowed from double here, so it may lose precision.
    out = static_cast<T>(v);
    return true;
  }
  static void dump(const T& v, Json& out, const DumpOptions&) { out = v; }
};

template <>
struct Codec<bool> {
  static constexpr bool supported = true;
  static TypePtr type() { return TypeDesc::boolean(); }
  static bool parse(const Json& in, bool& out, ParseContext& ctx) { return detail::parse_bool(in, out, ctx); }
  static void dump(const bool& v, Json& out, const DumpOptions&) { out = v; }
};

template <>
struct Codec<Json> {
  static constexpr bool supported = true;
  static TypePtr type() { return TypeDesc::any(); }
  // Any input is accepted as it stands, null included, so this parse cannot fail.
  static bool parse(const Json& in, Json& out, ParseContext&) {
    out = in;
    return true;
  }
  static void dump(const Json& v, Json& out, const DumpOptions&) { out = v; }
};

template <>
struct Codec<std::monostate> {  // the none type
  static constexpr bool supported = true;
  static TypePtr type() { return TypeDesc::null(); }
  static bool parse(const Json& in, std::monostate&, ParseContext& ctx) {
    if (in.is_null()) return true;
    ctx.add("none_required", "Input should be None");
    return false;
  }
  static void dump(const std::monostate&, Json& out, const DumpOptions&) { out = nullptr; }
};

template <>
struct Codec<Date> {
  static constexpr bool supported = true;
  static TypePtr type() { return TypeDesc::date(); }
  static bool parse(const Json& in, Date& out, ParseContext& ctx) { return detail::parse_date(in, out, ctx); }
  static void dump(const Date& v, Json& out, const DumpOptions&) { out = to_iso(v); }
};

template <>
struct Codec<DateTime> {
  static constexpr bool supported = true;
  static TypePtr type() { return TypeDesc::date_time(); }
  static bool parse(const Json& in, DateTime& out, ParseContext& ctx) { return detail::parse_date_time(in, out, ctx); }
  static void dump(const DateTime& v, Json& out, const DumpOptions&) { out = to_iso(v); }
};

// If U is unsupported, this specialisation drops out and the optional falls back to the primary
// template.
template <class U>
struct Codec<std::optional<U>, std::enable_if_t<Codec<U>::supported>> {
  static constexpr bool supported = true;
  static TypePtr type() {
    static const TypePtr t = TypeDesc::optional_of(Codec<U>::type());
    return t;
  }
  static bool parse(const Json& in, std::optional<U>& out, ParseContext& ctx) {
    if (in.is_null()) {
      out.reset();
      return true;
    }
    // A value already present is kept and parsed over in place; one is created only when the
    // optional is empty. After a failed parse the optional therefore still holds a value, and the
    // caller must go by the returned result.
    if (!out) out.emplace();
    return Codec<U>::parse(in, *out, ctx);
  }
  static void dump(const std::optional<U>& v, Json& out, const DumpOptions& opts) {
    if (v)
      Codec<U>::dump(*v, out, opts);
    else
      out = nullptr;
  }
};

template <class U>
struct Codec<std::vector<U>, std::enable_if_t<Codec<U>::supported>> {
  static constexpr bool supported = true;
  static TypePtr type() {
    static const TypePtr t = TypeDesc::list_of(Codec<U>::type());
    return t;
  }
  static bool parse(const Json& in, std::vector<U>& out, ParseContext& ctx) {
    if (!in.is_array()) {
      ctx.add("list_type", "Input should be a valid list");
      return false;
    }
    // Items are built in room reserved for the whole list until one is wrong; then the room is
    // given back and the rest are only checked, each in a scratch value of its own.
    out.clear();
    out.reserve(in.size());
    bool ok = true;
    for (std::size_t i = 0; i < in.size(); ++i) {
      // Opened for each item, so that an error inside it is reported under its index.
      ParseContext::Scope s(ctx, i);
      if (ok) {
        if (Codec<U>::parse(in[i], out.emplace_back(), ctx)) continue;
        ok = false;
        // Swapping with an empty vector frees the storage, which clear() would keep. For a list of
        // dates such as ["2024-01-01", 5, "x"], the 5 empties `out`, "x" is still parsed into a
        // scratch value, and both errors are reported.
        std::vector<U>().swap(out);
      } else {
        U scratch{};
        // The result can be ignored: `ok` is already false, and the call is made for the errors it
        // adds.
        Codec<U>::parse(in[i], scratch, ctx);
      }
    }
    return ok;
  }
  static void dump(const std::vector<U>& v, Json& out, const DumpOptions& opts) {
    out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    // Creates all slots as null first, so each item is dumped straight into its final place
    // without growing the array again.
    arr.resize(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) Codec<U>::dump(v[i], arr[i], opts);
  }
};

// Shared by std::map and the insertion-ordered map; the two differ in how parse places a key,
// which kOrdered decides at compile time.
template <class Map>
struct MapCodec {
  using U = typename Map::mapped_type;
  static constexpr bool supported = true;
  static TypePtr type() {
    static const TypePtr t = TypeDesc::map_of(Codec<U>::type());
    return t;
  }
  // A key given twice keeps its first value (emplace's rule); an insertion-ordered map finds its
  // keys through the key index, so many keys cost time linear in their number.
  static bool parse(const Json& in, Map& out, ParseContext& ctx) {
    if (!in.is_object()) {
      ctx.add("dict_type", "Input should be a valid dictionary");
      return false;
    }
    out.clear();
    bool ok = true;
    // Used by the ordered branch alone, hence maybe_unused for std::map.
    [[maybe_unused]] vaxo_json::KeyIndex<Map> index;
    if constexpr (kOrdered) out.reserve(in.size());
    for (auto it = in.begin(); it != in.end(); ++it) {
      ParseContext::Scope s(ctx, it.key());
      // A fresh value for each key, so that nothing read for one key carries over into the next.
      U v{};
      if (!Codec<U>::parse(it.value(), v, ctx)) {
        // Done at the first wrong value only. The map is left empty on failure rather than half
        // filled.
        if (ok) Map().swap(out);  // past a wrong value the rest are only checked
        ok = false;
      } else if (!ok) {
        continue;
      } else if constexpr (kOrdered) {
        if (index.find(out, it.key()) == vaxo_json::KeyIndex<Map>::npos) {
          out.emplace_back(it.key(), std::move(v));
          // Must follow each append, since the index has to know the new key for the next find to
          // see a repeat of it.
          index.added(out);
        }
      } else {
        // Keys read in their order come mostly in the map's order too: placed at the end in
        // constant time then, else by the map's own search.
        out.emplace_hint(out.end(), it.key(), std::move(v));
      }
    }
    return ok;
  }
  // The map's keys are distinct: each member is appended as it stands.
  static void dump(const Map& v, Json& out, const DumpOptions& opts) {
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    members.reserve(v.size());
    // Appends without the key search that an ordered map's own insert would make, then dumps into
    // the new member in place. The null Json is just the slot that dump fills.
    for (const auto& [k, val] : v) Codec<U>::dump(val, members.emplace_back(k, Json()).second, opts);
  }

 private:
  // Any Map other than the std::map with std::string keys counts as insertion-ordered, so a
  // further map type would need reserve and emplace_back, or a change here.
  static constexpr bool kOrdered = !std::is_same_v<Map, std::map<std::string, U>>;
};

template <class U>
struct Codec<std::map<std::string, U>, std::enable_if_t<Codec<U>::supported>> : MapCodec<std::map<std::string, U>> {};
// Insertion-ordered map of text keys.
template <class U>
using OrderedMap = nlohmann::ordered_map<std::string, U>;
template <class U>
struct Codec<OrderedMap<U>, std::enable_if_t<Codec<U>::supported && !std::is_same_v<OrderedMap<U>, Json::object_t>>>
    : MapCodec<OrderedMap<U>> {};

// Plain union: the first member that validates, left to right.
template <class... Us>
struct Codec<std::variant<Us...>, std::enable_if_t<(Codec<Us>::supported && ...)>> {
  static constexpr bool supported = true;
  using V = std::variant<Us...>;
  static TypePtr type() {
    static const TypePtr t = TypeDesc::union_of({Codec<Us>::type()...});
    return t;
  }
  // Each member's errors, under the member's name, are the union's only when none validates.
  static bool parse(const Json& in, V& out, ParseContext& ctx) {
    // Limited to the room left in the caller's list, so a union gathers no more listed errors than
    // the caller could take. The fold over try_member below stops at the first member that
    // succeeds. With variant<Date, DateTime>, "2024-01-01" becomes a Date although DateTime would
    // take it too, while "2024-01-01T10:00:00" fails as a Date for its non-zero time and becomes a
    // DateTime.
    ErrorList all(ctx.errors().room_left());
    bool done = false;
    (try_member<Us>(in, out, ctx, all, done) || ...);
    // Errors of members tried before the one that matched are dropped with `all`.
    if (done) return true;
    ctx.errors().append(std::move(all));
    return false;
  }
  static void dump(const V& v, Json& out, const DumpOptions& opts) {
    std::visit([&](const auto& m) { Codec<std::decay_t<decltype(m)>>::dump(m, out, opts); }, v);
  }

 private:
  template <class U>
  static bool try_member(const Json& in, V& out, ParseContext& ctx, ErrorList& all, bool& done) {
    // The attempt writes to a list of its own through `sub`, so a member that fails leaves no
    // trace in the caller's context unless the whole union fails.
    ErrorList errs(all.room_left());
    ParseContext sub(errs, ctx);
    ParseContext::Scope member(sub, *Codec<U>::type());
    // Parsed aside and moved into `out` on success, so a failed attempt leaves the union's former
    // value untouched.
    U value{};
    // An error added by a parse that still returned true also rules the member out.
    if (Codec<U>::parse(in, value, sub) && errs.empty()) {
      out = std::move(value);
      done = true;
      return true;
    }
    all.append(std::move(errs));
    return false;
  }
};

template <FixedString Tag, class... Ts>
struct Codec<TaggedUnion<Tag, Ts...>> {
  static constexpr bool supported = true;
  using U = TaggedUnion<Tag, Ts...>;
  static TypePtr type() {
    static const TypePtr t = TypeDesc::tagged_union(std::string(Tag.view()), {Codec<Ts>::type()...});
    return t;
  }
  static bool parse(const Json& in, U& out, ParseContext& ctx) {
    // The descriptor holds the tag's property name and, in `values`, the tag texts that select the
    // members.
    const TypePtr& t = type();
    if (!in.is_object()) {
      ctx.add("model_attributes_type", "Input should be a valid dictionary or object to extract fields from");
      return false;
    }
    auto it = in.find(t->tag);
    if (it == in.end()) {
      ctx.add("union_tag_not_found", "Unable to extract tag using discriminator '" + t->tag + "'");
      return false;
    }
    if (it->is_string()) {
      const auto& tag = it->template get_ref<const std::string&>();
      using Fn = bool (*)(const Json&, U&, ParseContext&, const std::string&);
      // One parser per member, in the order of Ts. The loop pairs parsers[i] with values[i], so
      // the descriptor's texts must keep that same order and number.
      static constexpr Fn parsers[] = {&parse_member<Ts>...};
      for (std::size_t i = 0; i < t->values.size(); ++i)
        if (t->values[i] == tag) return parsers[i](in, out, ctx, t->values[i]);
    }
    // Reached both when the tag is not a string and when its text matches no member.
    detail::add_union_tag_invalid(ctx, *t, *it);
    return false;
  }
  static void dump(const U& v, Json& out, const DumpOptions& opts) {
    std::visit([&](const auto& m) { Codec<std::decay_t<decltype(m)>>::dump(m, out, opts); }, v.as_variant());
  }

 private:
  template <class M>
  static bool parse_member(const Json& in, U& out, ParseContext& ctx, const std::string& tag) {
    // The member is already chosen, so its errors go straight to the caller's context under the
    // tag text, and no other member is tried.
    ParseContext::Scope s(ctx, tag);
    M value{};
    if (!Codec<M>::parse(in, value, ctx)) return false;
    out = std::move(value);
    return true;
  }
};

template <RegisteredEnum E>
struct Codec<E> {
  static constexpr bool supported = true;
  static TypePtr type() {
    // Copies the texts in the order of info.members, which parse relies on when it turns an index
    // back into a member.
    static const TypePtr t = [] {
      const auto& info = enum_info<E>();
      std::vector<std::string> values;
      for (const auto& m : info.members) values.push_back(m.second);
      return TypeDesc::enumeration(info.name, std::move(values), info.description, info.module);
    }();
    return t;
  }
  static bool parse(const Json& in, E& out, ParseContext& ctx) {
    std::size_t idx;
    if (!detail::parse_choice(in, type()->values, true, idx, ctx)) return false;
    // `idx` is a position in type()->values and so equally one in members.
    out = enum_info<E>().members[idx].first;
    return true;
  }
  // A value missing from the registered members is dumped as an empty string, because enum_text
  // then returns an empty view.
  static void dump(const E& v, Json& out, const DumpOptions&) { out = std::string(enum_text(v)); }
};

// Serves Literal and EnumLiteral alike through their static value(). Parsing checks the input
// against a list of one text and writes nothing to the object, whose value is fixed by its type.
template <class L>
struct LiteralCodec {
  static constexpr bool supported = true;
  static TypePtr type() {
    static const TypePtr t = TypeDesc::literal({std::string(L::value())});
    return t;
  }
  static bool parse(const Json& in, L&, ParseContext& ctx) {
    std::size_t idx;
    return detail::parse_choice(in, type()->values, false, idx, ctx);
  }
  static void dump(const L&, Json& out, const DumpOptions&) { out = std::string(L::value()); }
};
template <FixedString S>
struct Codec<Literal<S>> : LiteralCodec<Literal<S>> {};
template <auto V>
struct Codec<EnumLiteral<V>> : LiteralCodec<EnumLiteral<V>> {};

template <HasCustomCodec T>
struct Codec<T> {
  static constexpr bool supported = true;
  static TypePtr type() {
    // Packs the CustomCodec functions into a table reachable from the descriptor, so code that
    // holds just a TypePtr can validate such a value without knowing T.
    static const TypePtr t = TypeDesc::custom_type(CustomCodec<T>::name, [] {
      auto ops = std::make_shared<CustomTypeOps>();
      ops->schema = [] { return CustomCodec<T>::schema(); };
      ops->validate = [](const Json& in, ParseContext& ctx, bool& ok) {
        T v{};
        std::size_t before = ctx.error_count();
        // Compares the error count with the one before the call, since ctx may already hold errors
        // from other fields. A parse that returns true but has added an error counts as failed.
        ok = CustomCodec<T>::parse(in, v, ctx) && ctx.error_count() == before;
        // On success the result is the parsed value dumped again, not the raw input; on failure it
        // is null.
        return ok ? Json(CustomCodec<T>::dump(v)) : Json();
      };
      return std::shared_ptr<const CustomTypeOps>(std::move(ops));
    }());
    return t;
  }
  static bool parse(const Json& in, T& out, ParseContext& ctx) { return CustomCodec<T>::parse(in, out, ctx); }
  static void dump(const T& v, Json& out, const DumpOptions&) { out = CustomCodec<T>::dump(v); }
};

// Records (declared with VAXO_RECORD / VAXO_ROOT_RECORD).
template <IsRecord T>
struct Codec<T> {
  static constexpr bool supported = true;
  static TypePtr type() {
    static const TypePtr t = TypeDesc::record_of(T::record_type());
    return t;
  }
  // Records keep their field logic in the compiled metadata; this codec just forwards to it.
  static bool parse(const Json& in, T& out, ParseContext& ctx) { return T::vaxo_meta().parse_value(in, out, ctx); }
  static void dump(const T& v, Json& out, const DumpOptions& opts) { T::vaxo_meta().dump_value(v, out, opts); }
};

// Constraints on typed values (through optionals).
template <class T>
void apply_constraints(const T& v, const Constraints& c, ParseContext& ctx) {
  // The order of the branches matters: a string also has size(), begin() and value_type and would
  // otherwise be checked as a list of items. Types that match no branch, such as bool or Date,
  // pass unchecked.
  if constexpr (std::is_same_v<T, std::string>) {
    detail::check_string(v, c, ctx);
  } else if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
    detail::check_number(static_cast<double>(v), c, ctx);
  } else if constexpr (requires { typename T::value_type; v.has_value(); *v; }) {
    // An empty optional meets any constraint; a filled one is checked as its inner type.
    if (v.has_value()) apply_constraints(*v, c, ctx);
  } else if constexpr (requires { v.size(); v.begin(); typename T::value_type; } && !std::is_same_v<T, Json>) {
    // Checks the number of items, not the items themselves. Json has the same container members,
    // so it is excluded here and left to the next branch.
    detail::check_items(v.size(), c, ctx);
  } else if constexpr (std::is_same_v<T, Json>) {
    check_constraints(v, c, ctx);
  }
}

}  // namespace vaxo_model
