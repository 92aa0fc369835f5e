/*
 * Turns JSON Schema documents into the components of an OpenAPI document. schema_for() passes a
 * document's definitions to add_defs(), which decides for each one whether an earlier variant of
 * that name can serve or a new key is needed; hoist_in() and hoist_members() then copy schemas
 * while rewriting references through a chain of Scopes. keep() appends each finished component as
 * text to one buffer, which write() later slices by offset, so a component is final once kept.
 * Variants point into the source schemas rather than copying them, so those must stay alive and
 * unchanged for later comparisons.
 */
#include "vaxo_web/openapi_components.h"

#include <string_view>

#include "vaxo_json/parallel.h"

namespace vaxo_web::openapi {

namespace {

constexpr std::string_view kDefsRef = "#/$defs/";
constexpr std::string_view kComponentsRef = "#/components/schemas/";

// Decides in schema_for() between a component with a reference and a schema written in place.
// "properties" is enough without a "type"; a "type" that is a list, such as ["object", "null"],
// does not equal the string and does not count by itself.
bool is_titled_object(const json& schema) {
  if (!schema.is_object()) return false;
  auto title = schema.find("title");
  if (title == schema.end() || !title->is_string()) return false;
  auto type = schema.find("type");
  return schema.contains("properties") || (type != schema.end() && *type == "object");
}

bool is_defs(const std::string& key, const json& value) { return key == "$defs" && value.is_object(); }

// Whether `a` and `b` are the same schema; a value marked `skip_defs` is a whole document, whose
// "$defs" member is left out of the comparison.
bool same_value(const json& a, bool skip_a, const json& b, bool skip_b) {
  if (!skip_a && !skip_b) return a == b;
  if (!a.is_object() || !b.is_object()) return false;
  // Both objects are walked in step, so member order matters, as it does for == on ordered_json:
  // {"a":1,"b":2} differs from {"b":2,"a":1}.
  auto ia = a.begin(), ib = b.begin();
  while (true) {
    while (skip_a && ia != a.end() && is_defs(ia.key(), ia.value())) ++ia;
    while (skip_b && ib != b.end() && is_defs(ib.key(), ib.value())) ++ib;
    // Both sides must run out together; otherwise one has a member the other lacks.
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (ia.key() != ib.key() || ia.value() != ib.value()) return false;
    ++ia;
    ++ib;
  }
}

// Members of an object appended without the linear search of operator[] (the source's keys are
// distinct already).
void append_member(json& object, const std::string& key, json value) {
  object.get_ref<json::object_t&>().emplace_back(key, std::move(value));
}

}  // namespace

const std::string* Components::Scope::find(const std::string& name) const {
  // Innermost scope first, so a nested "$defs" entry hides an outer one of the same name.
  for (const Scope* s = this; s != nullptr; s = s->parent)
    if (auto it = s->keys.find(name); it != s->keys.end()) return &it->second;
  return nullptr;
}

// The first call for a name reserves its key, even before a schema is added under it. That lets
// ref() hand out a reference early and the first variant added later take the same key.
const std::string& Components::primary_key(const std::string& name) {
  if (auto it = keys_.find(name); it != keys_.end()) return it->second;
  return keys_.emplace(name, fresh_key(name)).first->second;
}

// Two names can collapse to one base: "A[B]" gives "A_B_", and "A(B)" after it finds that taken
// and gets "A_B__2".
std::string Components::fresh_key(const std::string& name) {
  std::string base = name;
  for (char& c : base) {
    // Works byte by byte, so a letter that takes two bytes in UTF-8 becomes two underscores.
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    if (!safe) c = '_';
  }
  if (base.empty()) base = "_";
  std::string candidate = base;
  for (int n = 2; used_.count(candidate); ++n) candidate = base + "_" + std::to_string(n);
  used_.insert(candidate);
  return candidate;
}

std::string Components::resolve(const std::string& name, const Scope* scope) {
  if (scope != nullptr)
    if (const std::string* key = scope->find(name)) return *key;
  return primary_key(name);
}

// Unlike resolve(), this reserves nothing, so comparing variants leaves no keys behind. An unknown
// name gives an empty string, which equals no recorded key because fresh_key() never returns one.
std::string Components::resolve_known(const std::string& name, const Scope* scope) const {
  if (scope != nullptr)
    if (const std::string* key = scope->find(name)) return *key;
  auto it = keys_.find(name);
  return it == keys_.end() ? std::string() : it->second;
}

std::string Components::ref(const std::string& name) { return std::string(kComponentsRef) + primary_key(name); }

// "#/$defs/Name" -> "#/components/schemas/<key of Name here>"; other references stay.
std::string Components::component_ref(const std::string& ref, const Scope* scope, Refs* refs) {
  if (ref.rfind(kDefsRef, 0) != 0) return ref;
  std::string name = ref.substr(kDefsRef.size());
  std::string key = resolve(name, scope);
  std::string out = std::string(kComponentsRef) + key;
  // The pair is what consistent() later checks; it is stored last because name and key are moved
  // from.
  if (refs != nullptr) refs->emplace_back(std::move(name), std::move(key));
  return out;
}

json Components::hoist_in(const json& schema, const Scope* scope, Refs* refs) {
  if (schema.is_array()) {
    json out = json::array();
    out.get_ref<json::array_t&>().reserve(schema.size());
    for (const auto& item : schema) out.push_back(hoist_in(item, scope, refs));
    return out;
  }
  if (!schema.is_object()) return schema;
  if (auto defs = schema.find("$defs"); defs != schema.end() && defs->is_object()) {
    // The inner scope lives only for this call and falls back to the enclosing one for names it
    // does not define. It must be filled before the members are hoisted, since they are resolved
    // through it.
    Scope inner{scope, {}};
    add_defs(*defs, inner);
    return hoist_members(schema, &inner, refs);
  }
  return hoist_members(schema, scope, refs);
}

json Components::hoist_members(const json& schema, const Scope* scope, Refs* refs) {
  json out = json::object();
  out.get_ref<json::object_t&>().reserve(schema.size());
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    if (is_defs(it.key(), it.value())) continue;
    // Only a string is a reference; a property that happens to be called "$ref" has an object as
    // its value and is hoisted like any other member.
    if (it.key() == "$ref" && it.value().is_string()) {
      append_member(out, "$ref", component_ref(it.value().get_ref<const std::string&>(), scope, refs));
      continue;
    }
    json value = hoist_in(it.value(), scope, refs);
    if (it.key() == "discriminator" && value.is_object()) {
      // Mapping targets are plain strings under arbitrary names, for example {"cat":
      // "#/$defs/Cat"}, so the "$ref" case above does not reach them and they are rewritten here.
      if (auto mapping = value.find("mapping"); mapping != value.end() && mapping->is_object()) {
        for (auto& target : *mapping)
          if (target.is_string()) target = component_ref(target.get<std::string>(), scope, refs);
      }
    }
    append_member(out, it.key(), std::move(value));
  }
  return out;
}

// Equal text is not enough to share a component: two "Page" schemas may both refer to "Item" while
// one means key Item and the other Item_2. Each recorded name must lead to the same key from
// `scope`.
bool Components::consistent(const Variant& v, const Scope* scope) const {
  for (const auto& [name, key] : v.refs)
    if (resolve_known(name, scope) != key) return false;
  return true;
}

// The pointer returned leads into a vector that grows when a variant of that name is added, so use
// it before then.
const Components::Variant* Components::match(const std::string& name, const json& raw, bool skip_defs,
                                             const Scope* scope, std::size_t from) const {
  auto it = variants_.find(name);
  if (it == variants_.end()) return nullptr;
  for (std::size_t i = from; i < it->second.size(); ++i) {
    const Variant& v = it->second[i];
    if (same_value(raw, skip_defs, *v.raw, v.skip_defs) && consistent(v, scope)) return &v;
  }
  return nullptr;
}

void Components::add_defs(const json& defs, Scope& scope) {
  // Each definition is first taken for the earliest component of its name with the same text;
  // one whose references then lead elsewhere than that component's is tried against the next,
  // until every choice holds (choices only move on, so this ends). The rest are new components.
  struct Entry {
    const std::string* name;
    const json* raw;
    long choice;  // index among the name's variants; -1: a new component
  };
  std::vector<Entry> entries;
  entries.reserve(defs.size());
  // Compares text only; whether the references agree is left to consistent().
  const auto first_equal = [this](const std::string& name, const json& raw, std::size_t from) -> long {
    auto it = variants_.find(name);
    if (it == variants_.end()) return -1;
    for (std::size_t i = from; i < it->second.size(); ++i)
      if (same_value(raw, false, *it->second[i].raw, it->second[i].skip_defs)) return static_cast<long>(i);
    return -1;
  };
  // An existing choice gives its own key, and the first schema of a name gets the primary key.
  // Otherwise the placeholder makes variants that refer to this name inconsistent, which is right
  // since the definition will be new.
  const auto tentative_key = [this](const std::string& name, long choice) -> std::string {
    auto it = variants_.find(name);
    if (choice >= 0) return it->second[static_cast<std::size_t>(choice)].key;
    if (it == variants_.end() || it->second.empty()) return primary_key(name);
    return std::string(1, '\0');  // a key not yet made, equal to none
  };
  // Every name needs a tentative key before the first consistency check, because definitions may
  // refer to each other in any order.
  for (auto it = defs.begin(); it != defs.end(); ++it) {
    Entry e{&it.key(), &it.value(), first_equal(it.key(), it.value(), 0)};
    scope.keys[it.key()] = tentative_key(it.key(), e.choice);
    entries.push_back(e);
  }
  // Moving one entry can upset another already passed, hence the repeated passes. Say Item and
  // Item_2 exist, and one Page referring to Item. If this Item equals the second, it gets Item_2;
  // Page's recorded key no longer holds, no other Page is left, and it ends as a new component,
  // Page_2.
  for (bool changed = true; changed;) {
    changed = false;
    for (auto& e : entries) {
      if (e.choice < 0) continue;
      const auto& list = variants_.find(*e.name)->second;
      if (consistent(list[static_cast<std::size_t>(e.choice)], &scope)) continue;
      long next = e.choice;
      do next = first_equal(*e.name, *e.raw, static_cast<std::size_t>(next) + 1);
      while (next >= 0 && !consistent(list[static_cast<std::size_t>(next)], &scope));
      e.choice = next;
      scope.keys[*e.name] = tentative_key(*e.name, next);
      changed = true;
    }
  }
  // All new keys are settled before any new definition is hoisted, since hoisting copies keys out
  // of the scope and new definitions may refer to one another.
  for (auto& e : entries) {
    if (e.choice >= 0) continue;
    auto& list = variants_[*e.name];
    std::string& key = scope.keys[*e.name];
    if (!list.empty()) key = fresh_key(*e.name);
  }
  for (auto& e : entries) {
    if (e.choice >= 0) continue;
    Variant v{e.raw, false, scope.keys[*e.name], {}};
    json hoisted = hoist_in(*e.raw, &scope, &v.refs);
    // A key that differs from the name would hide it, so "Page_2" is given the title "Page" unless
    // the schema has a title already.
    if (v.key != *e.name && hoisted.is_object() && !hoisted.contains("title")) hoisted["title"] = *e.name;
    keep(v.key, hoisted);
    variants_[*e.name].push_back(std::move(v));
  }
}

std::string Components::add(const std::string& name, const json& raw, bool skip_defs, const Scope* scope) {
  if (const Variant* same = match(name, raw, skip_defs, scope, 0)) return same->key;
  auto& list = variants_[name];
  Variant v{&raw, skip_defs, list.empty() ? primary_key(name) : fresh_key(name), {}};
  // For a whole document the top "$defs" are already in `scope` through schema_for(), so only the
  // members are hoisted.
  json hoisted = skip_defs ? hoist_members(raw, scope, &v.refs) : hoist_in(raw, scope, &v.refs);
  if (v.key != name && hoisted.is_object() && !hoisted.contains("title")) hoisted["title"] = name;
  keep(v.key, hoisted);
  std::string key = v.key;
  variants_[name].push_back(std::move(v));
  return key;
}

const json& Components::schema_for(const Document& document) {
  // The cache is keyed by address. Keeping the shared pointer in the entry stops that address from
  // being reused by another document.
  if (auto it = documents_.find(document.get()); it != documents_.end()) return it->second.second;
  const json& schema = *document;
  Scope scope{nullptr, {}};
  // Definitions come first, so that the document's own references find their keys in `scope`.
  if (schema.is_object())
    if (auto defs = schema.find("$defs"); defs != schema.end() && defs->is_object()) add_defs(*defs, scope);
  json result;
  if (is_titled_object(schema)) {
    result = json{{"$ref", std::string(kComponentsRef) + add(schema["title"].get<std::string>(), schema, true, &scope)}};
  } else if (schema.is_object()) {
    // No references are recorded, as a schema written in place is never compared with a later one.
    result = hoist_members(schema, &scope, nullptr);
  } else {
    result = schema;
  }
  return documents_.emplace(document.get(), std::make_pair(document, std::move(result))).first->second.second;
}

// The result stays in place even if titled. Without a "$defs" around it, a reference leads to the
// primary key of its name.
json Components::hoist(const json& schema) { return hoist_in(schema, nullptr, nullptr); }

const json& Components::validation_error() {
  // Parsed once and shared by all instances; its fixed address makes later calls on the same
  // Components hit the cache in schema_for().
  static const Document kValidationError = std::make_shared<const json>(json::parse(R"({
    "$defs": {"ValidationError": {
      "properties": {"loc": {"items": {"anyOf": [{"type": "string"}, {"type": "integer"}]}, "type": "array", "title": "Location"},
                     "msg": {"type": "string", "title": "Message"},
                     "type": {"type": "string", "title": "Error Type"}},
      "type": "object", "required": ["loc", "msg", "type"], "title": "ValidationError"}},
    "properties": {"detail": {"items": {"$ref": "#/$defs/ValidationError"}, "type": "array", "title": "Detail"}},
    "type": "object", "title": "HTTPValidationError"})"));
  return schema_for(kValidationError);
}

void Components::keep(const std::string& key, const json& schema) {
  const std::size_t begin = text_.size();
  vaxo_json::dump(schema, text_, json::error_handler_t::replace);
  // Offsets rather than pointers, because text_ may move as it grows.
  schemas_.push_back({key, begin, text_.size() - begin});
}

std::size_t Components::size() const {
  std::size_t n = 2 + text_.size();
  for (const auto& s : schemas_) n += s.key.size() + 4;
  return n;
}

void Components::write(std::string& out) const {
  out += '{';
  bool first = true;
  for (const auto& s : schemas_) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += s.key;  // [a-zA-Z0-9._-] only
    out += "\":";
    out.append(text_, s.begin, s.length);
  }
  out += '}';
}

}  // namespace vaxo_web::openapi
