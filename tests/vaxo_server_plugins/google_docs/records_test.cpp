// The Docs request records as callers and tools see them: published descriptions, defaults
// against explicit nulls, bounds, the comment listing's date check, and what each refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vaxo_model/model.h"
#include "vaxo_server_plugins/google_docs/requests/comments.h"
#include "vaxo_server_plugins/google_docs/requests/copy.h"
#include "vaxo_server_plugins/google_docs/requests/documents.h"

namespace {

using vaxo_model::Json;
using namespace vaxo_server_plugins::google_docs::requests;

// Checks the Docs request records from two sides: the JSON schema published for each type, and the
// result of parsing a JSON body into it. Small templates reduce both to plain string lists,
// property names on one side and "location message" lines on the other, so the tests compare whole
// lists at once. Accepted bodies are also inspected field by field for defaults, nulls and values
// kept as sent. The tests share no state; each builds its own bodies.
template <class T>
Json schema_of() {
  return vaxo_model::json_schema<T>();
}

template <class T>
std::vector<std::string> field_names() {
  // Kept in a named local because the loop walks references into it; iterating over a temporary
  // schema would leave them dangling.
  const Json schema = schema_of<T>();
  std::vector<std::string> names;
  for (const auto& item : schema.at("properties").items()) names.push_back(item.key());
  return names;
}

// The messages of a refused body ("" when it passes).
template <class T>
std::vector<std::string> refusal(const Json& body) {
  // The parsed record is thrown away, as only acceptance matters here, and an accepted body gives
  // an empty vector. Exceptions other than ValidationError are not caught, so they fail the
  // calling test instead of passing for a refusal.
  try {
    vaxo_model::parse<T>(body, "body");
    return {};
  } catch (const vaxo_model::ValidationError& e) {
    std::vector<std::string> out;
    // The location is dumped as JSON text, so a bad page size reads ["body","page_size"] followed
    // by the message, and a list element adds its index as a bare number.
    for (const auto& error : e.errors()) out.push_back(error.loc.dump() + " " + error.msg);
    return out;
  }
}

// The name lists are compared in order, so moving a field fails just as adding or dropping one
// does.
TEST(GoogleDocsRecordsTest, PublishedFieldsAndDescriptions) {
  EXPECT_EQ(field_names<ListCommentsRequest>(),
            (std::vector<std::string>{"response_fields", "response_filters", "document_id", "page_size", "page_token",
                                      "include_deleted", "start_modified_time", "end_modified_time"}));
  EXPECT_EQ(field_names<SummarizeCommentsRequest>(),
            (std::vector<std::string>{"response_fields", "response_filters", "document_id"}));
  EXPECT_EQ(field_names<CopyRequest>(),
            (std::vector<std::string>{"source_document_id", "start_index", "end_index", "destination_document_id",
                                      "destination_index", "add_ending_page_break"}));

  // The descriptions hold long runs of spaces and no line breaks, and are compared exactly: 12
  // spaces between the page size sentences, 13 in the date and batch descriptions.
  const std::string s12(12, ' '), s13(13, ' ');
  const Json list = schema_of<ListCommentsRequest>();
  EXPECT_EQ(list["description"], "List comment request model.");
  EXPECT_EQ(list["properties"]["page_size"]["description"],
            "The maximum number of replies to return per page." + s12 + "Default value is 30." + s12 +
                "Minimum value is 1." + s12 + "Maximum value is 100.");
  EXPECT_EQ(list["properties"]["start_modified_time"]["description"],
            "Filter the comments after when the last time the reply was modified" + s13 +
                "(RFC 3339 date-time) example: 2022-01-01T00:00:00Z");
  const Json batch = schema_of<BatchUpdateDocumentRequest>();
  EXPECT_EQ(batch["properties"]["requests"]["description"],
            "List of Google Docs API requests to perform in batch." + s13 +
                "It is a list of updates to apply to the document." + s13 +
                "Docs: https://developers.google.com/docs/api/reference/rest/v1/documents/request");
  // A starts-with check: searching backwards from position 0 can match only there, so the result
  // is 0 for the right prefix and npos otherwise. The rest of the text is left unchecked.
  EXPECT_EQ(batch["properties"]["write_control"]["description"].get<std::string>().rfind(
                "Provides control over how write requests are executed.Docs: https://", 0),
            0u);
  EXPECT_EQ(schema_of<CopyRequest>()["properties"]["destination_index"]["description"],
            "Index in the destination document to paste the content");
  EXPECT_EQ(schema_of<UpdateDocumentMarkdownRequest>()["description"], "Update document request model.");
}

TEST(GoogleDocsRecordsTest, DefaultsNullsAndBounds) {
  const auto listed = vaxo_model::parse<ListCommentsRequest>({{"document_id", "d"}}, "body");
  EXPECT_EQ(listed.page_size, 30);
  // One joined condition, so a single field that is set fails it without telling which.
  EXPECT_FALSE(listed.page_token || listed.include_deleted || listed.start_modified_time || listed.end_modified_time ||
               listed.response_fields || listed.response_filters);
  // An explicit null is not the same as leaving the field out: it replaces the default of 30 with
  // no value.
  EXPECT_EQ(vaxo_model::parse<ListCommentsRequest>({{"document_id", "d"}, {"page_size", nullptr}}, "body").page_size,
            std::nullopt);

  const auto copy = vaxo_model::parse<CopyRequest>(
      {{"source_document_id", "s"}, {"destination_document_id", "d"}, {"destination_index", 5},
       {"response_fields", {"x"}}},
      "body");
  EXPECT_EQ(copy.start_index, std::nullopt);
  EXPECT_EQ(copy.end_index, std::nullopt);
  EXPECT_EQ(copy.add_ending_page_break, false);
  // The body above carried response_fields, which CopyRequest does not declare. Parsing accepts
  // the extra key and drops it, so it does not come back in the dump.
  EXPECT_EQ(vaxo_model::dump(copy).contains("response_fields"), false);

  const Json comment = {{"document_id", "d"}};
  // Takes the body by value, so each case edits its own copy and the shared base stays as it is.
  // The key is added, or overwritten if already there.
  auto with = [](Json body, const char* key, Json value) {
    body[key] = std::move(value);
    return body;
  };
  const Json copy_base = {{"source_document_id", "s"}, {"destination_document_id", "d"}};
  // The refusals are computed while this table is built, so every body is parsed before the loop
  // compares anything. The bounds are tried on both sides: 1 and 100 pass, 0 and 101 do not, while
  // the document listing takes -5 and 100000. A missing field and a null one are refused with
  // different messages. List positions count from 0: in the list of an empty object and "x", the
  // error is at index 1.
  const struct {
    const char* name;
    std::vector<std::string> refused;  // empty: passes
    std::vector<std::string> expected;
  } cases[] = {
      {"page_size 1", refusal<ListCommentsRequest>(with(comment, "page_size", 1)), {}},
      {"page_size 100", refusal<ListCommentsRequest>(with(comment, "page_size", 100)), {}},
      {"page_size 0", refusal<ListCommentsRequest>(with(comment, "page_size", 0)),
       {R"(["body","page_size"] Input should be greater than or equal to 1)"}},
      {"page_size 101", refusal<ListCommentsRequest>(with(comment, "page_size", 101)),
       {R"(["body","page_size"] Input should be less than or equal to 100)"}},
      {"list documents any page size", refusal<GetListDocumentsRequest>({{"page_size", -5}}), {}},
      {"list documents large page size", refusal<GetListDocumentsRequest>({{"page_size", 100000}}), {}},
      {"empty requests", refusal<BatchUpdateDocumentRequest>({{"document_id", "d"}, {"requests", Json::array()}}), {}},
      {"no requests", refusal<BatchUpdateDocumentRequest>({{"document_id", "d"}}),
       {R"(["body","requests"] Field required)"}},
      {"null requests", refusal<BatchUpdateDocumentRequest>({{"document_id", "d"}, {"requests", nullptr}}),
       {R"(["body","requests"] Input should be a valid list)"}},
      {"request not an object",
       refusal<BatchUpdateDocumentRequest>({{"document_id", "d"}, {"requests", Json::array({Json::object(), "x"})}}),
       {R"(["body","requests",1] Input should be a valid dictionary)"}},
      {"copy without destination index", refusal<CopyRequest>(copy_base), {R"(["body","destination_index"] Field required)"}},
      {"copy with null destination index", refusal<CopyRequest>(with(copy_base, "destination_index", nullptr)),
       {R"(["body","destination_index"] Input should be a valid integer)"}},
      {"summary without document", refusal<SummarizeCommentsRequest>(Json::object()),
       {R"(["body","document_id"] Field required)"}},
  };
  // The name is printed on a mismatch, and the remaining cases still run.
  for (const auto& c : cases) EXPECT_EQ(c.refused, c.expected) << c.name;
}

TEST(GoogleDocsRecordsTest, CommentTimesAreCheckedAndKeptAsSent) {
  // Passing the check must not rewrite the value: the +07:00 offset is not converted to UTC, a
  // bare date gains no time, and a space between date and time is not turned into "T".
  for (const char* kept : {"2022-01-01T00:00:00Z", "2022-01-01T00:00:00+07:00", "2022-01-01", "2022-01-01 08:30", ""}) {
    const auto request =
        vaxo_model::parse<ListCommentsRequest>({{"document_id", "d"}, {"start_modified_time", kept}}, "body");
    EXPECT_EQ(request.start_modified_time, kept);
    EXPECT_EQ(vaxo_model::parse<ListCommentsRequest>({{"document_id", "d"}, {"end_modified_time", kept}}, "body")
                  .end_modified_time,
              kept);
  }
  // The location is the body as a whole; only the message tells which of the two times was bad.
  const std::string start = R"(["body"] Value error, Invalid date format for start_modified_time: Date must be in RFC 3339 format)";
  const std::string end = R"(["body"] Value error, Invalid date format for end_modified_time: Date must be in RFC 3339 format)";
  // A null time is accepted, which lets the end time be tested alone. Month 13 has the right shape
  // but is still refused, so the check looks at values and not just at the pattern.
  const struct {
    Json start_time, end_time;
    std::string expected;
  } cases[] = {
      {"01/02/2022", nullptr, start},
      {"2022-13-01T00:00:00Z", nullptr, start},
      {"01/02/2022", "2022-13-01", start},  // only the first bad field is reported
      {nullptr, "01/02/2022", end},
      {"2022-01-01", "tomorrow", end},
  };
  for (const auto& c : cases) {
    const auto refused = refusal<ListCommentsRequest>(
        {{"document_id", "d"}, {"start_modified_time", c.start_time}, {"end_modified_time", c.end_time}});
    // An assertion rather than an expectation, because the next line reads element 0, which does
    // not exist if the body was accepted.
    ASSERT_EQ(refused.size(), 1u) << c.start_time << " " << c.end_time;
    EXPECT_EQ(refused[0], c.expected);
  }
}

}  // namespace
