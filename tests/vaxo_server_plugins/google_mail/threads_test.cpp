// The thread operations against the fake Gmail: the parameter maps built from the request
// records (defaults, explicit nulls, empty values), the readable bodies of a decoded thread,
// and the relabelling body.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fake_gmail.h"
#include "vaxo_server_plugins/google/client/api.h"
#include "vaxo_server_plugins/google_mail/helper/threads.h"
#include "vaxo_server_plugins/google_mail/requests/threads.h"
#include "vaxo_server_plugins/google_mail/services/threads.h"

namespace {

using vaxo_core::Json;
using vaxo_test::FakeResponse;
using vaxo_test::RecordedRequest;
using vaxo_test::google_mail::FakeGmail;
using vaxo_test::google_mail::gmail_data;
namespace mail = vaxo_server_plugins::google_mail;
namespace requests = mail::requests;
using mail::services::GoogleMailThreadsService;
using Query = std::vector<std::pair<std::string, std::string>>;

// Drives the thread helpers, which turn a request record into a parameter map or body and pass it
// to the service. The checks look at what reached the fake Gmail and at what the helper returned.
class GoogleMailThreadsTest : public ::testing::Test {
 protected:
  // Builds a new service for each call, so nothing a service holds carries over from one row to
  // the next.
  GoogleMailThreadsService service() const { return GoogleMailThreadsService(*credentials_); }

  RecordedRequest only_request() const {
    const auto calls = gmail_.api_calls();
    EXPECT_EQ(calls.size(), 1u);
    // The count above does not stop the test when it fails, so an empty list needs its own way out
    // before front().
    return calls.empty() ? RecordedRequest{} : calls.front();
  }

  // Declared first because the initialiser of credentials_ below uses it.
  FakeGmail gmail_;
  std::unique_ptr<vaxo_server_plugins::google::auth::GoogleCredentials> credentials_ = gmail_.credentials();
};

// The list and read parameters as Gmail receives them, per record.
TEST_F(GoogleMailThreadsTest, RecordsBecomeGmailParameters) {
  struct Case {
    const char* name;
    std::function<Json(const GoogleMailThreadsService&)> call;
    std::string path;
    Query query;
  };
  const std::string threads = "/gmail/v1/users/me/threads";
  // The first row shows the defaults: an untouched record sends includeSpamTrash=false and nothing
  // else, as its unset fields are left out.
  const std::vector<Case> cases = {
      {"list at its defaults", [](const auto& s) { return mail::helper::list_threads(requests::ListThreadsRequest{}, s); },
       threads, {{"includeSpamTrash", "false"}}},
      {"list with spam and trash null, an empty query",
       [](const auto& s) {
         // An explicit null removes the parameter that would otherwise go out as false, while an
         // empty query counts as given and is sent as q with no text.
         requests::ListThreadsRequest r;
         r.include_spam_trash = std::nullopt;
         r.query = "";
         return mail::helper::list_threads(r, s);
       },
       threads, {{"q", ""}}},
      {"list with every field",
       [](const auto& s) {
         // With every field set nothing is dropped; the number 2 and the flag are sent as text,
         // "2" and "true".
         requests::ListThreadsRequest r;
         r.include_spam_trash = true;
         r.label_ids = "INBOX";
         r.max_results = 2;
         r.page_token = "page-1";
         r.query = "is:unread";
         return mail::helper::list_threads(r, s);
       },
       threads,
       {{"includeSpamTrash", "true"}, {"labelIds", "INBOX"}, {"maxResults", "2"}, {"pageToken", "page-1"},
        {"q", "is:unread"}}},
      {"read with a null format and empty header list",
       [](const auto& s) {
         // A null format falls back to "full" instead of being left out, and an empty header list
         // adds no pair.
         requests::GetThreadDetailsRequest r;
         r.thread_id = "thread-1";
         r.format = std::nullopt;
         r.metadata_headers = std::vector<std::string>{};
         return mail::helper::thread_details(r, s);
       },
       threads + "/thread-1", {{"format", "full"}}},
      {"read metadata with headers",
       [](const auto& s) {
         requests::GetThreadDetailsRequest r;
         r.thread_id = "thread-1";
         r.format = requests::ThreadFormat::METADATA;
         r.metadata_headers = std::vector<std::string>{"From", "Subject"};
         return mail::helper::thread_details(r, s);
       },
       threads + "/thread-1", {{"format", "metadata"}, {"metadataHeaders", "From"}, {"metadataHeaders", "Subject"}}},
      {"headers are sent whatever the format",
       [](const auto& s) {
         // The helper does not tie headers to the metadata format: they are passed on with minimal
         // as well.
         requests::GetThreadDetailsRequest r;
         r.thread_id = "thread-1";
         r.format = requests::ThreadFormat::MINIMAL;
         r.metadata_headers = std::vector<std::string>{"From"};
         return mail::helper::thread_details(r, s);
       },
       threads + "/thread-1", {{"format", "minimal"}, {"metadataHeaders", "From"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gmail_.server.clear_requests();
    const Json answer = c.call(service());
    const auto request = only_request();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.query_params, c.query);
    EXPECT_TRUE(answer.is_object());
  }

  // A record without a thread id is refused before anything is sent, as the zero count shows.
  requests::GetThreadDetailsRequest empty;
  gmail_.server.clear_requests();
  EXPECT_THROW(mail::helper::thread_details(empty, service()), std::invalid_argument);
  EXPECT_EQ(gmail_.server.request_count(), 0u);
}

// Decoding replaces every readable body of every message and part, leaves a body that is not
// base64url or not UTF-8 encoded, and changes nothing in an answer without bodies.
TEST_F(GoogleMailThreadsTest, DecodedThreadsCarryReadableBodies) {
  // This record is reused down to the end of the test, so a field set in one step still holds in
  // the next unless it is changed.
  requests::GetThreadDetailsRequest r;
  r.thread_id = "thread-1";
  r.decode = true;
  const Json decoded = mail::helper::thread_details(r, service());
  ASSERT_EQ(decoded["messages"].size(), 2u);
  EXPECT_EQ(decoded["messages"][0]["payload"]["body"]["data"], "Hello from the fake");
  EXPECT_EQ(decoded["messages"][1]["payload"]["parts"][0]["body"]["data"], "<p>Quarterly report</p>");
  // A part with an attachment id and a size but no data passes through decoding as it is, with no
  // data member added.
  EXPECT_EQ(decoded["messages"][1]["payload"]["parts"][1]["body"],
            (Json{{"attachmentId", "att-1"}, {"size", 13}}));

  // One part that is not UTF-8 and one that is not base64url stay as Gmail sent them.
  const std::string latin1 = gmail_data("caf\xe9");
  Json parts = Json::array();
  // A lone "a" carries 6 bits, less than one byte, so it cannot be decoded as base64url. The third
  // value is good and placed last on purpose of the checks below.
  for (const std::string& data : {latin1, std::string("a"), gmail_data("fine")}) {
    parts.push_back({{"body", {{"data", data}}}});
  }
  Json message = {{"id", "m"}, {"payload", {{"parts", parts}}}};
  gmail_.fail("GET", "/gmail/v1/users/me/threads/thread-9",
              FakeResponse::json({{"id", "thread-9"}, {"messages", Json::array({message})}}));
  r.thread_id = "thread-9";
  const Json mixed = mail::helper::thread_details(r, service());
  const Json& got = mixed["messages"][0]["payload"]["parts"];
  // Each part is judged on its own: the two unreadable ones keep their data, and the good one
  // after them is still decoded.
  EXPECT_EQ(got[0]["body"]["data"], latin1);
  EXPECT_EQ(got[1]["body"]["data"], "a");
  EXPECT_EQ(got[2]["body"]["data"], "fine");

  // Minimal carries no bodies: the decoded answer is Gmail's.
  r.thread_id = "thread-1";
  // Decoding is still switched on from above, so the comparison below sets a decoded answer
  // against a plain one for the same thread.
  r.format = requests::ThreadFormat::MINIMAL;
  const Json minimal = mail::helper::thread_details(r, service());
  r.decode = false;
  EXPECT_EQ(minimal, mail::helper::thread_details(r, service()));

  // An empty answer comes back empty.
  gmail_.fail("GET", "/gmail/v1/users/me/threads/thread-0", FakeResponse::json(Json::object()));
  // The format is still minimal here. The answer has no "messages" member, and decoding must cope
  // with that without raising or adding one.
  r.thread_id = "thread-0";
  r.decode = true;
  EXPECT_EQ(mail::helper::thread_details(r, service()), Json::object());
}

// The relabelling body always holds both lists, null when not given; Gmail's refusal reaches
// the caller.
TEST_F(GoogleMailThreadsTest, ModifyThreadSendsBothListsAndRaisesRefusals) {
  // A missing list is told apart from a given one by the optional: nullopt must arrive as null in
  // the body.
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> add;
    std::optional<std::vector<std::string>> remove;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"add only", std::vector<std::string>{"Label_1"}, std::nullopt, R"({"addLabelIds":["Label_1"],"removeLabelIds":null})"},
      {"neither", std::nullopt, std::nullopt, R"({"addLabelIds":null,"removeLabelIds":null})"},
      {"both", std::vector<std::string>{"Label_1"}, std::vector<std::string>{"UNREAD"},
       R"({"addLabelIds":["Label_1"],"removeLabelIds":["UNREAD"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gmail_.server.clear_requests();
    // Relabelling changes the mailbox, so each row starts from the original labels; what the last
    // row leaves behind is checked after the loop.
    gmail_.reset_mailbox();
    requests::ModifyThreadLabelsRequest r;
    r.thread_id = "thread-1";
    r.add_labels = c.add;
    r.remove_labels = c.remove;
    const Json answer = mail::helper::modify_thread(r, service());
    const auto request = only_request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/gmail/v1/users/me/threads/thread-1/modify");
    // Both members are compared in each row, so a list that is dropped instead of being sent as
    // null fails here.
    EXPECT_EQ(request.json(), Json::parse(c.body));
    EXPECT_EQ(answer["id"], "thread-1");
    ASSERT_EQ(answer["messages"].size(), 2u);
  }
  // The state after the last row, "both": UNREAD is gone and Label_1 follows INBOX, so changing
  // the thread reached its message.
  EXPECT_EQ(gmail_.find_message("msg-1")->at("labelIds"), (Json{"INBOX", "Label_1"}));

  // Both lists are left unset; the unknown thread id alone brings the 404, which the helper lets
  // through.
  requests::ModifyThreadLabelsRequest unknown;
  unknown.thread_id = "nope";
  try {
    mail::helper::modify_thread(unknown, service());
    ADD_FAILURE() << "no error";
  } catch (const vaxo_server_plugins::google::GoogleApiError& e) {
    EXPECT_EQ(e.status(), 404);
  }
}

}  // namespace
