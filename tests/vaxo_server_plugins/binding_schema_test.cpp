// Route-schema extractors: type schemas, reference typing and parameter constraints.
#include <gtest/gtest.h>

#include "vaxo_server_plugins/handler/fastapi_schema.h"

namespace {

using vaxo_model::Json;
using vaxo_model::TypeDesc;
using vaxo_server_plugins::handler::BaseSchemaExtractor;
using vaxo_server_plugins::handler::FastApiSchemaExtractor;

// Pins the JSON that the schema extractors produce for a route's declared types and for its
// parameters. A type goes through get_type_schema, where the "$ref" nodes of a record's schema
// gain a "type"; a parameter goes through get_param_constraints, which in FastApiSchemaExtractor
// answers only when the parameter carries a marker; get_route_parameters joins both into a
// catalogue entry. Non-empty constraint results are compared as dumped text, so the order of the
// keys is part of what is checked. The tests share no state: each builds its own extractor and
// types.
TEST(BindingTypeSchema, DeclaredTypesGiveTheirSchemas) {
  FastApiSchemaExtractor x;
  struct Case {
    vaxo_model::TypePtr type;
    const char* schema;
  };
  // Scalars, lists and optionals have schemas of their own; the other kinds in this table fall
  // back to {"type":"any"}. An optional gives the schema of what it wraps and drops the null,
  // inside a list too, whereas a union spelled out as null and integer is not read as an optional
  // and gives any.
  const std::vector<Case> cases = {
      {TypeDesc::string(), R"({"type":"string"})"},
      {TypeDesc::integer(), R"({"type":"integer"})"},
      {TypeDesc::number(), R"({"type":"number"})"},
      {TypeDesc::boolean(), R"({"type":"boolean"})"},
      {TypeDesc::list_of(TypeDesc::list_of(TypeDesc::boolean())),
       R"({"type":"array","items":{"type":"array","items":{"type":"boolean"}}})"},
      {TypeDesc::list_of(TypeDesc::optional_of(TypeDesc::integer())), R"({"type":"array","items":{"type":"integer"}})"},
      {TypeDesc::optional_of(TypeDesc::string()), R"({"type":"string"})"},
      {TypeDesc::union_of({TypeDesc::string(), TypeDesc::integer()}), R"({"type":"any"})"},
      {TypeDesc::union_of({TypeDesc::null(), TypeDesc::integer()}), R"({"type":"any"})"},
      {TypeDesc::enumeration("Color", {"red"}), R"({"type":"any"})"},
      {TypeDesc::map_of(TypeDesc::integer()), R"({"type":"any"})"},
      {TypeDesc::null(), R"({"type":"any"})"},
      {TypeDesc::any(), R"({"type":"any"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(x.get_type_schema(*c.type), Json::parse(c.schema)) << c.type->text();
}

TEST(BindingTypeSchema, ReferencesInRecordSchemasAreTyped) {
  auto color = TypeDesc::enumeration("Color", {"red", "blue"});
  auto inner = vaxo_model::make_record_type("Inner", {{.name = "v", .type = TypeDesc::integer()}});
  auto outer = vaxo_model::make_record_type(
      "Outer", {{.name = "color", .type = color},
                {.name = "inner", .type = inner->type()},
                {.name = "many", .type = TypeDesc::list_of(inner->type())},
                {.name = "maybe", .type = TypeDesc::optional_of(color), .required = false}});
  // Deleting through the base pointer is defined only while BaseSchemaExtractor has a virtual
  // destructor, so this test also leans on that.
  BaseSchemaExtractor* x = new FastApiSchemaExtractor;
  const Json schema = x->get_type_schema(*outer->type());
  delete x;
  const std::string text = schema.dump();
  // Every "$ref" node carries a type: "string" for the enumeration, "object" for records.
  std::function<void(const Json&)> check = [&](const Json& node) {
    // The lambda calls itself through the std::function it is stored in. It goes into the children
    // of a "$ref" node as well, and a scalar ends the recursion.
    if (node.is_object()) {
      if (node.contains("$ref")) {
        // Of the types declared above only the enumeration has "Color" in its name, so the text of
        // the reference is enough to tell an enumeration from a record.
        const bool is_enum = node["$ref"].get<std::string>().find("Color") != std::string::npos;
        // value() gives "" when the key is absent, so an untyped reference shows up as a failed
        // comparison and not as an exception.
        EXPECT_EQ(node.value("type", ""), is_enum ? "string" : "object") << text;
      }
      for (const auto& [k, v] : node.items()) check(v);
    } else if (node.is_array()) {
      for (const auto& v : node) check(v);
    }
  };
  check(schema);
  // Guards the walk above: with no "$ref" in the schema it would have nothing to compare and would
  // pass without testing anything.
  EXPECT_NE(text.find("$ref"), std::string::npos) << text;
}

TEST(BindingTypeSchema, EnumReferenceTest) {
  FastApiSchemaExtractor x;
  // Three kinds of definition: one with an "enum" key, one without, and a list whose first element
  // has one.
  const Json schema = Json::parse(R"({"$defs":{"E":{"enum":["a"]},"R":{"type":"object"},"L":[{"enum":[1]}]}})");
  EXPECT_TRUE(x._is_enum_ref(schema, "#/$defs/E"));
  // The trailing slash adds an empty last segment to the path, so it no longer names E itself.
  EXPECT_FALSE(x._is_enum_ref(schema, "#/$defs/E/"));
  EXPECT_FALSE(x._is_enum_ref(schema, "#/$defs/R"));
  EXPECT_FALSE(x._is_enum_ref(schema, "#/$defs/Missing"));
  // A path through an array is not followed, although L[0] does hold an "enum".
  EXPECT_FALSE(x._is_enum_ref(schema, "#/$defs/L/0"));
  // Only references within the same document count; the part after "#" would otherwise match E.
  EXPECT_FALSE(x._is_enum_ref(schema, "other.json#/$defs/E"));
  // A reference that is not a string is an error for the caller, not a plain false.
  EXPECT_THROW(x._is_enum_ref(schema, Json(3)), nlohmann::json::type_error);

  // Node a points to an enumeration, b reaches a record through an array, and c has a type already
  // and a target that does not exist.
  Json doc = Json::parse(R"({"a":{"$ref":"#/$defs/E"},"b":[{"$ref":"#/$defs/R"}],"c":{"$ref":"#/x","type":"null"}})");
  doc["$defs"] = schema["$defs"];
  x._add_types_to_refs(doc);
  // A second run must change nothing, so a schema that has already been typed may be passed again.
  const Json once = doc;
  x._add_types_to_refs(doc);
  EXPECT_EQ(doc, once);
  EXPECT_EQ(doc["a"]["type"], "string");
  EXPECT_EQ(doc["b"][0]["type"], "object");
  // A type that is present is kept; "#/x" resolves to nothing, yet c is not overwritten with
  // "object".
  EXPECT_EQ(doc["c"]["type"], "null");
}

TEST(BindingTypeSchema, ParamConstraints) {
  FastApiSchemaExtractor x;
  vaxo_model::ParamInfo required{.name = "q", .type = TypeDesc::string()};
  EXPECT_EQ(x.get_param_constraints(required), Json::object());
  vaxo_model::ParamInfo plain{.name = "n", .type = TypeDesc::integer(), .required = false, .default_value = 5};
  EXPECT_EQ(x.get_param_constraints(plain), Json::object());
  vaxo_model::ParamInfo query{.name = "n", .type = TypeDesc::integer(), .required = false, .default_value = 10};
  query.constraints.ge = 0;
  query.constraints.le = 100;
  query.marker = vaxo_model::ParamMarker::query;
  // Comparing the dump fixes the key order: bounds first, then "in", "default" and "description".
  // A description that was not given still appears, as null.
  EXPECT_EQ(x.get_param_constraints(query).dump(),
            R"({"minimum":0,"maximum":100,"in":"query","default":10,"description":null})");
  // The base extractor has no constraints to report, even for a parameter with a marker and
  // bounds.
  EXPECT_EQ(BaseSchemaExtractor().get_param_constraints(query), Json::object());
  // Bounds a plain default carries say nothing without a marker.
  vaxo_model::ParamInfo unmarked = query;
  unmarked.marker = vaxo_model::ParamMarker::none;
  EXPECT_EQ(x.get_param_constraints(unmarked), Json::object());

  // Allowed values as a list, every bound of the table in order, a description.
  vaxo_model::ParamInfo every = query;
  every.type = TypeDesc::string();
  every.default_value = "b";
  // Clears the ge and le copied from query; left in place they would add "minimum" and "maximum"
  // to the expected text.
  every.constraints = {};
  every.constraints.gt = 0;
  every.constraints.lt = 9;
  // Zero is a bound like any other: "minLength":0 and "exclusiveMinimum":0 are written out, so a
  // set bound must be told from an unset one by presence and not by truth.
  every.constraints.min_length = 0;
  every.constraints.max_length = 3;
  every.constraints.pattern = vaxo_model::Pattern("^[a-z]+$");
  every.enum_values = std::vector<Json>{"a", "b"};
  every.description = "Sort key";
  EXPECT_EQ(x.get_param_constraints(every).dump(),
            R"({"exclusiveMinimum":0,"exclusiveMaximum":9,"minLength":0,"maxLength":3,"pattern":"^[a-z]+$",)"
            R"("enum":["a","b"],"in":"query","default":"b","description":"Sort key"})");

  // A marker without bounds gives its location keys alone.
  vaxo_model::ParamInfo bare{.name = "n", .type = TypeDesc::integer(), .required = false, .default_value = nullptr};
  bare.marker = vaxo_model::ParamMarker::query;
  EXPECT_EQ(x.get_param_constraints(bare).dump(), R"({"in":"query","default":null,"description":null})");

  // A path parameter: required, wherever its entry said otherwise.
  vaxo_model::ParamInfo path{.name = "item_id", .type = TypeDesc::string()};
  path.marker = vaxo_model::ParamMarker::path;
  path.constraints.max_length = 64;
  path.description = "The item";
  // The path form has "required":true where the query form has "default".
  EXPECT_EQ(x.get_param_constraints(path).dump(),
            R"({"maxLength":64,"in":"path","required":true,"description":"The item"})");
}

// A marked parameter says what its marker holds whatever its declared type: records, opaque,
// tagged-union and custom types included.
TEST(BindingTypeSchema, MarkedParametersOfEveryKindOfType) {
  FastApiSchemaExtractor x;
  auto record = TypeDesc::record_of(vaxo_model::make_record_type("Filter", {{.name = "v", .type = TypeDesc::integer()}}));
  auto ops = std::make_shared<vaxo_model::CustomTypeOps>();
  ops->schema = [] { return Json{{"type", "string"}}; };
  const std::vector<vaxo_model::TypePtr> types = {
      record,
      TypeDesc::opaque("Headers"),
      TypeDesc::tagged_union("kind", {TypeDesc::record_of(vaxo_model::make_record_type(
                                          "Named", {{.name = "kind", .type = TypeDesc::literal({"named"})}}))}),
      TypeDesc::custom_type("Stamp", ops),
  };
  for (const auto& type : types) {
    vaxo_model::ParamInfo query{.name = "f", .type = type, .required = false, .default_value = nullptr};
    query.marker = vaxo_model::ParamMarker::query;
    // A length bound makes no sense for a record, but it is passed on as it stands: bounds are not
    // matched against the declared type.
    query.constraints.max_length = 8;
    query.description = "Filter";
    EXPECT_EQ(x.get_param_constraints(query).dump(),
              R"({"maxLength":8,"in":"query","default":null,"description":"Filter"})")
        << type->text();
    vaxo_model::ParamInfo path{.name = "f", .type = type};
    path.marker = vaxo_model::ParamMarker::path;
    EXPECT_EQ(x.get_param_constraints(path).dump(), R"({"in":"path","required":true,"description":null})")
        << type->text();
    // The copy keeps the bound and the description and loses only its marker, which alone empties
    // the result.
    vaxo_model::ParamInfo unmarked = query;
    unmarked.marker = vaxo_model::ParamMarker::none;
    EXPECT_EQ(x.get_param_constraints(unmarked), Json::object()) << type->text();
  }
}

// A route declared with a path marker: the catalogue entry keeps "required" as its second key.
TEST(BindingTypeSchema, PathMarkerInTheRouteParameters) {
  FastApiSchemaExtractor x;
  auto id = vaxo_model::ParamSpec::path("item_id");
  id.description = "The item";
  // The second argument is the default value, not another name; it comes back as "default":"name".
  auto sort = vaxo_model::ParamSpec::query("sort", "name");
  sort.enum_values = std::vector<Json>{"name", "date"};
  const auto handler = vaxo_model::route("get_item", "", {id, sort},
                                         [](const std::string&, const std::string&) { return Json::object(); });
  // Each entry starts with name, required and schema, and the marker's keys follow. In the path
  // entry "required" is not written a second time after "in".
  EXPECT_EQ(x.get_route_parameters(*handler).dump(),
            R"({"item_id":{"name":"item_id","required":true,"schema":{"type":"string"},"in":"path",)"
            R"("description":"The item"},"sort":{"name":"sort","required":false,"schema":{"type":"string"},)"
            R"("enum":["name","date"],"in":"query","default":"name","description":null}})");
}

}  // namespace
