#pragma once
// vaxo_model: records with validation, dumping and JSON Schema; record types made at run time;
// route-handler descriptors. Include this header.
//
// RECORDS -----------------------------------------------------------------------------------
//   struct SearchRequest : BaseRequestModel {           // or : vaxo_model::Record for no base
//     std::string query;
//     std::int64_t max_results = 10;
//     std::optional<std::string> cursor;
//     VAXO_RECORD(SearchRequest, BaseRequestModel, "Search request.",
//                 VAXO_FIELD(query, "What to look for").max_length(256),
//                 VAXO_FIELD(max_results, "Page size").default_value(10).ge(1).le(100),
//                 VAXO_FIELD(cursor, "Cursor of the next page"));
//   };
//   - One VAXO_RECORD per struct, listing its own fields in order; the base's come first.
//     A field redeclared in the derived record keeps its place.
//   - Required unless it has .default_value(v); std::optional fields default to null and
//     literal fields to their value (.required() makes them required).
//   - Options: .default_value(v) .required() .alias("json-name") .title("T")
//     .examples(Json::array({...})) .ge/.gt/.le/.lt(x) .min_length/.max_length(n)
//     .min_items/.max_items(n) .pattern("regex") .validator(fn)
//     fn takes T& (may change it, may throw vaxo_model::ValueError("msg")) or takes T and
//     returns the replacement. Errors become {"type": "value_error", "msg": "Value error, msg"}.
//   - Record hooks, found by name when the struct declares them:
//       static void validate_before(Json& raw);   // on a copy of the raw input, may rewrite it
//       static void validate_before(const Json& raw);  // or only reads it (no copy is made)
//       void validate_after();                    // whole record; may throw ValueError
//       Json serialize_model() const;             // replaces the field-by-field dump
//   - Field types: std::string, integers (int64), double, bool, Json (any value),
//     std::optional<T>, std::vector<T>, std::map<std::string,T>, OrderedMap<T>,
//     std::variant<A,B> (plain union: first that validates), std::monostate (none),
//     TaggedUnion<"type", A, B> (member chosen by the tag property; each member has a literal
//     field of that name), Literal<"oauth2">, EnumLiteral<FilterType::STRING>, registered
//     enums, Date, DateTime, nested records, custom types (specialise CustomCodec<T>, codec.h).
//   - Enums: enum class FilterType { STRING, NUMBER };
//            VAXO_ENUM(FilterType, "Filter type.", {FilterType::STRING, "string"},
//                      {FilterType::NUMBER, "number"});   // same namespace as the enum
//   - Records whose JSON form is one held value: struct Filter { FilterUnion root;
//       VAXO_ROOT_RECORD(Filter, root, "description"); };
//   - A record of a header that many sources include says VAXO_RECORD_DECL (or
//     VAXO_ROOT_RECORD_DECL), same arguments, and one .cpp of its library (<folder>/records.cpp)
//     says VAXO_RECORD_DEFINE(ns::Name): its compiled type is then built in that file only
//     (same name, module, fields and answers); a _DECL without its _DEFINE fails to link.
//
//   parse<T>(json, "body") -> T (throws ValidationError with the failing fields, errors.h),
//   dump(value, {.exclude = &set, .exclude_none = true, .by_alias = true}) -> Json,
//   json_schema<T>() -> Json, type_of<T>() -> TypePtr, T::record_type() -> RecordTypePtr.
//
// RUN-TIME RECORDS --------------------------------------------------------------------------
//   auto addr = make_record_type("Req_Address", {{.name = "city", .type = TypeDesc::string()}});
//   auto req = make_record_type("Req", {{.name = "address", .type = addr->type()},
//       {.name = "unit", .type = TypeDesc::enumeration("Unit", {"c", "f"}), .required = false,
//        .default_value = "c", .description = "..."}}, BaseRequestModel::record_type());
//   RecordValue v = req->parse(json, "body");  v.dump();  req->json_schema();
//   Values of run-time records are Json objects (v.get<Json>()).
//
// ROUTES ------------------------------------------------------------------------------------
//   RouteHandlerPtr h = route("get_thread", kGetThreadDoc, {"request", "http_headers"},
//       [this](const GetThreadRequest& request, const ExposedDefaultHeaders& http_headers) {
//         return build_tweet_thread(request, http_headers);   // any result type
//       });
//   - Parameter names in order; ParamSpec("limit", 10) gives a default; optionals default to null.
//   - h->parameters(), h->result() (Any / None / Pair for std::pair<D,M> / Type),
//     h->is_public, h->exclude_from_mcp (atomic flags, shared through the shared_ptr).
//   - h->call(json_args, objects): objects (ObjectTable) holds pre-built arguments by name
//     (T, shared_ptr<T> or RecordValue); the rest is parsed from json_args[name] with loc
//     prefix [name]. Gives a HandlerResult (Nothing / Value / Pair / Object, with type()).
//   - Run-time handlers: make_shared<RouteHandler>(name, doc), then set_parameters,
//     set_result and set_invoker (receives the validated JSON arguments).
#include "vaxo_model/codec.h"
#include "vaxo_model/errors.h"
#include "vaxo_model/record.h"
#include "vaxo_model/route.h"
#include "vaxo_model/types.h"
