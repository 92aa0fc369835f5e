// The parameter maps of Google calls and the meta of Google list answers.
#include <gtest/gtest.h>

#include "vaxo_model/model.h"
#include "vaxo_server_plugins/google/response/pagination.h"
#include "vaxo_server_plugins/google/services/base.h"

namespace {

using vaxo_core::Json;
namespace google = vaxo_server_plugins::google;

TEST(GoogleServicesTest, FilterNoneParamsDropsOnlyNullAtTopLevel) {
  // Only "a" goes. Zero, the empty string, false and the empty array are values a caller may mean
  // to send, and the null inside "f" stays because nested objects are not searched.
  const Json params = {{"a", nullptr}, {"b", 0},          {"c", ""},
                       {"d", false},   {"e", Json::array()}, {"f", {{"g", nullptr}}}};
  // A copy, to show that the filter returns a new object and leaves its argument alone.
  const Json before = params;
  const Json out = google::services::filter_none_params(params);
  EXPECT_EQ(out.dump(), R"({"b":0,"c":"","d":false,"e":[],"f":{"g":null}})");
  EXPECT_EQ(params, before);
  EXPECT_EQ(google::services::filter_none_params(Json::object()), Json::object());
}

// A "nextPageToken" that is present and not null means a further page, even when it is empty;
// missing and null both mean the last page. Comparing the dumped text also fixes the order of the
// members, "has_next" first.
TEST(GoogleServicesTest, PageMetaFromNextPageToken) {
  const struct {
    const char* name;
    Json answer;
    const char* meta;
  } cases[] = {
      {"further page", {{"groups", Json::array()}, {"nextPageToken", "tok"}}, R"({"has_next":true,"forwards_cursor":"tok"})"},
      {"empty token", {{"nextPageToken", ""}}, R"({"has_next":true,"forwards_cursor":""})"},
      {"last page", {{"groups", Json::array()}}, R"({"has_next":false,"forwards_cursor":null})"},
      {"null token", {{"nextPageToken", nullptr}}, R"({"has_next":false,"forwards_cursor":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(google::response::page_meta(c.answer).dump(), c.meta);
  }
}

// The documented meta: both fields required, the cursor nullable for the last page.
TEST(GoogleServicesTest, PaginationMetaSchema) {
  const Json schema = vaxo_model::json_schema<google::response::PaginationMeta>();
  EXPECT_EQ(schema["description"], "Pagination metadata.");
  EXPECT_EQ(schema["required"], Json::array({"has_next", "forwards_cursor"}));
  const Json& cursor = schema["properties"]["forwards_cursor"];
  EXPECT_EQ(cursor["description"], "Cursor for forward pagination");
  // Looks for "null" anywhere in the cursor's schema, so the test does not depend on how the
  // schema expresses a nullable field.
  EXPECT_NE(cursor.dump().find("null"), std::string::npos) << cursor.dump();
  EXPECT_EQ(schema["properties"]["has_next"]["description"], "Whether there are more data to fetch");
}

}  // namespace
