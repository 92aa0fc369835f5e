#pragma once
// The one way an ordered JSON object is built member by member from outside input (answers of
// outside services, request bodies, tool arguments, rows, cached values): each member is
// appended, a repeated key is found in constant time through the readers' key index
// (vaxo_json/key_index.h), and the object comes out with its members moved in once. Building
// through `ordered_json::operator[]`, `emplace` or `find` instead searches every member for
// each key, so N keys cost N^2.
//
//   vaxo_json::ObjectBuilder out(in.size());
//   for (auto& [key, value] : in.items()) out.set(to_snake_case(key), std::move(value));
//   Json object = out.take();
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vaxo_json/key_index.h"
#include "vaxo_json/parse.h"

namespace vaxo_json {

class ObjectBuilder {
 public:
  ObjectBuilder() = default;
  // With room for `members` members.
  explicit ObjectBuilder(std::size_t members) { members_.reserve(members); }
  // Going on from the members of `object` (their values moved; none when it is no object), with
  // room for `more` members besides.
  explicit ObjectBuilder(Json&& object, std::size_t more = 0);

  // Member `key` set to `value`: a new key goes last; a repeated key keeps its first place and
  // takes the new value (nlohmann's rule for operator[] and for its reader). Returns the
  // member's value.
  Json& set(std::string key, Json value);
  // Member `key` added with `value` unless the object holds it already; then its value stays
  // (the rule of nlohmann's emplace). Returns the member's value and whether it was added.
  std::pair<Json*, bool> add(std::string key, Json value);
  // The member `key`, appended last as null when the object does not hold it (operator[]).
  Json& operator[](std::string key);
  // The value of member `key`, or nullptr.
  Json* find(std::string_view key);

  std::size_t size() const noexcept { return members_.size(); }
  bool empty() const noexcept { return members_.empty(); }

  // The object, its members in their order; the builder is empty afterwards.
  Json take();

 private:
  using Members = std::vector<std::pair<std::string, Json>>;  // keys not const, so they move
  Members members_;
  KeyIndex<Members> index_;
};

}  // namespace vaxo_json
