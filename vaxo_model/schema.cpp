// JSON Schema output in pydantic v2's shapes: keys sorted (property order kept), nested
// records and enumerations under "$defs" with local "#/$defs/Name" references.
#include <algorithm>
#include <map>

#include "vaxo_json/member_index.h"
#include "vaxo_json/object_builder.h"
#include "vaxo_model/types.h"

namespace vaxo_model {

namespace {

// An object member appended in place. Objects are reserved before they are filled: growing one
// copies every member already in it, whole (its entries hold const keys, so they cannot move).
void append(Json& object, std::string key, Json value) {
  object.get_ref<Json::object_t&>().emplace_back(std::move(key), std::move(value));
}

Json object_of_size(std::size_t n) {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(n);
  return out;
}

// A schema's "$defs" while it is built: found by name (a remote tool's schema names as many
// records as it likes), moved into one object at the end.
class Defs {
 public:
  bool contains(const std::string& name) { return members_.find(name) != nullptr; }
  bool empty() const { return members_.empty(); }
  // The definition under `name`, appended (null) when absent.
  Json& at(const std::string& name) { return members_[name]; }
  Json take() { return members_.take(); }

 private:
  vaxo_json::ObjectBuilder members_;
};

// The records whose own schema this thread is building, innermost last.
std::vector<const RecordType*>& in_progress() {
  thread_local std::vector<const RecordType*> records;
  return records;
}

class SchemaBuilder {
 public:
  Defs defs;

  Json type_schema(const TypeDesc& t) {
    switch (t.kind) {
      case Kind::Any:
      case Kind::Opaque: return Json::object();
      case Kind::String: return {{"type", "string"}};
      case Kind::Integer: return {{"type", "integer"}};
      case Kind::Number: return {{"type", "number"}};
      case Kind::Boolean: return {{"type", "boolean"}};
      case Kind::Null: return {{"type", "null"}};
      case Kind::Date: return {{"format", "date"}, {"type", "string"}};
      case Kind::DateTime: return {{"format", "date-time"}, {"type", "string"}};
      case Kind::List: return {{"items", type_schema(*t.args[0])}, {"type", "array"}};
      case Kind::Map: {
        Json s = object_of_size(2);
        if (t.args[0]->kind == Kind::Any)
          s["additionalProperties"] = true;
        else
          s["additionalProperties"] = type_schema(*t.args[0]);
        s["type"] = "object";
        return s;
      }
      case Kind::Optional: {
        Json inner = type_schema(*t.args[0]);
        Json any_of = Json::array();
        if (t.args[0]->kind == Kind::Union && inner.contains("anyOf"))
          any_of = inner["anyOf"];
        else
          any_of.push_back(std::move(inner));
        any_of.push_back({{"type", "null"}});
        return {{"anyOf", std::move(any_of)}};
      }
      case Kind::Union: {
        Json any_of = Json::array();
        for (const auto& m : t.args) any_of.push_back(type_schema(*m));
        return {{"anyOf", std::move(any_of)}};
      }
      case Kind::TaggedUnion: {
        Json one_of = Json::array();
        Json mapping = Json::object();
        for (std::size_t i = 0; i < t.args.size(); ++i) {
          Json ref = type_schema(*t.args[i]);
          mapping[t.values[i]] = ref["$ref"];
          one_of.push_back(std::move(ref));
        }
        return {{"discriminator", {{"mapping", std::move(mapping)}, {"propertyName", t.tag}}},
                {"oneOf", std::move(one_of)}};
      }
      case Kind::Literal:
        if (t.values.size() == 1) return {{"const", t.values[0]}, {"type", "string"}};
        return {{"enum", t.values}, {"type", "string"}};
      case Kind::Enum: {
        std::string name = def_name(&t, t.name);
        if (!defs.contains(name)) {
          Json d = object_of_size(5);
          if (!t.description.empty()) d["description"] = t.description;
          d["enum"] = t.values;
          d["title"] = t.name;
          d["type"] = "string";
          defs.at(name) = std::move(d);
        }
        return {{"$ref", "#/$defs/" + name}};
      }
      case Kind::Record: {
        const RecordType* r = t.record.get();
        if (names_.find(r) == names_.end()) {
          if (auto name = take_built(*r)) return {{"$ref", "#/$defs/" + *name}};
        }
        std::string name = def_name(r, r->name());
        if (!defs.contains(name)) {
          defs.at(name) = Json::object();  // placeholder against self-reference
          defs.at(name) = record_schema(*r);
        }
        return {{"$ref", "#/$defs/" + name}};
      }
      case Kind::Custom: return t.custom && t.custom->schema ? t.custom->schema() : Json::object();
    }
    return Json::object();
  }

  Json field_schema(const FieldInfo& f) {
    Json s = type_schema(*f.type);
    if (s.is_object()) s.get_ref<Json::object_t&>().reserve(s.size() + 6);
    if (!f.constraints.empty()) {
      Json* target = &s;
      if (s.contains("anyOf") && !s["anyOf"].empty()) target = &s["anyOf"][0];
      const auto& c = f.constraints;
      if (c.gt) (*target)["exclusiveMinimum"] = number(*c.gt);
      if (c.ge) (*target)["minimum"] = number(*c.ge);
      if (c.lt) (*target)["exclusiveMaximum"] = number(*c.lt);
      if (c.le) (*target)["maximum"] = number(*c.le);
      if (c.min_length) (*target)["minLength"] = *c.min_length;
      if (c.max_length) (*target)["maxLength"] = *c.max_length;
      if (c.min_items) (*target)["minItems"] = *c.min_items;
      if (c.max_items) (*target)["maxItems"] = *c.max_items;
      if (c.pattern) (*target)["pattern"] = c.pattern->source;
    }
    if (!f.required) s["default"] = f.default_value;
    if (!f.description.empty()) s["description"] = f.description;
    if (f.examples.is_array()) s["examples"] = f.examples;
    if (!s.contains("$ref")) s["title"] = f.title.empty() ? field_title(f.key()) : f.title;
    return s;
  }

  Json record_schema(const RecordType& r) {
    if (r.root_type()) {
      Json s = type_schema(*r.root_type());
      if (!r.description().empty()) s["description"] = r.description();
      s["title"] = r.name();
      return s;
    }
    Json s = object_of_size(5);
    if (!r.description().empty()) s["description"] = r.description();
    Json required = Json::array();
    vaxo_json::ObjectBuilder props(r.fields().size());
    for (const auto& f : r.fields()) {
      props.set(f.key(), field_schema(f));
      if (f.required) required.push_back(f.key());
    }
    s["properties"] = props.take();
    if (!required.empty()) s["required"] = std::move(required);
    s["title"] = r.name();
    s["type"] = "object";
    return s;
  }

  // Every definition name given, in order, with the type it names.
  std::vector<std::pair<std::string, const void*>> order;

 private:
  std::map<const void*, std::string> names_;
  std::map<std::string, const void*> owners_;
  std::map<std::string, int> next_suffix_;  // of a wanted name: the first suffix not known taken

  // A nested record not yet named here whose own schema is built (or, for a record declared in
  // code, shared by many, is built now and kept): its definition and those it refers to are
  // copied from that schema, when each of them gets here the name it has there, which is what
  // building them here would give. Answers the record's name; none when a name differs (or
  // the record is still being built on this thread), and the record is then built here. A
  // record made at run time is used by few, so its schema is not built and kept for this.
  std::optional<std::string> take_built(const RecordType& r) {
    if (r.is_runtime() && !r.has_json_schema()) return std::nullopt;
    if (std::find(in_progress().begin(), in_progress().end(), &r) != in_progress().end()) return std::nullopt;
    const RecordType::SchemaParts& parts = r.json_schema_parts();
    std::string own = free_name(r.name());
    for (const auto& [name, owner] : parts.names) {
      if (owner == &r || name == own) return std::nullopt;  // refers to itself, or a name clash
      if (auto it = names_.find(owner); it != names_.end() ? it->second != name : owners_.count(name) != 0)
        return std::nullopt;
    }
    names_[&r] = own;
    owners_[own] = &r;
    order.emplace_back(own, &r);
    const Json& document = parts.document;
    static const Json no_defs = Json::object();
    const auto defs_in = document.find("$defs");
    vaxo_json::MemberIndex nested(defs_in != document.end() ? *defs_in : no_defs);
    Json body = object_of_size(document.size());
    for (auto it = document.begin(); it != document.end(); ++it)
      if (it.key() != "$defs") append(body, it.key(), it.value());
    defs.at(own) = std::move(body);
    for (const auto& [name, owner] : parts.names) {
      if (names_.count(owner)) continue;
      names_[owner] = name;
      owners_[name] = owner;
      order.emplace_back(name, owner);
      if (const Json* def = nested.find(name)) defs.at(name) = *def;
    }
    return own;
  }

  static Json number(double v) {
    if (v == static_cast<double>(static_cast<long long>(v))) return static_cast<long long>(v);
    return v;
  }

  // `wanted`, or the first of "wanted__2", "wanted__3", ... that no definition has. Names are
  // never given back, so the search for one name goes on from where it last stopped (a remote
  // tool's schema may hold many records of one name).
  std::string free_name(const std::string& wanted) {
    if (!owners_.count(wanted)) return wanted;
    int& n = next_suffix_.try_emplace(wanted, 2).first->second;
    std::string name = wanted + "__" + std::to_string(n);
    while (owners_.count(name)) name = wanted + "__" + std::to_string(++n);
    return name;
  }

  // Distinct types that share a name get distinct definitions.
  std::string def_name(const void* key, const std::string& wanted) {
    auto it = names_.find(key);
    if (it != names_.end()) return it->second;
    std::string name = free_name(wanted);
    names_[key] = name;
    owners_[name] = key;
    order.emplace_back(name, key);
    return name;
  }
};

bool keep_order(const std::string& key) {
  return key == "default" || key == "examples" || key == "const" || key == "enum" || key == "mapping";
}

void sort_schema(Json& s, bool sort_keys) {
  if (s.is_array()) {
    for (auto& e : s) sort_schema(e, true);
    return;
  }
  if (!s.is_object()) return;
  bool in_order = true;
  if (sort_keys) {
    const std::string* last = nullptr;
    for (auto it = s.begin(); it != s.end() && in_order; ++it) {
      if (last != nullptr && it.key() < *last) in_order = false;
      last = &it.key();
    }
  }
  if (!in_order) {
    std::vector<std::pair<std::string, Json>> items;
    items.reserve(s.size());
    for (auto it = s.begin(); it != s.end(); ++it) items.emplace_back(it.key(), std::move(it.value()));
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json sorted = object_of_size(items.size());
    for (auto& [k, v] : items) append(sorted, std::move(k), std::move(v));
    s = std::move(sorted);
  }
  for (auto it = s.begin(); it != s.end(); ++it) {
    if (keep_order(it.key())) continue;
    if (it.key() == "properties" && it.value().is_object()) {
      for (auto& p : it.value()) sort_schema(p, true);
    } else {
      sort_schema(it.value(), true);
    }
  }
}

}  // namespace

namespace {

Json finish(SchemaBuilder& b, Json body) {
  if (!b.defs.empty()) {
    Json out = object_of_size(body.size() + 1);
    append(out, "$defs", b.defs.take());
    for (auto it = body.begin(); it != body.end(); ++it) append(out, it.key(), std::move(it.value()));
    body = std::move(out);
  }
  sort_schema(body, true);
  return body;
}

}  // namespace

Json json_schema(const TypeDesc& type) {
  // A record's own document is built anew (its nested records' parts are taken as built).
  if (type.kind == Kind::Record) return detail::record_schema_parts(*type.record).document;
  SchemaBuilder b;
  Json body = b.type_schema(type);
  return finish(b, std::move(body));
}

namespace detail {

RecordType::SchemaParts record_schema_parts(const RecordType& record) {
  in_progress().push_back(&record);
  struct Pop {
    ~Pop() { in_progress().pop_back(); }
  } pop;
  SchemaBuilder b;
  Json body = b.record_schema(record);
  RecordType::SchemaParts parts;
  parts.names = std::move(b.order);
  parts.document = finish(b, std::move(body));
  return parts;
}

}  // namespace detail

}  // namespace vaxo_model
