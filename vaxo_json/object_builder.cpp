#include "vaxo_json/object_builder.h"

namespace vaxo_json {

ObjectBuilder::ObjectBuilder(Json&& object, std::size_t more) {
  if (!object.is_object()) return;
  auto& members = object.get_ref<Json::object_t&>();
  members_.reserve(members.size() + more);
  for (auto& [key, value] : members) members_.emplace_back(key, std::move(value));
}

Json& ObjectBuilder::set(std::string key, Json value) {
  if (const std::size_t at = index_.find(members_, key); at != KeyIndex<Members>::npos) {
    return members_[at].second = std::move(value);
  }
  members_.emplace_back(std::move(key), std::move(value));
  index_.added(members_);
  return members_.back().second;
}

std::pair<Json*, bool> ObjectBuilder::add(std::string key, Json value) {
  if (const std::size_t at = index_.find(members_, key); at != KeyIndex<Members>::npos) {
    return {&members_[at].second, false};
  }
  members_.emplace_back(std::move(key), std::move(value));
  index_.added(members_);
  return {&members_.back().second, true};
}

Json& ObjectBuilder::operator[](std::string key) { return *add(std::move(key), Json()).first; }

Json* ObjectBuilder::find(std::string_view key) {
  const std::size_t at = index_.find(members_, key);
  return at == KeyIndex<Members>::npos ? nullptr : &members_[at].second;
}

Json ObjectBuilder::take() {
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(members_.size());
  for (auto& [key, value] : members_) members.emplace_back(std::move(key), std::move(value));
  members_.clear();
  index_ = KeyIndex<Members>();
  return out;
}

}  // namespace vaxo_json
