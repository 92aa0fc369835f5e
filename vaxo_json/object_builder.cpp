#include "vaxo_json/object_builder.h"

#include <algorithm>

namespace vaxo_json {

ObjectBuilder::ObjectBuilder(std::size_t members) {
  this->members().reserve(members);
  index_.reserve(members);
}

ObjectBuilder::ObjectBuilder(Json&& object, std::size_t more) {
  if (object.is_object()) object_ = std::move(object);
  make_room(more);
  index_.reserve(size() + more);
}

void ObjectBuilder::make_room(std::size_t more) {
  Members& held = members();
  if (held.capacity() - held.size() >= more) return;
  // Grown by hand: a vector of members grows by copying them whole, their values too (a
  // member's key is const, so the member cannot move).
  Json grown = Json::object();
  Members& room = grown.get_ref<Members&>();
  room.reserve(std::max({held.size() + more, held.capacity() * 2, std::size_t{16}}));
  for (auto& [key, value] : held) room.emplace_back(key, std::move(value));
  object_ = std::move(grown);
}

std::pair<Json*, bool> ObjectBuilder::append(std::string&& key, Json&& value) {
  make_room(1);
  Members& held = members();
  held.emplace_back(std::move(key), std::move(value));
  index_.added(held);
  return {&held.back().second, true};
}

Json& ObjectBuilder::set(std::string key, Json value) {
  Members& held = members();
  if (const std::size_t at = index_.find(held, key); at != KeyIndex<Members>::npos) {
    return held.data()[at].second = std::move(value);
  }
  return *append(std::move(key), std::move(value)).first;
}

std::pair<Json*, bool> ObjectBuilder::add(std::string key, Json value) {
  Members& held = members();
  if (const std::size_t at = index_.find(held, key); at != KeyIndex<Members>::npos) {
    return {&held.data()[at].second, false};
  }
  return append(std::move(key), std::move(value));
}

Json& ObjectBuilder::operator[](std::string key) { return *add(std::move(key), Json()).first; }

Json* ObjectBuilder::find(std::string_view key) {
  Members& held = members();
  const std::size_t at = index_.find(held, key);
  return at == KeyIndex<Members>::npos ? nullptr : &held.data()[at].second;
}

Json without_repeated_keys(Json&& object) {
  if (!object.is_object()) return std::move(object);
  auto& members = object.get_ref<Json::object_t&>();
  if (KeyIndex<Json::object_t>().index_distinct(members)) return std::move(object);
  ObjectBuilder merged(members.size());
  for (auto& [key, value] : members) merged.set(key, std::move(value));
  return merged.take();
}

Json ObjectBuilder::take() {
  Json out = std::move(object_);
  object_ = Json::object();
  index_ = KeyIndex<Members>();
  return out;
}

}  // namespace vaxo_json
