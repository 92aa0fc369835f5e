#pragma once
// Plain records of GitHub's REST answers: structs whose fields hold GitHub's JSON values as they
// come (any kind), with a field table for their JSON form and for keeping only declared keys.
//   struct PullRequest {
//     Json url;  Json html_url;
//     VAXO_PLAIN_FIELDS(PullRequest, VAXO_PLAIN_FIELD(url), VAXO_PLAIN_FIELD(html_url));
//   };
// A field that a constructor may convert holds JsonOr<T>: the JSON value as received, or the
// converted value.
#include "vaxo_core/datetime.h"
#include "vaxo_core/json.h"
#include "vaxo_model/codec.h"

#include <initializer_list>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace vaxo_server_plugins::github::entities {

using Json = vaxo_core::Json;

template <class T>
using JsonOr = std::variant<Json, T>;

template <class Owner, class M>
struct PlainField {
  const char* name;
  M Owner::*member;
};

template <class Owner, class M>
constexpr PlainField<Owner, M> plain_field(const char* name, M Owner::*member) {
  return {name, member};
}

#define VAXO_PLAIN_FIELDS(Name, ...)                                         \
  static constexpr auto plain_fields() {                                    \
    using Self [[maybe_unused]] = Name;                                     \
    return std::make_tuple(__VA_ARGS__);                                    \
  }
#define VAXO_PLAIN_FIELD(member) ::vaxo_server_plugins::github::entities::plain_field(#member, &Self::member)
// A field whose JSON name is no C++ identifier ("default", "private").
#define VAXO_PLAIN_FIELD_AS(member, json_name) \
  ::vaxo_server_plugins::github::entities::plain_field(json_name, &Self::member)

template <class T>
concept PlainRecord = requires { T::plain_fields(); };

template <PlainRecord T>
Json to_json(const T& record);

inline Json value_json(const Json& v) { return v; }
inline Json value_json(const vaxo_core::DateTime& v) { return vaxo_core::isoformat(v); }
inline Json value_json(const std::string& v) { return v; }
inline Json value_json(bool v) { return v; }
template <vaxo_model::RegisteredEnum E>
Json value_json(E v) {
  return std::string(vaxo_model::enum_text(v));
}
template <PlainRecord T>
Json value_json(const T& v) {
  return to_json(v);
}
template <class T>
Json value_json(const std::optional<T>& v) {
  return v ? value_json(*v) : Json(nullptr);
}
template <class T>
Json value_json(const std::vector<T>& v) {
  Json out = Json::array();
  for (const auto& item : v) out.push_back(value_json(item));
  return out;
}
inline Json value_json(const std::set<std::string>& v) {
  Json out = Json::array();
  for (const auto& item : v) out.push_back(item);
  return out;
}
template <class T>
Json value_json(const JsonOr<T>& v) {
  return std::visit([](const auto& held) { return value_json(held); }, v);
}

// The JSON form of a plain record: one key per field, in declaration order.
template <PlainRecord T>
Json to_json(const T& record) {
  constexpr auto fields = T::plain_fields();
  Json out = vaxo_core::object_with_capacity(std::tuple_size_v<decltype(fields)>);
  auto& obj = out.get_ref<Json::object_t&>();
  std::apply([&](const auto&... f) { (obj.emplace_back(f.name, value_json(record.*(f.member))), ...); }, fields);
  return out;
}

namespace detail {
template <class M>
void assign_raw(M& member, const Json& value) {
  if constexpr (std::is_same_v<M, Json>) {
    member = value;
  } else if constexpr (requires { member = value; std::get<Json>(member); }) {
    member = value;
  } else {
    throw std::logic_error("a converted field cannot take a raw JSON value");
  }
}
}  // namespace detail

// Copies the members of `data` whose keys are declared fields of T into `record`, unchanged;
// other members are dropped. Throws std::invalid_argument when `data` is no JSON object.
template <PlainRecord T>
void assign_declared(T& record, const Json& data, const char* record_name) {
  if (!data.is_object())
    throw std::invalid_argument(std::string(record_name) + " must be built from a JSON object, got " +
                                std::string(data.type_name()));
  constexpr auto fields = T::plain_fields();
  for (const auto& [key, value] : data.items()) {
    std::apply(
        [&](const auto&... f) {
          ((key == f.name ? (detail::assign_raw(record.*(f.member), value), true) : false) || ...);
        },
        fields);
  }
}

// Throws std::invalid_argument naming every key of `required` that `data` lacks.
void require_members(const Json& data, std::initializer_list<const char*> required, const char* record_name);

// The member `key` of `object`; throws std::invalid_argument when `object` is no JSON object or
// lacks the key.
const Json& required_member(const Json& object, const char* key);
// The member `key` of `object`, or null when it is absent; throws when `object` is no object.
Json optional_member(const Json& object, const char* key);

}  // namespace vaxo_server_plugins::github::entities
