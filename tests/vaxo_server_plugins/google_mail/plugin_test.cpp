// The mail plug-in as the host makes it: identity, scopes, its route table (integration routes,
// the six groups in order, then "/userinfo"), which routes are tools, the credential its routes
// use, the route-level answers (compose routes from multipart forms, the label change's error
// text) and the attachment download's headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "support/task_worker.h"
#include "vaxo_core/crypto.h"
#include "vaxo_server_plugins/google_mail/tasks/label_stats_task.h"
#include "vaxo_tasks/task_app.h"
#include "vaxo_server_plugins/google_mail/plugin_fixture.h"
#include "vaxo_server_plugins/google_mail/routes/attachments.h"
#include "vaxo_server_plugins/handler/decorators.h"

namespace {

using vaxo_core::Json;
using vaxo_test::FakeResponse;
namespace mail_routes = vaxo_server_plugins::google_mail::routes;

// The empty subclass only gives this suite its own name; the helpers used below (plugin_, client_,
// gmail_, headers_, post, post_form, store) are inherited. GoogleTest builds a new fixture object
// for each test.
class GoogleMailPluginTest : public vaxo_test::google_mail::GoogleMailPluginFixture {};

// Compared as a whole vector, so position counts as well as presence: a new route must be inserted
// here at the place where the plug-in registers it, and "/userinfo" must stay last.
const std::vector<std::string> kMailPaths = {
    "/create_draft",      "/list_drafts",     "/send_draft",      "/get_draft",         "/modify_draft",
    "/list_labels",       "/total_email_perlabel", "/get_label_details", "/create_labels", "/modify_labels",
    "/delete_labels",     "/send_email",      "/list_emails",     "/get_email_details", "/modify_email",
    "/delete_email",      "/trash_email",     "/untrash_email",   "/list_threads",      "/thread_details",
    "/modify_thread",     "/get_auto_reply",  "/set_auto_reply",  "/get_attachment",    "/userinfo"};

TEST_F(GoogleMailPluginTest, IdentityScopesAndClientConfiguration) {
  EXPECT_EQ(plugin_->name(), "google_mail");
  EXPECT_EQ(plugin_->version(), "0.1.0");
  EXPECT_EQ(plugin_->description(), "Google Mail API plugin");
  // STREQ compares the characters; EXPECT_EQ on two C strings would compare their addresses.
  EXPECT_STREQ(vaxo_server_plugins::google_mail::GoogleMailApiPlugin::CACHE_STATE_PREFIX, "google-mail-cache-state-");
  // Vector equality makes order and duplicates count, so a scope that is added, dropped or moved
  // fails here.
  EXPECT_EQ(plugin_->scope(), (std::vector<std::string>{"openid", "https://mail.google.com/",
                                                        "https://www.googleapis.com/auth/userinfo.email",
                                                        "https://www.googleapis.com/auth/userinfo.profile",
                                                        "https://www.googleapis.com/auth/gmail.readonly",
                                                        "https://www.googleapis.com/auth/gmail.modify",
                                                        "https://www.googleapis.com/auth/gmail.send",
                                                        "https://www.googleapis.com/auth/gmail.compose",
                                                        "https://www.googleapis.com/auth/gmail.settings.basic"}));
  EXPECT_EQ(plugin_->mail_routes().integration_name(), "google_mail");
  // The "/userinfo" route set is the base's: it reads "google" integrations.
  EXPECT_EQ(plugin_->routes->integration_name(), "google");
}

TEST_F(GoogleMailPluginTest, RouteTableToolsAndDescriptions) {
  const auto routes = plugin_->router->get_routes();
  std::vector<std::string> paths;
  for (const auto& r : routes) paths.push_back(r.path);
  // The index of the first mail route. If "/create_draft" were absent, find would return end, the
  // slice compared below would be empty and the comparison with kMailPaths would fail.
  const auto first = std::find(paths.begin(), paths.end(), "/create_draft") - paths.begin();
  ASSERT_GT(first, 0);  // the integration routes come first
  EXPECT_EQ(std::vector<std::string>(paths.begin() + first, paths.end()), kMailPaths);

  // paths was filled from routes one for one, so the same offset marks the first mail route in
  // both.
  for (auto it = routes.begin() + first; it != routes.end(); ++it) {
    SCOPED_TRACE(it->path);
    EXPECT_EQ(it->method, vaxo_server_plugins::handler::HttpMethod::POST);
    // The expected value is the comparison itself: true for the attachment download and false for
    // the other mail routes, "/userinfo" included. A new route that is not a tool needs its own
    // exception here.
    EXPECT_EQ(vaxo_server_plugins::handler::is_excluded_from_mcp(*it->handler), it->path == "/get_attachment");
    EXPECT_FALSE(vaxo_server_plugins::handler::is_public(*it->handler));
    // A handler is named after its path without the leading slash, so "/send_email" gives
    // "send_email". The statistics route is the one exception, answering to "label_stats".
    const std::string expected_name = it->path == "/total_email_perlabel" ? "label_stats" : it->path.substr(1);
    EXPECT_EQ(it->handler->name(), expected_name);
  }
  // The iterator is dereferenced without a check against end, so the lambda may be called only
  // with a path that is in the table.
  auto handler_of = [&](const std::string& path) {
    return std::find_if(routes.begin(), routes.end(), [&](const auto& r) { return r.path == path; })->handler;
  };
  // Descriptions are compared whole, line breaks and indentation included, so reflowing the text
  // on the handler's side fails here.
  EXPECT_EQ(handler_of("/send_email")->description(),
            "Create a new email.\n\nArgs:\n    request: The request object.\n    http_headers: The HTTP headers.");
  EXPECT_EQ(handler_of("/create_draft")->description(),
            "Create a new draft.\n\nNote: To create a draft, you need to provide either the recipient's\n"
            "email address, subject, or the body of the email.\n\nArgs:\n    request: The request object.\n"
            "    http_headers: The HTTP headers.");
  EXPECT_EQ(handler_of("/get_auto_reply")->description(),
            "Get auto reply settings.\n\nArgs:\n    http_headers: The HTTP headers.");
}

// Whose token reaches Gmail: the caller's "google_mail" integration (named or default), the
// master key's default credential, never an integration of another Google plug-in, while
// "/userinfo" reads the caller's "google" integration.
TEST_F(GoogleMailPluginTest, CredentialComesFromTheMailIntegration) {
  // Filed under "google", not "google_mail". That one difference is what makes the same name fail
  // on a mail route and work on "/userinfo" further down.
  store("plain@example.com", stored_token(vaxo_test::google_mail::kMailToken), "google");
  // Reads the latest call that reached the fake Gmail, so it must run right after a request that
  // got through. With no call recorded, back() would have nothing to return.
  auto token_sent = [&]() { return gmail_.api_calls().back().header("Authorization"); };

  EXPECT_EQ(post("/list_labels", Json::object()).status, 200);
  EXPECT_EQ(token_sent(), "Bearer mail-token");

  // A copy, so that the integration name is not added to the headers the fixture keeps.
  auto named = headers_;
  named.set("x-vaxo-integration", "plain@example.com");
  // Both requests carry the same headers; only the route differs. The mail route looks among
  // "google_mail" integrations and answers 404, and the body check shows that the 404 is about the
  // integration and not about an unknown path.
  const auto foreign = client_->post("/connectors/google_mail/list_labels", Json::object(), named);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_NE(foreign.body.find("found on google_mail"), std::string::npos) << foreign.body;
  const auto userinfo = client_->post("/connectors/google_mail/userinfo", Json::object(), named);
  EXPECT_EQ(userinfo.status, 200) << userinfo.body;
  EXPECT_EQ(userinfo.json_body()["data"]["email"], "user@example.com");

  gmail_.accepted_token.clear();
  // These headers start empty and carry only the master key, so no integration is named. The
  // changed bearer value, master-token in place of mail-token, proves that the credential set here
  // was the one used.
  plugin_->with_authentication_scheme(gmail_.credentials("master-token", config_));
  vaxo_web::Headers master;
  master.set("X-Api-Key", vaxo_test::google::kMasterKey);
  EXPECT_EQ(client_->post("/connectors/google_mail/list_labels", Json::object(), master).status, 200);
  EXPECT_EQ(token_sent(), "Bearer master-token");
}

// The compose routes read multipart forms: list fields repeated or as JSON texts, files as
// uploads; the message Gmail receives carries the recipients, subject and both attachments.
TEST_F(GoogleMailPluginTest, ComposeRoutesTakeMultipartForms) {
  // The repeated mail_to parts form one list of two recipients. In the attachment rows the last
  // two values give the file name and mark the part as an upload.
  const auto sent = post_form("/send_email", {{"mail_to", "a@example.com"},
                                              {"mail_to", "b@example.com"},
                                              {"mail_subject", "Quarterly report"},
                                              {"mail_body", "<p>See attached.</p>"},
                                              {"mail_attachments", "%PDF-1.4 report", "report.pdf", true},
                                              {"mail_attachments", "col1,col2\n", "data.csv", true}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const Json data = sent.json_body()["data"];
  EXPECT_TRUE(data.contains("id") && data.contains("thread_id") && data.contains("label_ids")) << data.dump();
  const auto sends = gmail_.calls("POST", "/gmail/v1/users/me/messages/send");
  ASSERT_EQ(sends.size(), 1u);
  // The message is checked by searching its text, so header order and the multipart boundary are
  // free to change.
  const std::string mime = vaxo_test::google_mail::FakeGmail::raw_bytes(sends[0]);
  // The two mail_to parts end up joined in a single header value, separated by a comma and a
  // blank.
  EXPECT_NE(mime.find("a@example.com, b@example.com"), std::string::npos) << mime;
  EXPECT_NE(mime.find("Subject: Quarterly report"), std::string::npos) << mime;
  EXPECT_NE(mime.find("multipart/mixed"), std::string::npos) << mime;
  EXPECT_NE(mime.find("filename=\"report.pdf\""), std::string::npos) << mime;
  EXPECT_NE(mime.find("filename=\"data.csv\""), std::string::npos) << mime;
  // The file travels in base64. Its 15 bytes become 20 characters, short enough to stay on one
  // line of the message, so the encoded text can be found in one piece.
  EXPECT_NE(mime.find(vaxo_core::base64_encode("%PDF-1.4 report")), std::string::npos) << mime;
  // The form named no thread, so the key must be absent from the request to Gmail, not sent empty.
  EXPECT_FALSE(sends[0].json().contains("threadId"));

  // The second way to send a list: one part whose text is a JSON array.
  const auto draft = post_form("/create_draft", {{"mail_to", R"(["c@example.com"])"},
                                                 {"mail_subject", "Draft"},
                                                 {"mail_attachments", "hello", "note.txt", true}});
  ASSERT_EQ(draft.status, 200) << draft.body;
  EXPECT_TRUE(draft.json_body()["data"].contains("message")) << draft.body;

  // A text where a file belongs is a validation error; nothing is sent.
  const auto text_file = post_form("/send_email", {{"mail_to", "a@example.com"}, {"mail_attachments", "report.pdf"}});
  EXPECT_EQ(text_file.status, 422) << text_file.body;
  // The count covers the whole test. The one call is the first send, so neither the draft nor the
  // refused form reached this address.
  EXPECT_EQ(gmail_.calls("POST", "/gmail/v1/users/me/messages/send").size(), 1u);
}

// "/modify_labels" answers every failure with its own text (no prefix), where the other label
// reads prefix theirs; Gmail's refusal keeps its status.
TEST_F(GoogleMailPluginTest, LabelChangeErrorsKeepTheirOwnText) {
  const auto modify = post("/modify_labels", {{"label_id", "Label_404"}, {"name", "x"}});
  EXPECT_EQ(modify.status, 404) << modify.body;
  const std::string modify_text = modify.json_body()["detail"];
  // rfind with position 0 can match only at the very start. Here npos means that the text does not
  // begin with the prefix; in the last check of this test 0 means that it does.
  EXPECT_EQ(modify_text.rfind("An error occurred: ", 0), std::string::npos) << modify_text;
  EXPECT_NE(modify_text.find("Requested entity was not found."), std::string::npos) << modify_text;

  // The three nulls are needed. Left out, these fields take the defaults "labelShow", "show" and
  // "user", and there would be something to update. With them null only label_id remains, which
  // names the label and changes nothing.
  const auto empty = post("/modify_labels", {{"label_id", "Label_1"},
                                             {"label_list_visibility", nullptr},
                                             {"message_list_visibility", nullptr},
                                             {"type", nullptr}});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.json_body()["detail"], "No valid fields provided for update.");

  // The same unknown label as in the first request, so the different wording comes from the route
  // and not from Gmail's answer.
  const auto details = post("/get_label_details", {{"label_id", "Label_404"}});
  EXPECT_EQ(details.status, 404);
  EXPECT_EQ(details.json_body()["detail"].get<std::string>().rfind("An error occurred: ", 0), 0u) << details.body;
}

// The label statistics route without a worker: the job runs in the request; its summary is the
// data (then served from the cache), its failure the meta.
TEST_F(GoogleMailPluginTest, LabelStatisticsAnswers) {
  vaxo_tasks::TaskRegistry registry;
  vaxo_server_plugins::google_mail::tasks::register_label_stats_task(registry);
  auto tasks = vaxo_test::make_test_task_app(false, "g24-surface", registry)->app;
  // The task app gets the fixture's own cache and configuration, not separate ones, so the job
  // works with the same services as the rest of the test.
  tasks->cache_service = host_.cache;
  tasks->config_service = config_;
  vaxo_tasks::set_current_app(tasks);
  // Clears the current app on each way out, including the early return of a failed ASSERT. Being
  // declared after tasks, it is destroyed first, so the app is unset while it still exists.
  struct Reset {
    ~Reset() { vaxo_tasks::set_current_app(nullptr); }
  } reset;

  const auto computed = post("/total_email_perlabel", Json::object());
  ASSERT_EQ(computed.status, 200) << computed.body;
  const Json summary = computed.json_body()["data"];
  EXPECT_TRUE(computed.json_body()["meta"].is_null()) << computed.body;
  // The summary is an object keyed by position written as text, "0" being the first label.
  ASSERT_TRUE(summary.contains("0")) << computed.body;
  EXPECT_EQ(summary["0"].size(), 13u) << summary["0"].dump();
  // A count taken as the baseline instead of a fixed number: the check below needs only that it
  // does not grow, however many reads the job made.
  const auto lists = gmail_.calls("GET", "/gmail/v1/users/me/labels").size();
  // Cached for the account: answered again without Gmail.
  const auto cached = post("/total_email_perlabel", {{"waiting", true}});
  EXPECT_EQ(cached.json_body()["data"], summary);
  EXPECT_EQ(gmail_.calls("GET", "/gmail/v1/users/me/labels").size(), lists);

  // Another account whose labels cannot be read: a failed job is data null with the error as meta.
  gmail_.userinfo_email = "other@example.com";
  // The account had to change first. For the earlier one the cached summary would answer and this
  // failure would never be met.
  gmail_.fail("GET", "/gmail/v1/users/me/labels",
              FakeResponse::json({{"error", {{"code", 500}, {"message", "boom"}}}}, 500));
  const auto failed = post("/total_email_perlabel", {{"waiting", false}});
  // A failed job still answers 200, so a caller must look at data and meta to notice it.
  ASSERT_EQ(failed.status, 200) << failed.body;
  EXPECT_TRUE(failed.json_body()["data"].is_null()) << failed.body;
  EXPECT_EQ(failed.json_body()["meta"]["error"].get<std::string>().rfind("Failed to compute label stats: ", 0), 0u)
      << failed.body;
}

TEST_F(GoogleMailPluginTest, AttachmentDownloadHeaders) {
  const std::string pdf = "%PDF-1.4\n%fake\n1 0 obj\n<<>>\nendobj\n";
  const struct {
    const char* name;
    // The second row traces the clean-up of the file name: the quote becomes one underscore, CR
    // and LF two, the colon and the blank two, and each slash one. Letters, digits, dots and
    // hyphens stay, which leaves "a_b__X-Evil__1_.._c".
    std::string message_id;
    // Data comes with padding in the first row and without it in the second, where "aGVsbG8"
    // decodes to "hello". Both forms must be accepted.
    Json answer;  // Gmail's attachment answer
    // An empty media type means that the row does not check Content-Type.
    std::string media_type;
    // The 13 digits are a timestamp that changes with each run, so the name is matched by pattern.
    // The html row accepts both .htm and .html, and the empty row leaves the extension open.
    std::string file_name_pattern;  // a regex of the whole file name
    std::string body;
  } cases[] = {
      {"pdf, padded data", "msg-2", {{"size", 99}, {"data", vaxo_core::base64url_encode(pdf, true)}}, "application/pdf",
       R"(msg-2_\d{13}\.pdf)", pdf},
      {"caller text in the id", "a\"b\r\nX-Evil: 1/../c", {{"size", 5}, {"data", "aGVsbG8"}}, "text/plain",
       R"(a_b__X-Evil__1_.._c_\d{13}\.txt)", "hello"},
      {"html stays a download", "m-3", {{"size", 1}, {"data", vaxo_core::base64url_encode("<html><body>x</body></html>")}},
       "text/html", R"(m-3_\d{13}\.html?)", "<html><body>x</body></html>"},
      {"empty data", "m-4", {{"size", 0}, {"data", ""}}, "", R"(m-4_\d{13}.*)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Here fail() serves the row's own answer, and the route is expected to succeed with it. The
    // [^/]+ in the pattern stands for exactly one path segment.
    gmail_.fail("GET", "/gmail/v1/users/me/messages/[^/]+/attachments/att-9", FakeResponse::json(c.answer));
    const auto r = post("/get_attachment", {{"message_id", c.message_id}, {"attachment_id", "att-9"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, c.body);
    if (!c.media_type.empty()) {
      EXPECT_EQ(r.header("Content-Type").value_or(""), c.media_type);
    }
    // Kept in a named string because the match results hold iterators into it; a temporary would
    // be gone before m is read.
    const std::string disposition(r.header("Content-Disposition").value_or(""));
    std::smatch m;
    // The whole header must match, so nothing may follow the closing quote. The pattern itself
    // contains a parenthesis followed by a quote, which would end a plain raw string, hence the
    // "re" delimiter.
    ASSERT_TRUE(std::regex_match(disposition, m, std::regex(R"re(attachment; filename="([^"\r\n]*)")re")))
        << disposition;
    EXPECT_TRUE(std::regex_match(m[1].str(), std::regex(c.file_name_pattern))) << m[1].str();
    if (c.body.empty()) {
      // An empty body is sent with no Content-Length at all, not with a zero.
      EXPECT_FALSE(r.header("Content-Length").has_value());
    } else {
      // The length is that of the decoded bytes, not Gmail's size field: in the first row Gmail
      // says 99 while the data decodes to 35 bytes.
      EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(c.body.size()));
    }
    // The CR LF in the second row's id must not start a header line of its own.
    EXPECT_FALSE(r.header("X-Evil").has_value());
  }
  // The message id reaches Gmail as one percent-encoded segment.
  const auto calls = gmail_.api_calls();
  EXPECT_NE(std::find_if(calls.begin(), calls.end(),
                         [](const auto& call) { return call.path.find("/messages/a%22b%0D%0AX-Evil") != std::string::npos; }),
            calls.end());

  // An answer without data and one whose data cannot be decoded both end in 502. Compare the
  // "empty data" row above, where data is present but empty and the download succeeds.
  gmail_.fail("GET", "/gmail/v1/users/me/messages/[^/]+/attachments/att-9", FakeResponse::json({{"size", 3}}));
  EXPECT_EQ(post("/get_attachment", {{"message_id", "m"}, {"attachment_id", "att-9"}}).status, 502);
  gmail_.fail("GET", "/gmail/v1/users/me/messages/[^/]+/attachments/att-9",
              FakeResponse::json({{"size", 3}, {"data", "not base64!"}}));
  EXPECT_EQ(post("/get_attachment", {{"message_id", "m"}, {"attachment_id", "att-9"}}).status, 502);
}

// The name is the id, an underscore, the timestamp and the extension. Replacement works byte by
// byte: é takes two bytes in UTF-8 and gives two underscores, the quote, semicolon and blank give
// three more, and the equals sign one, so the result is "_____x_1_5".
TEST(GoogleMailAttachmentNameTest, FileNameKeepsOnlySafeCharacters) {
  EXPECT_EQ(mail_routes::attachment_file_name("18c2f.A-b_9", 1700000000123, ".pdf"), "18c2f.A-b_9_1700000000123.pdf");
  EXPECT_EQ(mail_routes::attachment_file_name("é\"; x=1", 5, ""), "_____x_1_5");
  // With a length of 0 only the disposition header is produced, which is the same rule the empty
  // download shows at route level.
  const auto [headers, status] = mail_routes::_prepare_download_response_metadata("a.txt", 0);
  EXPECT_EQ(status, 200);
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].second, "attachment; filename=\"a.txt\"");
}

}  // namespace
