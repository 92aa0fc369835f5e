// The draft operations: the required-field rule, the composed draft (the account as sender, the
// recipient check), the list parameters, and which operations wrap their failures.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fake_gmail.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_http/errors.h"
#include "vaxo_server_plugins/google/client/api.h"
#include "vaxo_server_plugins/google_mail/helper/drafts.h"
#include "vaxo_server_plugins/google_mail/requests/drafts.h"
#include "vaxo_server_plugins/google_mail/services/drafts.h"

namespace {

namespace helper = vaxo_server_plugins::google_mail::helper;
namespace requests = vaxo_server_plugins::google_mail::requests;
using vaxo_server_plugins::google_mail::services::GoogleMailDraftsService;
using vaxo_test::google_mail::FakeGmail;
using vaxo_test::google_mail::kGmailPrefix;
using Json = nlohmann::ordered_json;
using List = std::optional<std::vector<std::string>>;
using Text = std::optional<std::string>;

// The whole text is compared, including the "An error occurred: " prefix, because value_error_of
// returns what() unaltered.
constexpr const char* kRequired =
    "An error occurred: A field is required. Try to fill in the mail_to, mail_subject, or mail_body field.";

std::string path(const std::string& rest) { return std::string(kGmailPrefix) + rest; }

// Turns the outcome of a call into text, so one EXPECT_EQ checks both that the call failed and
// what it said. The two accepted exception types are caught before std::exception, because that
// last handler marks its text as a mismatch.
std::string value_error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const vaxo_core::ValueError& e) {
    return e.what();
  } catch (const vaxo_http::OutsideServiceError& e) {
    return e.what();  // Gmail's failure, told in the same words, keeps its own status
  } catch (const std::exception& e) {
    return std::string("not a value error: ") + e.what();
  }
  // Reached when nothing was thrown; the text differs from the expected messages, so a refusal
  // that does not happen fails the comparison.
  return "no error";
}

TEST(GoogleMailDraftRuleTest, OneOfRecipientsSubjectOrBodyIsRequired) {
  struct Case {
    List to;
    Text subject, body;
    List cc;
    bool expected;
  };
  // An entry that is present but empty counts as absent, and Cc does not satisfy the rule: the
  // second row has an empty recipient list, an empty subject and one Cc address, and still expects
  // false.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
      {std::vector<std::string>{}, "", std::nullopt, std::vector<std::string>{"c@example.com"}, false},
      {std::vector<std::string>{"a@example.com"}, std::nullopt, std::nullopt, std::nullopt, true},
      {std::nullopt, "   ", std::nullopt, std::nullopt, true},  // blanks are content
      {std::nullopt, std::nullopt, "Body", std::nullopt, true},
  };
  for (const auto& c : cases) {
    requests::CreateDraftRequest create;
    create.mail_to = c.to;
    create.mail_subject = c.subject;
    create.mail_body = c.body;
    create.mail_cc = c.cc;
    EXPECT_EQ(helper::_check_required(create), c.expected);
    // The same rows run against the change request, without Cc, so both request types are held to
    // one rule.
    requests::ModifyDraftRequest change;
    change.mail_to = c.to;
    change.mail_subject = c.subject;
    change.mail_body = c.body;
    EXPECT_EQ(helper::_check_required(change), c.expected);
  }
}

class GoogleMailDraftsTest : public ::testing::Test {
 protected:
  // The declaration order matters: members are built from top to bottom, the credentials come from
  // the fake and the service is constructed from the credentials. Destruction runs the other way
  // round.
  FakeGmail gmail;
  std::unique_ptr<vaxo_server_plugins::google::auth::GoogleCredentials> credentials = gmail.credentials();
  GoogleMailDraftsService service{*credentials};
};

TEST_F(GoogleMailDraftsTest, DraftsAreFromTheAccountWhateverTheRecordSays) {
  requests::CreateDraftRequest create;
  create.mail_subject = "Only a subject";
  create.mail_from = "alias@example.com";
  const Json created = helper::create_draft(create, service);
  EXPECT_TRUE(created.contains("id"));

  requests::ModifyDraftRequest change;
  change.draft_id = "r-1";
  change.mail_to = std::vector<std::string>{"bob@example.com"};
  change.mail_from = "alias@example.com";
  helper::modify_draft(change, service);

  const auto posted = gmail.calls("POST", path("/drafts"));
  const auto put = gmail.calls("PUT", path("/drafts/r-1"));
  ASSERT_EQ(posted.size(), 1u);
  ASSERT_EQ(put.size(), 1u);
  // Both drafts go through the same checks, so creating and modifying must build their message
  // alike.
  for (const auto& r : {posted[0], put[0]}) {
    const Json body = r.json();
    // One key at each level leaves no room for a sender or a thread id beside the message itself.
    ASSERT_EQ(body.size(), 1u);
    ASSERT_EQ(body["message"].size(), 1u);
    const std::string message = FakeGmail::raw_bytes(r);
    // The newlines on both sides tie the match to a complete header line, so a longer address or a
    // display name would not pass.
    EXPECT_NE(message.find("\nFrom: user@example.com\n"), std::string::npos) << message;
    EXPECT_EQ(message.find("alias@example.com"), std::string::npos);
    EXPECT_EQ(message.find("In-Reply-To"), std::string::npos);
  }
}

TEST_F(GoogleMailDraftsTest, RefusedDraftsMakeNoGmailCall) {
  requests::CreateDraftRequest empty;
  empty.mail_to = std::vector<std::string>{};
  empty.mail_subject = "";
  EXPECT_EQ(value_error_of([&] { helper::create_draft(empty, service); }), kRequired);

  requests::ModifyDraftRequest bad_cc;
  bad_cc.draft_id = "r-1";
  bad_cc.mail_subject = "Hi";
  // The first address is valid and the second is not, so the check has to go past the first entry,
  // and the error names the address that failed.
  bad_cc.mail_cc = std::vector<std::string>{"ok@example.com", "no-at-sign"};
  EXPECT_EQ(value_error_of([&] { helper::modify_draft(bad_cc, service); }),
            "An error occurred: Invalid email address: no-at-sign");
  // This has to stand before the r-404 case, which passes the local checks and does reach Gmail.
  EXPECT_TRUE(gmail.api_calls().empty());

  requests::ModifyDraftRequest unknown;
  unknown.draft_id = "r-404";
  unknown.mail_subject = "Hi";
  // value_error_of accepts either exception type, so this fixes the wording of the failure and not
  // its type.
  EXPECT_EQ(value_error_of([&] { helper::modify_draft(unknown, service); }),
            "An error occurred: Requested entity was not found.");
}

TEST_F(GoogleMailDraftsTest, ListSendAndReadPassGmailsAnswersAndErrorsThrough) {
  helper::list_drafts(requests::ListDraftRequest{}, service);
  const auto listed = gmail.calls("GET", path("/drafts")).at(0);
  // Query values are recorded as text. An unset query is still sent as an empty q, while an unset
  // page size or page token leaves its key out altogether.
  EXPECT_EQ(listed.query.at("includeSpamTrash"), "false");
  EXPECT_EQ(listed.query.at("q"), "");
  EXPECT_FALSE(listed.query.count("maxResults") || listed.query.count("pageToken"));

  requests::GetDraftRequest read;
  read.draft_id = "r-1";
  read.format = requests::MessageFormat::RAW;
  read.decode = true;
  const Json decoded = helper::get_draft(read, service);
  // rfind with position 0 is a prefix test. Text still in base64url could not match, since that
  // alphabet has neither a colon nor a blank.
  EXPECT_EQ(decoded["message"]["raw"].get<std::string>().rfind("From: ", 0), 0u) << decoded;

  read.draft_id = "r-404";
  EXPECT_THROW(helper::get_draft(read, service), vaxo_server_plugins::google::GoogleApiError);
  requests::SendDraftRequest send;
  send.draft_id = "r-1";
  EXPECT_TRUE(helper::send_draft(send, service).contains("threadId"));
  EXPECT_EQ(gmail.calls("POST", path("/drafts/send")).at(0).json(), Json({{"id", "r-1"}}));
  // The request that has just succeeded is now refused, because sending uses up the draft. The
  // read of r-1 above therefore has to come before the send.
  EXPECT_THROW(helper::send_draft(send, service), vaxo_server_plugins::google::GoogleApiError);
}

}  // namespace
