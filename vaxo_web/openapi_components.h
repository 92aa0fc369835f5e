#pragma once
// The components/schemas of one OpenAPI document while it is built (openapi.cpp).
//
// Route schemas are JSON Schema documents with their definitions under "$defs" and local
// "#/$defs/Name" references. Every definition, and every titled object schema a route names,
// becomes one component; references are pointed at it. OpenAPI allows only [a-zA-Z0-9._-] in
// component names, so a name ("ApiResponse[Foo, Any]") gets a key with every other character
// replaced by "_" ("ApiResponse_Foo__Any_"), made unique with a number when another name gives
// the same key; the name then stays readable as the schema's "title".
//
// Components are told apart by name and value: a definition equal to one added before under the
// same name (its own text, and the components its references lead to) is that component, and a
// different schema under a name already taken gets a key of its own, so that every route's
// schema is documented as it is. The documents read are kept until the build ends: whatever is
// compared with them later is alive, and each document's schema is worked out once however many
// routes share it.
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vaxo_web::openapi {

using json = nlohmann::ordered_json;
using Document = std::shared_ptr<const json>;

class Components {
 public:
  // The schema `document` stands for where an operation names it: {"$ref": ...} to its component
  // for a titled object schema, else the schema itself with its references pointed at the
  // components. Its definitions become components.
  const json& schema_for(const Document& document);
  // A schema given in place (a parameter's), its definitions hoisted as schema_for() does. The
  // schema must stay alive until the build ends.
  json hoist(const json& schema);
  // The reference to the component that a schema named `name` got first (or will get).
  std::string ref(const std::string& name);
  // The reference to the validation error answer's schema (FastAPI's HTTPValidationError).
  const json& validation_error();
  // Appends the "schemas" object: every component, in the order added; size() is its length.
  void write(std::string& out) const;
  std::size_t size() const;

 private:
  // One schema added under a name: its text (as written into the document), where the value it
  // was hoisted from lies (`skip_defs`: a whole document, whose "$defs" are not part of it), and
  // the key each reference in it was pointed at.
  using Refs = std::vector<std::pair<std::string, std::string>>;  // (name, key)
  struct Variant {
    const json* raw;
    bool skip_defs;
    std::string key;
    Refs refs;
  };
  // The keys the definitions of one "$defs" object stand for, within the scope it encloses.
  struct Scope {
    const Scope* parent;
    std::unordered_map<std::string, std::string> keys;
    const std::string* find(const std::string& name) const;
  };

  const std::string& primary_key(const std::string& name);
  std::string fresh_key(const std::string& name);
  std::string resolve(const std::string& name, const Scope* scope);
  // The schema with its references pointed at the components (and the keys recorded in `refs`),
  // its "$defs" (at any depth) added; hoist_members() leaves out the "$defs" of `schema` itself.
  json hoist_in(const json& schema, const Scope* scope, Refs* refs);
  json hoist_members(const json& schema, const Scope* scope, Refs* refs);
  std::string component_ref(const std::string& ref, const Scope* scope, Refs* refs);
  // Works out the keys of a "$defs" object's entries (adding the new ones) into `scope`.
  void add_defs(const json& defs, Scope& scope);
  // The key of the schema `raw` under `name`: an equal one added before, else a new component.
  std::string add(const std::string& name, const json& raw, bool skip_defs, const Scope* scope);
  const Variant* match(const std::string& name, const json& raw, bool skip_defs, const Scope* scope,
                       std::size_t from) const;
  bool consistent(const Variant& v, const Scope* scope) const;
  std::string resolve_known(const std::string& name, const Scope* scope) const;

  std::unordered_map<std::string, std::string> keys_;  // name -> first key
  std::unordered_set<std::string> used_;
  std::unordered_map<std::string, std::vector<Variant>> variants_;
  // Each component's text, written one after the other into text_, in order.
  struct Written {
    std::string key;
    std::size_t begin, length;
  };
  void keep(const std::string& key, const json& schema);
  std::vector<Written> schemas_;
  std::string text_;
  std::unordered_map<const json*, std::pair<Document, json>> documents_;  // kept, with their schema
};

}  // namespace vaxo_web::openapi
