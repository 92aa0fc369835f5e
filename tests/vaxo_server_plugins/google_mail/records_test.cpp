// The mail request and response records as callers and tools see them: defaults against explicit
// nulls, type checks only, field order, published descriptions byte for byte (the palette text
// and the runs of blanks) and the declared answer shapes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vaxo_model/model.h"
#include "vaxo_server_plugins/google_mail/requests/attachments.h"
#include "vaxo_server_plugins/google_mail/requests/auto_reply.h"
#include "vaxo_server_plugins/google_mail/requests/drafts.h"
#include "vaxo_server_plugins/google_mail/requests/emails.h"
#include "vaxo_server_plugins/google_mail/requests/labels.h"
#include "vaxo_server_plugins/google_mail/requests/threads.h"
#include "vaxo_server_plugins/google_mail/responses/attachments.h"
#include "vaxo_server_plugins/google_mail/responses/drafts.h"
#include "vaxo_server_plugins/google_mail/responses/emails.h"
#include "vaxo_server_plugins/google_mail/responses/labels.h"
#include "vaxo_server_plugins/handler/input.h"

namespace {

using vaxo_model::Json;
using namespace vaxo_server_plugins::google_mail::requests;
namespace responses = vaxo_server_plugins::google_mail::responses;

// The descriptions contain long runs of blanks that are hard to count by eye. Building them by
// length keeps the expected texts readable and their widths exact.
const std::string k12(12, ' ');
const std::string k13(13, ' ');
const std::string k17(17, ' ');

// An unknown field makes at() throw, so a misspelt name cannot pass unnoticed. A field that exists
// without a description gives an empty string instead.
template <class T>
std::string description_of(const std::string& field) {
  return vaxo_model::json_schema<T>().at("properties").at(field).value("description", "");
}

// Returns the names in the order the schema object holds them. The order test below relies on that
// being declaration order and not alphabetical order.
template <class T>
std::vector<std::string> schema_fields() {
  // The schema is kept in a local because items() only refers to it; looping over a temporary
  // would leave the loop reading a destroyed object.
  const Json schema = vaxo_model::json_schema<T>();
  std::vector<std::string> names;
  for (const auto& [name, value] : schema.at("properties").items()) names.push_back(name);
  return names;
}

// A schema with no "required" entry counts as requiring nothing, which is the result expected for
// ListDraftResponse.
template <class T>
std::vector<std::string> required_fields() {
  const Json schema = vaxo_model::json_schema<T>();
  std::vector<std::string> names;
  for (const auto& name : schema.value("required", Json::array())) names.push_back(name);
  return names;
}

// A round trip: the body is parsed into the record and the record written back as JSON, so the
// result shows defaults and explicit nulls as the record holds them. Each instance is a plain
// function, which lets the tables below store its address.
template <class T>
Json dumped(const Json& body) {
  return vaxo_model::dump(vaxo_model::parse<T>(body, "body"));
}

// Only a ValidationError counts as a refusal. Another exception passes through and fails the test,
// so a crash in parsing is not mistaken for a proper refusal.
template <class T>
bool refused(const Json& body) {
  try {
    vaxo_model::parse<T>(body, "body");
    return false;
  } catch (const vaxo_model::ValidationError&) {
    return true;
  }
}

// Left out, a field takes its default; sent as null, it stays null (also where the default is
// something else). Each row: a record, the body with only what it requires, and the fields
// whose default is not null with that default.
TEST(GoogleMailRecordsTest, DefaultsLeftOutAndExplicitNullsKept) {
  struct Row {
    const char* name;
    // A function pointer hides the record type, so rows for different records fit in one vector.
    Json (*parse_dump)(const Json&);
    Json minimal;
    Json defaults;  // {field: default} for every field with a non-null default
    // A selection, not the full list: for each record it takes the fields whose default is
    // something else, where a null could wrongly turn into the default, and mostly adds one or
    // more that are null anyway.
    std::vector<std::string> null_fields;
  };
  const std::vector<Row> rows = {
      {"CreateEmailsRequest", &dumped<CreateEmailsRequest>, {{"mail_to", Json::array()}},
       {{"include_signature", false}},
       {"include_signature", "in_reply_to", "references", "thread_id", "mail_cc", "mail_attachments"}},
      {"CreateDraftRequest", &dumped<CreateDraftRequest>, Json::object(), Json::object(), {"mail_to", "mail_from"}},
      {"ModifyDraftRequest", &dumped<ModifyDraftRequest>, {{"draft_id", "d1"}}, Json::object(), {"mail_to"}},
      {"ListEmailsRequest", &dumped<ListEmailsRequest>, Json::object(), {{"include_spam_trash", false}},
       {"include_spam_trash", "query", "label_ids"}},
      {"GetEmailDetailsRequest", &dumped<GetEmailDetailsRequest>, {{"email_id", ""}},
       {{"format", "full"}, {"decode", false}}, {"format", "decode", "metadata_headers"}},
      {"ListDraftRequest", &dumped<ListDraftRequest>, Json::object(), {{"include_spam_trash", false}, {"query", ""}},
       {"include_spam_trash", "query", "max_results"}},
      {"GetDraftRequest", &dumped<GetDraftRequest>, {{"draft_id", "d1"}}, {{"format", "full"}, {"decode", false}},
       {"format", "decode"}},
      {"ListThreadsRequest", &dumped<ListThreadsRequest>, Json::object(), {{"include_spam_trash", false}},
       {"include_spam_trash", "query"}},
      {"GetThreadDetailsRequest", &dumped<GetThreadDetailsRequest>, {{"thread_id", ""}},
       {{"format", "full"}, {"decode", false}}, {"format", "decode"}},
      {"CreateLabelsRequest", &dumped<CreateLabelsRequest>, {{"name", ""}},
       {{"label_list_visibility", "labelShow"}, {"message_list_visibility", "show"}, {"type", "user"}},
       {"label_list_visibility", "message_list_visibility", "type", "bgcolor"}},
      {"ModifyLabelsRequest", &dumped<ModifyLabelsRequest>, {{"label_id", "L1"}},
       {{"label_list_visibility", "labelShow"}, {"message_list_visibility", "show"}, {"type", "user"}},
       {"type", "name", "textcolor"}},
      {"TotalEmailPerLabelRequest", &dumped<TotalEmailPerLabelRequest>, Json::object(), Json::object(), {"waiting"}},
      {"SetAutoReplySettingsRequest", &dumped<SetAutoReplySettingsRequest>, Json::object(),
       {{"enable_auto_reply", false}, {"restrict_to_contacts", false}, {"restrict_to_domain", false}},
       {"enable_auto_reply", "restrict_to_contacts", "restrict_to_domain", "start_time"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // First pass: only the required fields are sent, so each other value in the result is a
    // default.
    const Json left_out = row.parse_dump(row.minimal);
    for (const auto& [field, value] : left_out.items()) {
      // The two response_ fields come from the common base and are not checked here. Fields of the
      // minimal body hold what was sent, not a default.
      if (field == "response_fields" || field == "response_filters" || row.minimal.contains(field)) continue;
      // A field missing from the row's defaults is expected to be null. The loop visits the whole
      // dump, so a new field with a non-null default fails until it is listed. For
      // CreateEmailsRequest, include_signature must be false and the remaining unsent fields null.
      const Json expected = row.defaults.contains(field) ? row.defaults.at(field) : Json(nullptr);
      EXPECT_EQ(value, expected) << field;
    }
    // Second pass: the same body plus explicit nulls. For GetEmailDetailsRequest, format gives
    // "full" in the first pass and must give null in this one.
    Json with_nulls = row.minimal;
    for (const auto& field : row.null_fields) with_nulls[field] = nullptr;
    const Json kept = row.parse_dump(with_nulls);
    // at() throws when the key is missing, so a dump that dropped null fields would fail too, not
    // just one that replaced them.
    for (const auto& field : row.null_fields) EXPECT_TRUE(kept.at(field).is_null()) << field;
  }
}

TEST(GoogleMailRecordsTest, RecordsCheckTypesAndNothingElse) {
  // Accepted as they are: no address, id, length, palette or value-set check, no splitting.
  const Json odd_send{{"mail_to", {"a@x.com, b@x.com", "not an address"}},
                      {"mail_from", "nobody"},
                      {"mail_subject", ""},
                      {"thread_id", ""}};
  // The first entry holds two addresses in one text and must come back as one entry, next to one
  // that is no address at all.
  EXPECT_EQ(dumped<CreateEmailsRequest>(odd_send).at("mail_to"), odd_send.at("mail_to"));
  EXPECT_EQ(dumped<CreateEmailsRequest>(odd_send).at("mail_subject"), "");
  // The name of 300 blanks is tested by the parse not throwing; only the colour is compared
  // afterwards.
  const Json label{{"name", std::string(300, ' ')}, {"bgcolor", "RED"}, {"type", "other"}};
  EXPECT_EQ(dumped<CreateLabelsRequest>(label).at("bgcolor"), "RED");
  EXPECT_EQ(dumped<ListEmailsRequest>({{"max_results", -5}}).at("max_results"), -5);
  // A change request that names no change is still a valid record, with add_labels null.
  EXPECT_EQ(dumped<ModifyEmailRequest>({{"email_id", "m1"}}).at("add_labels"), nullptr);

  // As in the table above, a function pointer lets one list hold checks for several record types.
  struct Refusal {
    const char* name;
    bool (*check)(const Json&);
    Json body;
  };
  // Each body breaks a single rule, so a refusal can be traced to it: a required field left out, a
  // list where one string is declared, a number where a string is, text in place of a file, or a
  // format outside its set.
  const std::vector<Refusal> refusals = {
      {"send without mail_to", &refused<CreateEmailsRequest>, {{"mail_subject", "s"}}},
      {"modify draft without draft_id", &refused<ModifyDraftRequest>, {{"mail_to", {"a@x.com"}}}},
      {"label_ids as a list", &refused<ListEmailsRequest>, {{"label_ids", {"INBOX"}}}},
      {"thread label_ids as a list", &refused<ListThreadsRequest>, {{"label_ids", {"INBOX"}}}},
      {"draft query as a list", &refused<ListDraftRequest>, {{"query", {"a", "b"}}}},
      {"message format in capitals", &refused<GetEmailDetailsRequest>, {{"email_id", "m"}, {"format", "FULL"}}},
      {"thread format raw", &refused<GetThreadDetailsRequest>, {{"thread_id", "t"}, {"format", "raw"}}},
      {"attachment without attachment_id", &refused<GetAttachmentsRequest>, {{"message_id", "m"}}},
      {"auto-reply date as a number", &refused<SetAutoReplySettingsRequest>, {{"start_time", 1684108800000}}},
      {"label without name", &refused<CreateLabelsRequest>, Json::object()},
      {"attachment given as text", &refused<CreateDraftRequest>, {{"mail_attachments", {"report.pdf"}}}},
  };
  for (const auto& r : refusals) EXPECT_TRUE(r.check(r.body)) << r.name;
  // The counterpart of the refusal of "raw" for threads: the set of formats depends on the record,
  // and a draft accepts it.
  EXPECT_EQ(dumped<GetDraftRequest>({{"draft_id", "d"}, {"format", "raw"}}).at("format"), "raw");
  // Required means present, not filled: two empty ids are accepted.
  EXPECT_EQ(dumped<GetAttachmentsRequest>({{"message_id", ""}, {"attachment_id", ""}}).at("message_id"), "");
}

// Inherited fields come before a record's own ones, base class by base class: the two response_
// fields, then the shared compose fields, then what the record adds.
TEST(GoogleMailRecordsTest, FieldOrderBaseFieldsFirst) {
  EXPECT_EQ(schema_fields<ModifyDraftRequest>(),
            (std::vector<std::string>{"response_fields", "response_filters", "mail_cc", "mail_bcc", "mail_from",
                                      "mail_subject", "mail_body", "mail_attachments", "draft_id", "mail_to"}));
  EXPECT_EQ(schema_fields<CreateEmailsRequest>(),
            (std::vector<std::string>{"response_fields", "response_filters", "mail_cc", "mail_bcc", "mail_from",
                                      "mail_subject", "mail_body", "mail_attachments", "mail_to", "in_reply_to",
                                      "references", "thread_id", "include_signature"}));
  // The required name comes last, after optional fields, because it is the record's own and the
  // others are inherited. Moving a field between base and record changes this published order.
  EXPECT_EQ(schema_fields<CreateLabelsRequest>(),
            (std::vector<std::string>{"response_fields", "response_filters", "label_list_visibility",
                                      "message_list_visibility", "type", "bgcolor", "textcolor", "name"}));
  // One required field among thirteen; the others may be left out.
  EXPECT_EQ(required_fields<CreateEmailsRequest>(), std::vector<std::string>{"mail_to"});
  // The uploads: a list of binary strings over HTTP.
  const std::string attachments = vaxo_model::json_schema<CreateEmailsRequest>().at("properties").at("mail_attachments").dump();
  // Searching the dumped text leaves open how deeply the array is nested in the schema. It does
  // rely on the dump being compact, with no blank after the colon.
  EXPECT_NE(attachments.find(R"("format":"binary")"), std::string::npos) << attachments;
  EXPECT_NE(attachments.find(R"("type":"array")"), std::string::npos) << attachments;
}

// A format is an inline set of strings, not a named type with a description of its own; a
// value outside it is refused as a literal.
TEST(GoogleMailRecordsTest, FormatsAreInlineSetsOfStrings) {
  // The values are compared as an array, so their order is fixed as well as their number.
  const Json messages = {{"enum", {"full", "raw", "metadata", "minimal"}}, {"type", "string"}};
  // The thread set has no "raw", which is why the two expected shapes are kept apart.
  const Json threads = {{"enum", {"full", "metadata", "minimal"}}, {"type", "string"}};
  const struct {
    const char* name;
    Json schema;
    Json expected;
  } cases[] = {
      {"email details", vaxo_model::json_schema<GetEmailDetailsRequest>(), messages},
      {"draft", vaxo_model::json_schema<GetDraftRequest>(), messages},
      {"thread details", vaxo_model::json_schema<GetThreadDetailsRequest>(), threads},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json& format = c.schema.at("properties").at("format");
    // A field that may be null is published as a choice of two, the set first and null second; the
    // array comparison fixes that order.
    EXPECT_EQ(format.at("anyOf"), Json::array({c.expected, {{"type", "null"}}})) << format.dump();
    EXPECT_EQ(format.at("default"), "full");
    for (const char* named : {"MessageFormat", "ThreadFormat"}) EXPECT_FALSE(c.schema["$defs"].contains(named));
  }
  // Written out instead of using refused() because the error's type and text are needed here.
  // Reaching FAIL means that the parse accepted the value.
  try {
    vaxo_model::parse<GetEmailDetailsRequest>(Json{{"email_id", "m"}, {"format", "FULL"}}, "body");
    FAIL() << "a format in capitals is refused";
  } catch (const vaxo_model::ValidationError& e) {
    // ASSERT, not EXPECT: the next checks index the first error and must not run on an empty list.
    ASSERT_EQ(e.errors().size(), 1u);
    EXPECT_EQ(e.errors()[0].type, "literal_error");
    // The message names the values in schema order, with "or" before the last, so reordering the
    // set changes this text too.
    EXPECT_EQ(e.errors()[0].msg, "Input should be 'full', 'raw', 'metadata' or 'minimal'");
  }
}

TEST(GoogleMailRecordsTest, PublishedDescriptionsByteForByte) {
  const std::string palette = ColorField::COLOR_DESCRIPTION;
  // The exact length catches a character added or lost anywhere, including the middle, which the
  // start and end checks do not cover.
  EXPECT_EQ(palette.size(), 1019u);
  EXPECT_EQ(palette.rfind("Should be a hex color code (including the #). Use one of the predefined color values "
                          "from these values: #000000, #434343, ",
                          0),
            0u);
  EXPECT_NE(palette.find("#41236d, #83334c #464646, #e7e7e7"), std::string::npos);  // as published, no comma
  EXPECT_TRUE(palette.ends_with("#094228, #42d692, #16a765"));
  // Counting starts at "values: " so that the "#" in the introductory "(including the #)" is left
  // out. Each search then begins one character after the last hit, and the loop ends when nothing
  // more is found.
  std::size_t codes = 0;
  for (std::size_t at = palette.find("values: "); (at = palette.find('#', at + 1)) != std::string::npos;) ++codes;
  // Counting "#" signs and not commas gives the right number even where two codes have no comma
  // between them.
  EXPECT_EQ(codes, 102u);

  // The ending shared by two of the address lists: a real line break followed by 12 blanks, unlike
  // the 13-blank runs below, which mostly stand without a line break.
  const std::string each = "\n" + k12 + "Each item must be a string containing a valid email address.";
  struct Case {
    const char* name;
    // Filled while the table is being built, so an unknown field throws before the first
    // comparison.
    std::string got;
    std::string expected;
  };
  // The two mail_to rows differ on purpose: the draft text carries the sentence about each item
  // and the send text does not. In "decode" the second gap is 17 blanks wide and the first 13, and
  // in "start_time" a line break comes before the first run only. These widths are part of the
  // published text, so tidying them on the record's side fails here.
  const std::vector<Case> cases = {
      {"bgcolor", description_of<CreateLabelsRequest>("bgcolor"), "Background color of the label. " + palette},
      {"textcolor", description_of<ModifyLabelsRequest>("textcolor"), "Text color of the label. " + palette},
      {"mail_cc", description_of<CreateDraftRequest>("mail_cc"), "A list of email addresses (carbon copy)." + each},
      {"draft mail_to", description_of<ModifyDraftRequest>("mail_to"),
       "A list of recipient email addresses (TO field)." + each},
      {"send mail_to", description_of<CreateEmailsRequest>("mail_to"), "A list of recipient email addresses (TO field)."},
      {"references", description_of<CreateEmailsRequest>("references"),
       "References header for email threading. Contains space-separated Message-IDs" + k13 +
           "of all emails in the conversation thread (chronological order)." + k13 +
           "For simple reply: same as in_reply_to. For long threads: '<msg1> <msg2> <msg3>'." + k13 +
           "Optional for Gmail (uses threadId primarily), but recommended for compatibility with other email "
           "clients."},
      {"decode", description_of<GetEmailDetailsRequest>("decode"),
       "Decode the email body." + k13 + "If set to True, the email body will be decoded from base64url encoding," +
           k17 + "you will get the email body as a string."},
      {"label type", description_of<CreateLabelsRequest>("type"),
       "The owner type for the label." + k13 + "User labels are created by the user and can be modified and deleted by" +
           k13 + "the user and can be applied to any message or thread." + k13 + "Can be 'user' or 'system'."},
      {"start_time", description_of<SetAutoReplySettingsRequest>("start_time"),
       "String format (yyyy-mm-dd) timestamp in milliseconds.\n" + k13 +
           "An optional start time for sending auto-replies (epoch ms)." + k13 +
           "When this is specified, Gmail will automatically reply only to" + k13 +
           "messages that it receives after the start time." + k13 +
           "If both `startTime` and `endTime` are specified, `startTime` must precede `endTime`."},
      {"attachment data", vaxo_model::json_schema<responses::Attachments>().at("properties").at("data").value("description", ""),
       "The body data of a MIME message part as a base64url encoded string." + k13 +
           "May be empty for MIME container types that have no message body" + k13 +
           "or when the body data is sent as a separate attachment." + k13 +
           "An attachment ID is present if the body data is contained in a separate attachment."},
      {"record", vaxo_model::json_schema<TotalEmailPerLabelRequest>().value("description", ""),
       "Total Email Per Label request model."},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports each text that differs, by its
  // row name.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(GoogleMailRecordsTest, ResponseRecordsDeclareTheAnswerShapes) {
  struct Row {
    const char* name;
    // Taken from the record's schema; expected holds the same list written by hand. Order counts
    // in the comparison.
    std::vector<std::string> required;
    std::vector<std::string> expected;
  };
  // A field with a default is not listed as required. That is why ListDraftResponse has an empty
  // list and Body needs only its size.
  const std::vector<Row> rows = {
      {"SimpleEmailResponse", required_fields<responses::SimpleEmailResponse>(), {"id", "thread_id"}},
      {"Body", required_fields<responses::Body>(), {"size"}},
      {"Part", required_fields<responses::Part>(), {"part_id", "mime_type", "body"}},
      {"Payload", required_fields<responses::Payload>(), {"mime_type", "body"}},
      {"Emails", required_fields<responses::Emails>(),
       {"id", "thread_id", "payload", "size_estimate", "history_id", "internal_date"}},
      {"ListEmailsResponse", required_fields<responses::ListEmailsResponse>(), {"result_size_estimate"}},
      {"ListDraftResponse", required_fields<responses::ListDraftResponse>(), {}},
      {"SendDraftResponse", required_fields<responses::SendDraftResponse>(), {"id", "thread_id"}},
      {"LabelStatsResponse", required_fields<responses::LabelStatsResponse>(), {"id", "name", "type"}},
  };
  for (const auto& row : rows) EXPECT_EQ(row.required, row.expected) << row.name;
  // Only Payload declares nested parts, so the published shape does not repeat itself below a
  // part.
  EXPECT_FALSE(vaxo_model::json_schema<responses::Part>().at("properties").contains("parts"));
  EXPECT_TRUE(vaxo_model::json_schema<responses::Payload>().at("properties").contains("parts"));

  // Gmail's camelCase form fills nothing: the envelope's snake_case form is what fits.
  EXPECT_TRUE(refused<responses::SimpleEmailResponse>({{"id", "m"}, {"threadId", "t"}}));
  // Two records are parsed from equal input without labels, then one list is changed. The other
  // must stay empty, which shows that the default list is not shared between records.
  auto a = vaxo_model::parse<responses::SimpleEmailResponse>(Json{{"id", "m"}, {"thread_id", "t"}}, "body");
  auto b = vaxo_model::parse<responses::SimpleEmailResponse>(Json{{"id", "m"}, {"thread_id", "t"}}, "body");
  a.label_ids.push_back("INBOX");
  EXPECT_TRUE(b.label_ids.empty());
  // Only the three required fields are given, so the rest show their defaults: 0 for a count and
  // an empty string for a colour, not null.
  const Json stats = dumped<responses::LabelStatsResponse>({{"id", "L"}, {"name", "n"}, {"type", "user"}});
  EXPECT_EQ(stats.at("messages_read"), 0);
  EXPECT_EQ(stats.at("bg_color"), "");
  // The same number of fields that the plug-in test expects for a label in the computed summary; a
  // field added to the record changes both numbers.
  EXPECT_EQ(stats.size(), 13u);
}

}  // namespace
