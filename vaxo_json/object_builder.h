#pragma once
// The one way an ordered JSON object is built member by member from outside input (answers of
// outside services, request bodies, tool arguments, rows, cached values): each member is
// appended, a repeated key is found in constant time through the readers' key index
// (vaxo_json/key_index.h), and the object is handed over as it was built, nothing copied.
// Building through `ordered_json::operator[]`, `emplace` or `find` instead searches every member
// for each key, so N keys cost N^2.
//
//   vaxo_json::ObjectBuilder out(in.size());
//   for (auto& [key, value] : in.items()) out.set(to_snake_case(key), std::move(value));
//   Json object = out.take();
//
// Room given at the start (the number of members expected) is taken once. Past it the object
// grows by doubling, each time with its members' keys copied (an object's keys are const) and
// their values moved.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "vaxo_json/key_index.h"
#include "vaxo_json/parse.h"

namespace vaxo_json {

class ObjectBuilder {
 public:
  ObjectBuilder() = default;
  // With room for `members` members.
  explicit ObjectBuilder(std::size_t members);
  // Going on from the members of `object` (none when it is no object), with room for `more`
  // members besides.
  explicit ObjectBuilder(Json&& object, std::size_t more = 0);

  // Member `key` set to `value`: a new key goes last; a repeated key keeps its first place and
  // takes the new value (nlohmann's rule for operator[] and for its reader). Returns the
  // member's value (valid until the next member is added).
  Json& set(std::string key, Json value);
  // Member `key` added with `value` unless the object holds it already; then its value stays
  // (the rule of nlohmann's emplace). Returns the member's value (valid until the next member
  // is added) and whether it was added.
  std::pair<Json*, bool> add(std::string key, Json value);
  // The member `key`, appended last as null when the object does not hold it (operator[]).
  Json& operator[](std::string key);
  // The value of member `key`, or nullptr.
  Json* find(std::string_view key);

  std::size_t size() const noexcept { return members().size(); }
  bool empty() const noexcept { return members().empty(); }

  // The object, its members in their order; the builder is empty afterwards.
  Json take();

 private:
  using Members = Json::object_t;
  Members& members() noexcept { return object_.get_ref<Members&>(); }
  const Members& members() const noexcept { return object_.get_ref<const Members&>(); }
  // Room for `more` members besides those held.
  void make_room(std::size_t more);
  std::pair<Json*, bool> append(std::string&& key, Json&& value);

  Json object_ = Json::object();
  KeyIndex<Members> index_;
};

// `object` (an object) whose members were appended as they came, its keys perhaps repeated (an
// object's keys rewritten in place, say), made what the builder makes of the same members: a
// repeated key's members one, in the first one's place with the last one's value. Handed back
// as it is when no key repeats (the keys checked all at once, reading ahead); else rebuilt by the
// builder, keys copied. Anything else is handed back as it is.
Json without_repeated_keys(Json&& object);

}  // namespace vaxo_json
