#pragma once
// Look-ups of many keys in one JSON object: `ordered_json::find`, `contains`, `at`, `value` and
// `operator[]` each search the members in turn, so N look-ups in an object of N members from
// outside input cost N^2. This index finds each key in constant time after one pass over the
// object's keys, made when it is built (an object of a few members is searched in turn). The
// object must outlive the index and keep its members meanwhile; look-ups change nothing, so
// several threads may share one index.
#include <string_view>

#include "vaxo_json/key_index.h"
#include "vaxo_json/parse.h"

namespace vaxo_json {

class MemberIndex {
 public:
  // Over `object`'s members; a value that is no object has none.
  explicit MemberIndex(const Json& object)
      : members_(object.is_object() ? &object.get_ref<const Json::object_t&>() : nullptr) {
    if (members_ != nullptr) index_.index(*members_);
  }

  // The value of member `key`, or nullptr.
  const Json* find(std::string_view key) const {
    if (members_ == nullptr) return nullptr;
    const std::size_t at = index_.lookup(*members_, key);
    return at == KeyIndex<Json::object_t>::npos ? nullptr : &members_->data()[at].second;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }

 private:
  const Json::object_t* members_;
  KeyIndex<Json::object_t> index_;
};

}  // namespace vaxo_json
