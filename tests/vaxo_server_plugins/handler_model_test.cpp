// The base request record, uploaded files and the JSON Schema of the filter records.
#include <gtest/gtest.h>

#include "vaxo_server_plugins/handler/input.h"
#include "vaxo_server_plugins/handler/model.h"

namespace {

using namespace vaxo_server_plugins::handler;
using vaxo_model::Json;

Json J(const char* text) { return Json::parse(text); }

TEST(BaseRequestModel, SchemaGolden) {
  const Json schema = vaxo_model::json_schema<BaseRequestModel>();
  EXPECT_EQ(schema["description"], "Base model for all requests that enables response field filtering.");
  // Both fields default to null, so a request may leave out either one and nothing is listed as
  // required.
  EXPECT_FALSE(schema.contains("required"));
  const Json fields = J(R"({
    "anyOf": [{"items": {"type": "string"}, "type": "array"}, {"type": "null"}],
    "default": null,
    "description": "List of dot-notation field paths to include in the response. This is a post-processing filter that does not alter the data request nor the 3rd party response data.\n\n**How to use:**\nSpecify field paths using dot notation to include only those fields in the response. Supports nested fields (e.g., 'user.name', 'payload.headers'). When filtering lists, each item is filtered recursively. If a top-level field is specified without sub-fields, the entire value is included. If nested fields are specified, only those nested fields are included.",
    "examples": [["id", "name", "status"], ["id", "user.name", "user.email"], ["payload.headers", "payload.body"],
                 ["items.id", "items.name"]],
    "title": "Response Fields"
  })");
  const Json filters = J(R"({
    "anyOf": [{"items": {"$ref": "#/$defs/CustomFieldFilter"}, "type": "array"}, {"type": "null"}],
    "default": null,
    "description": "Filters to apply to response items. This is a post-processing filter that does not alter the data request nor the 3rd party response data.\n\n**How to use:**\n- `field_name`: The field to filter on. Supports dot notation for nested fields (e.g., 'creator.age'). When filtering list items, this filters the items themselves. When using `root`, this filters elements within the array at the `root` path.\n- `root`: Optional path to an array of dictionaries. When set, filters the array elements at this path instead of filtering the items themselves. Use dot notation (e.g., 'payload.headers'). **Important**: The `root` path must target an array of dictionaries (the last array before filtering by `field_name` value), and `field_name` should be a field within those dictionary elements. In nested array structures, `root` should point to the final array of dictionaries that contain the `field_name` field. Otherwise no filtering will occur.",
    "examples": [
      [{"type": "string_list", "field_name": "status", "values": ["open", "in_progress"]}],
      [{"type": "string_list", "root": "payload.headers", "field_name": "name", "values": ["Content-Type", "Authorization"]}],
      [{"type": "date_range", "field_name": "created_at", "from_date": "2024-01-01T00:00:00Z", "to_date": "2024-12-31T23:59:59Z"}],
      [{"type": "string_list", "root": "payload.parts.headers", "field_name": "name", "values": ["Content-Type"]}]
    ],
    "title": "Response Filters"
  })");
  // The complete property is compared, so any change to a description or an example in the model
  // has to be repeated in the text above.
  EXPECT_EQ(schema["properties"]["response_fields"], fields);
  EXPECT_EQ(schema["properties"]["response_filters"], filters);
  // The examples keep their key order.
  EXPECT_EQ(schema["properties"]["response_filters"]["examples"][1][0].dump(),
            R"({"type":"string_list","root":"payload.headers","field_name":"name","values":["Content-Type","Authorization"]})");

  // The filter records publish their tags, defaults and descriptions.
  const Json& defs = schema["$defs"];
  EXPECT_EQ(defs["CustomFieldFilter"]["discriminator"]["propertyName"], "type");
  // One entry for each kind of filter; adding a kind changes this count.
  EXPECT_EQ(defs["CustomFieldFilter"]["oneOf"].size(), 6u);
  EXPECT_EQ(defs["StringFilter"]["description"], "Filter items by string value.");
  // The other properties of the record, such as ignore_case, have defaults and so are not
  // required.
  EXPECT_EQ(defs["StringFilter"]["required"], J(R"(["field_name", "value"])"));
  EXPECT_EQ(defs["StringFilter"]["properties"]["ignore_case"]["default"], true);
  EXPECT_EQ(defs["NumberRangeFilter"]["properties"]["type"]["const"], "number_range");
  // The keys are collected by iteration because their order in the published schema is itself
  // under test.
  Json order = Json::array();
  for (auto it = defs["StringListFilter"]["properties"].begin(); it != defs["StringListFilter"]["properties"].end(); ++it)
    order.push_back(it.key());
  EXPECT_EQ(order, J(R"(["field_name", "root", "type", "values", "ignore_case"])"));
}

TEST(BaseRequestModel, OptionalFields) {
  // A missing field and an explicit null must both end as an unset optional.
  for (const char* body : {"{}", R"({"response_fields": null, "response_filters": null})"}) {
    auto r = vaxo_model::parse<BaseRequestModel>(J(body));
    EXPECT_FALSE(r.response_fields);
    EXPECT_FALSE(r.response_filters);
  }
  auto r = vaxo_model::parse<BaseRequestModel>(
      J(R"({"response_fields": ["id"], "response_filters": [{"type": "number", "field_name": "n", "value": 3}]})"));
  ASSERT_TRUE(r.response_filters);
  EXPECT_EQ(r.response_filters->at(0).field_name(), "n");
  // A bare string is not wrapped into a list of one.
  EXPECT_THROW(vaxo_model::parse<BaseRequestModel>(J(R"({"response_fields": "id"})")), vaxo_model::ValidationError);
  // A path past the dot-path bounds is refused where it is read.
  std::string deep = "a";
  // Builds a path of 1001 segments, 2001 characters long.
  for (int i = 0; i < 1000; ++i) deep += ".a";
  // The valid "id" beside it does not help: one bad path fails the whole request.
  EXPECT_THROW(vaxo_model::parse<BaseRequestModel>(vaxo_model::Json{{"response_fields", {"id", deep}}}),
               vaxo_model::ValidationError);
  // The "type" tag selects the filter record, so a tag that names none of them cannot be parsed.
  EXPECT_THROW(vaxo_model::parse<BaseRequestModel>(J(R"({"response_filters": [{"type": "nope"}]})")),
               vaxo_model::ValidationError);
}

// ---------------------------------------------------------------- uploaded files

struct UploadRequest : BaseRequestModel {
  // Required, unlike extra: the empty object in FieldAcceptsOnlyAttachments is refused for lack of
  // it.
  InputFile file;
  std::optional<std::vector<InputFile>> extra;
  VAXO_RECORD(UploadRequest, BaseRequestModel, "Upload.", VAXO_FIELD(file, "The file"), VAXO_FIELD(extra, "More"));
};

// Builds the file through InputFile but returns a plain UploadFile. The type matters because
// std::any remembers the exact type it was given, and the tests need to hand over an upload that
// is not yet an InputFile.
vaxo_web::UploadFile upload(const std::string& content, const std::string& filename) {
  vaxo_web::Headers headers{{"Content-Type", "text/csv"}};
  auto file = InputFile::from_bytes(content, filename, headers);
  return static_cast<vaxo_web::UploadFile>(file);
}

TEST(InputFile, SchemaIsBinaryStringAndFresh) {
  // Compared without regard to key order.
  auto unordered = [](const Json& j) { return nlohmann::json::parse(j.dump()); };
  Json a = vaxo_model::json_schema<InputFile>();
  // Both sides are parsed again into plain nlohmann::json, which sorts its keys, so only the
  // content counts.
  EXPECT_EQ(unordered(a), unordered(J(R"({"type": "string", "format": "binary"})")));
  // Changes the caller's schema and then asks again: the second answer must be untouched, which
  // fails if the calls hand out one shared object.
  a["format"] = "changed";
  EXPECT_EQ(unordered(vaxo_model::json_schema<InputFile>()), unordered(J(R"({"type": "string", "format": "binary"})")));
  EXPECT_EQ(vaxo_model::json_schema<UploadRequest>()["properties"]["file"]["format"], "binary");
}

TEST(InputFile, ValidateKeepsOrConverts) {
  auto plain = upload("a,b\n1,2\n", "data.csv");
  InputFile converted = InputFile::validate(std::any(plain));
  EXPECT_EQ(converted.filename, "data.csv");
  // Two lines of four bytes each, counting the line breaks.
  EXPECT_EQ(converted.size, 8u);
  EXPECT_EQ(converted.content_type, "text/csv");
  EXPECT_EQ(converted.storage, plain.storage);  // same content, nothing copied
  EXPECT_EQ(converted.read(), "a,b\n1,2\n");

  // A shared pointer to an InputFile is accepted as well, and the result still refers to the same
  // storage.
  auto shared = std::make_shared<InputFile>(converted);
  EXPECT_EQ(InputFile::validate(std::any(shared)).storage, converted.storage);

  try {
    // A string is refused even when it looks like a file name, since it carries no content.
    InputFile::validate(std::any(std::string("data.csv")));
    FAIL();
  } catch (const vaxo_model::ValueError& e) {
    // rfind with position 0 tests for a prefix. The rest of the message, after "got ", is left
    // open here.
    EXPECT_EQ(std::string(e.what()).rfind("Expected UploadFile, got ", 0), 0u) << e.what();
  }
  // An upload without a name converts to a file without one.
  vaxo_web::UploadFile nameless;
  EXPECT_EQ(InputFile::validate(std::any(nameless)).filename, "");
}

TEST(InputFile, FieldAcceptsOnlyAttachments) {
  // A reference points into this list by index from 0, so attachment_ref(1) is "two.txt".
  std::vector<std::any> attachments{upload("x", "one.txt"), upload("yy", "two.txt")};
  // The references are resolved while the body is parsed, which is why the attachments are passed
  // to parse along with the JSON.
  auto req = vaxo_model::parse<UploadRequest>(Json{{"file", attachment_ref(1)}, {"extra", {attachment_ref(0)}}},
                                              "body", &attachments);
  EXPECT_EQ(req.file.filename, "two.txt");
  EXPECT_EQ(req.file.read(), "yy");
  ASSERT_TRUE(req.extra);
  EXPECT_EQ(req.extra->at(0).filename, "one.txt");

  // In order: a file name, some other text, an index past the two attachments, a reference whose
  // index is a string, and a body without the required file. None may be taken for an upload, even
  // where the text matches the name of an attachment.
  const Json bad[] = {Json{{"file", "two.txt"}}, Json{{"file", "eXk="}}, Json{{"file", attachment_ref(7)}},
                      Json{{"file", Json{{"$attachment", "0"}}}}, Json::object()};
  for (const Json& body : bad) {
    EXPECT_THROW(vaxo_model::parse<UploadRequest>(body, "body", &attachments), vaxo_model::ValidationError)
        << body.dump();
  }
  // A JSON body has no attachments: a reference alone is no file.
  EXPECT_THROW(vaxo_model::parse<UploadRequest>(Json{{"file", attachment_ref(0)}}), vaxo_model::ValidationError);
  // An attachment that is no upload fails too.
  std::vector<std::any> wrong{std::string("text")};
  // The index is valid this time; what fails is the type held at that position, a string instead
  // of an upload.
  EXPECT_THROW(vaxo_model::parse<UploadRequest>(Json{{"file", attachment_ref(0)}}, "body", &wrong),
               vaxo_model::ValidationError);
}

}  // namespace
