// The message operations: where the signature goes and which send-as entry gives it, what the
// send body and the message's headers carry, the recipient check, and the parameters and error
// forms of the message reads and changes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_gmail.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_http/errors.h"
#include "vaxo_server_plugins/google_mail/helper/emails.h"
#include "vaxo_server_plugins/google_mail/requests/emails.h"
#include "vaxo_server_plugins/google_mail/services/emails.h"

namespace {

namespace helper = vaxo_server_plugins::google_mail::helper;
namespace requests = vaxo_server_plugins::google_mail::requests;
using vaxo_server_plugins::google_mail::services::GoogleMailEmailsService;
using vaxo_test::google_mail::FakeGmail;
using vaxo_test::google_mail::kGmailPrefix;
using Json = nlohmann::ordered_json;

std::string path(const std::string& rest) { return std::string(kGmailPrefix) + rest; }

// The value of header `name` in the top-level header block of a MIME message (folded lines
// joined), or none.
std::optional<std::string> header_of(const std::string& message, const std::string& name) {
  // Cutting at the first empty line keeps body text that looks like a header from matching. If
  // there is no empty line, find gives npos and substr takes the whole message.
  const std::string head = message.substr(0, message.find("\n\n"));
  std::optional<std::string> value;
  std::size_t start = 0;
  while (start < head.size()) {
    std::size_t end = head.find('\n', start);
    // The last header line has no newline left after the cut, so its end is the end of the block.
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(start, end - start);
    // A line that starts with a blank or tab continues the header before it. It is appended with
    // that whitespace, so "a," followed by " b" reads "a, b"; while no value has been found, it
    // belongs to some other header and is dropped.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      if (value) *value += line;
    } else if (value) {
      // The next line that is not a continuation ends the value, so the first header of that name
      // wins.
      return value;
    } else if (line.size() > name.size() && line.compare(0, name.size() + 1, name + ":") == 0) {
      // The match starts at the first column and is case-sensitive, so "To" does not find
      // "Reply-To:". For "Cc: a" the rest after the colon is " a", and dropping one blank gives
      // "a". A header without content gives an empty string, which the callers can tell from a
      // missing header.
      value = line.substr(name.size() + 1);
      if (!value->empty() && (*value)[0] == ' ') value->erase(0, 1);
    }
    start = end + 1;
  }
  // Reached with a value when the header is the last one in the block, and with none when it was
  // not found.
  return value;
}

// The message of a failure, checked to be a value error.
template <typename Call>
std::string value_error_of(Call&& call) {
  try {
    call();
  } catch (const vaxo_core::ValueError& e) {
    return e.what();
  } catch (const vaxo_http::OutsideServiceError& e) {
    return e.what();  // Gmail's failure, told in the same words, keeps its own status
  } catch (const std::exception& e) {
    // The added words make the comparison fail while still showing what was thrown.
    return std::string("not a value error: ") + e.what();
  }
  return "no error";
}

TEST(GoogleMailSignaturePlacementTest, TheFirstRuleThatAppliesPlacesTheSignatureOnce) {
  // Sequences such as \1, $1 and $& have a meaning in regex replacement texts; here they must come
  // out unchanged.
  const std::string sig = R"(<div>Ana \1 $1 \\ $&</div>)";  // placed character for character
  struct Case {
    const char* body;
    std::string expected;
  };
  // The rows follow the order of the rules. The signature goes before the first closing body tag,
  // else before the closing html tag, in either letter case. With only an opening tag it goes at
  // the end after two <br>, and otherwise after two newlines. "<body>a</body>b</body>" is
  // therefore signed after "a", and "</ body>" with its blank counts as plain text.
  const Case cases[] = {
      {"<html><body><p>Hi</p></body></html>", "<html><body><p>Hi</p><br><br>" + sig + "</body></html>"},
      {"<p>Hi</p></BODY>", "<p>Hi</p><br><br>" + sig + "</BODY>"},
      {"<body>a</body>b</body>", "<body>a<br><br>" + sig + "</body>b</body>"},
      {"<html><p>Hi</p></HtMl>", "<html><p>Hi</p><br><br>" + sig + "</HtMl>"},
      {"<HTML><p>Hi", "<HTML><p>Hi<br><br>" + sig},
      {"x <body class=a>Hi", "x <body class=a>Hi<br><br>" + sig},
      {"Hi there</ body>", "Hi there</ body>\n\n" + sig},
      {"Plain text", "Plain text\n\n" + sig},
      {"", "\n\n" + sig},
  };
  for (const auto& c : cases) EXPECT_EQ(helper::add_signature_to_body(c.body, sig), c.expected) << c.body;
}

class GoogleMailEmailsTest : public ::testing::Test {
 protected:
  // The fake comes first because the credentials are made from it, and the service is constructed
  // from those.
  FakeGmail gmail;
  std::unique_ptr<vaxo_server_plugins::google::auth::GoogleCredentials> credentials = gmail.credentials();
  GoogleMailEmailsService service{*credentials};

  // Without a signature the key is left out of the entry, which is a different case from an empty
  // signature; the table below has both.
  static Json alias(const std::string& address, bool is_default, std::optional<std::string> signature) {
    Json entry = {{"sendAsEmail", address}, {"isDefault", is_default}};
    if (signature) entry["signature"] = *signature;
    return entry;
  }
  // Gives the sends since the start of the test, so an empty result covers every attempt made up
  // to then.
  std::vector<vaxo_test::RecordedRequest> sends() const { return gmail.calls("POST", path("/messages/send")); }
  // A fresh, valid request for each caller to change. Its body has a closing body tag, so a
  // signature is placed before that tag.
  static requests::CreateEmailsRequest mail() {
    requests::CreateEmailsRequest request;
    request.mail_to = {"bob@example.com"};
    request.mail_subject = "Hello";
    request.mail_body = "<html><body><p>Hi</p></body></html>";
    return request;
  }
};

TEST_F(GoogleMailEmailsTest, TheFirstDefaultOrOwnAddressEntryDecidesTheSignature) {
  const std::string own = "user@example.com";
  struct Case {
    const char* what;
    Json send_as;
    std::string expected;
  };
  // The search stops at the first entry that is the default or has the account's address, even if
  // that entry has nothing to give. In the first row the own address with an empty signature hides
  // the default's "<b>Default</b>", and in the fifth "Late" is never reached.
  const Case cases[] = {
      {"own address without signature before the default",
       Json::array({alias(own, false, ""), alias("boss@example.com", true, "<b>Default</b>")}), ""},
      {"an alias is passed over", Json::array({alias("alt@example.com", false, "<b>Alt</b>"),
                                               alias("boss@example.com", true, "<b>Default</b>")}),
       "<b>Default</b>"},
      {"own address after an alias", Json::array({alias("alt@example.com", false, "A"), alias(own, false, "Own")}),
       "Own"},
      {"the address is matched exactly", Json::array({alias("User@Example.com", false, "X")}), ""},
      {"a deciding entry without signature", Json::array({alias(own, true, std::nullopt), alias(own, false, "Late")}),
       ""},
      {"no entries", Json::array(), ""},
  };
  for (const auto& c : cases) {
    gmail.set_send_as(c.send_as);
    EXPECT_EQ(helper::get_user_signature(service, own), c.expected) << c.what;
  }
  // The lookup has to absorb the 403: an exception leaving get_user_signature would fail the test.
  gmail.fail("GET", path("/settings/sendAs"), vaxo_test::google_mail::gmail_error(403, "Forbidden", "forbidden"));
  EXPECT_EQ(helper::get_user_signature(service, own), "") << "a failed lookup gives no signature";
}

TEST_F(GoogleMailEmailsTest, TheSendBodyHoldsRawAndThreadIdOnlyAndTheMessageItsHeaders) {
  gmail.set_send_as(Json::array({alias("user@example.com", true, "<i>Ana</i>")}));
  auto request = mail();
  request.mail_cc = std::vector<std::string>{"c1@example.com", "c2@example.org"};
  request.include_signature = true;
  request.thread_id = "thread-1";
  request.in_reply_to = "<msg-1@mail.example.com>";
  const Json answer = helper::send_email(request, service);
  EXPECT_TRUE(answer.contains("id"));

  auto plain = mail();
  plain.mail_from = "alias@example.com";
  // An empty thread id is treated like an absent one, so the second body must have no threadId
  // key.
  plain.thread_id = "";
  helper::send_email(plain, service);

  const auto sent = sends();
  ASSERT_EQ(sent.size(), 2u);
  const Json first_body = sent[0].json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : first_body.items()) keys.push_back(k);
  // The ordered JSON type keeps insertion order, so this comparison fixes the order of the keys as
  // well as ruling out further ones.
  EXPECT_EQ(keys, (std::vector<std::string>{"raw", "threadId"}));
  EXPECT_EQ(sent[0].json()["threadId"], "thread-1");
  EXPECT_FALSE(sent[1].json().contains("threadId"));
  EXPECT_FALSE(sent[1].json().contains("From"));

  const std::string first = FakeGmail::raw_bytes(sent[0]);
  // No sender was set on this request, so the header falls back to "me". The second request shows
  // that a given sender is kept, unlike in drafts, where the account's address replaces it.
  EXPECT_EQ(header_of(first, "From"), "me");
  EXPECT_EQ(header_of(first, "To"), "bob@example.com");
  EXPECT_EQ(header_of(first, "Cc"), "c1@example.com, c2@example.org");
  EXPECT_EQ(header_of(first, "In-Reply-To"), "<msg-1@mail.example.com>");
  EXPECT_FALSE(header_of(first, "References").has_value());
  // The body "<p>Hi</p></body></html>" gets two <br> and the signature in front of "</body>", and
  // it must be readable in the message bytes as it stands.
  EXPECT_NE(first.find("<p>Hi</p><br><br><i>Ana</i></body></html>"), std::string::npos) << first;
  EXPECT_EQ(FakeGmail::raw_bytes(sent[1]).find("<i>Ana</i>"), std::string::npos);
  EXPECT_EQ(header_of(FakeGmail::raw_bytes(sent[1]), "From"), "alias@example.com");
  EXPECT_EQ(gmail.calls("GET", path("/profile")).size(), 1u) << "only the signed message reads the profile";
}

// A recipient that fails the address check refuses the send instead of emptying its header;
// before the check, headers that could start a header of their own are refused the same way.
TEST_F(GoogleMailEmailsTest, AnInvalidRecipientOrAHeaderLineBreakSendsNothing) {
  struct Case {
    const char* what;
    // Lambdas without captures convert to this plain function pointer, so each row can carry its
    // own edit of a valid request.
    void (*change)(requests::CreateEmailsRequest&);
    std::string message;
  };
  // A valid first recipient does not save the list, a leading blank is refused and not trimmed
  // (hence the two blanks in the second message), and an @ alone is not enough, as "x@y" shows.
  const Case cases[] = {
      {"to", [](requests::CreateEmailsRequest& r) { r.mail_to = {"bob@example.com", "bob at example"}; },
       "An error occurred: Invalid email address: bob at example"},
      {"cc", [](requests::CreateEmailsRequest& r) { r.mail_cc = std::vector<std::string>{" c@example.com"}; },
       "An error occurred: Invalid email address:  c@example.com"},
      {"bcc", [](requests::CreateEmailsRequest& r) { r.mail_bcc = std::vector<std::string>{"x@y"}; },
       "An error occurred: Invalid email address: x@y"},
  };
  for (const auto& c : cases) {
    auto request = mail();
    c.change(request);
    EXPECT_EQ(value_error_of([&] { helper::send_email(request, service); }), c.message) << c.what;
  }
  auto injected = mail();
  // Written out unchanged, the line break would end the Subject line and begin a Bcc header. Only
  // the prefix of the error is compared, so the rest of its wording is free to change.
  injected.mail_subject = "Hi\r\nBcc: spy@example.com";
  EXPECT_EQ(value_error_of([&] { helper::send_email(injected, service); }).rfind("An error occurred: ", 0), 0u);
  // Covers the four refused requests above, so it has to stand before the valid send that follows.
  EXPECT_TRUE(sends().empty());

  auto empty_lists = mail();
  empty_lists.mail_cc = std::vector<std::string>{};
  helper::send_email(empty_lists, service);
  const std::string sent = FakeGmail::raw_bytes(sends().at(0));
  // An empty Cc list and an unset Bcc both leave a header with an empty value. A missing header
  // would give no value at all and fail the comparison.
  EXPECT_EQ(header_of(sent, "Cc"), "");
  EXPECT_EQ(header_of(sent, "Bcc"), "");
}

TEST_F(GoogleMailEmailsTest, FailuresBeforeTheSendSendNothing) {
  auto no_body = mail();
  // A signature alone does not make up for a missing body: the request is refused even though
  // there is one to place.
  no_body.mail_body = std::nullopt;
  no_body.include_signature = true;  // the default alias has a signature to place
  gmail.set_send_as(Json::array({alias("user@example.com", true, "<i>Ana</i>")}));
  EXPECT_EQ(value_error_of([&] { helper::send_email(no_body, service); }).rfind("An error occurred: ", 0), 0u);

  // Unlike a failed send-as lookup, which only leaves the signature empty, a failed profile read
  // stops the send and passes on Gmail's text behind the prefix.
  gmail.fail("GET", path("/profile"), vaxo_test::google_mail::gmail_error(500, "Backend Error", "backendError"));
  auto signed_mail = mail();
  signed_mail.include_signature = true;
  EXPECT_EQ(value_error_of([&] { helper::send_email(signed_mail, service); }), "An error occurred: Backend Error");
  EXPECT_TRUE(sends().empty());
}

TEST_F(GoogleMailEmailsTest, ListParametersCarryTheTrimmedQueryAndNoAbsentEntries) {
  struct Case {
    std::optional<std::string> query;
    std::string q;
  };
  // Absent, empty and blank queries all arrive as an empty q. Only the outer whitespace is
  // trimmed, so the blank between "from:bob" and "is:unread" stays.
  for (const Case& c : {Case{std::nullopt, ""}, Case{"", ""}, Case{" \t\n ", ""}, Case{"  from:bob is:unread\n", "from:bob is:unread"}}) {
    requests::ListEmailsRequest request;
    request.query = c.query;
    helper::list_emails(request, service);
    // The fake keeps the calls of earlier rounds, so the last one belongs to this round.
    const auto call = gmail.calls("GET", path("/messages")).back();
    EXPECT_EQ(call.query.at("q"), c.q);
    EXPECT_EQ(call.query.at("includeSpamTrash"), "false");
    EXPECT_FALSE(call.query.count("labelIds") || call.query.count("maxResults") || call.query.count("pageToken"));
  }
  requests::ListEmailsRequest labelled;
  labelled.label_ids = "Label_1";
  labelled.query = "invoice";
  helper::list_emails(labelled, service);
  const auto call = gmail.calls("GET", path("/messages")).back();
  EXPECT_EQ(call.query.at("labelIds"), "Label_1");
  EXPECT_EQ(call.query.at("q"), "invoice");
}

TEST_F(GoogleMailEmailsTest, ReadDecodesOnRequestAndChangesSendTheirBodies) {
  requests::GetEmailDetailsRequest read;
  read.email_id = "msg-1";
  read.format = requests::MessageFormat::RAW;
  const Json encoded = helper::get_email_details(read, service);
  read.decode = true;
  const Json decoded = helper::get_email_details(read, service);
  // The same message is read twice and only the decode flag differs, so a difference in raw comes
  // from the decoding.
  EXPECT_NE(encoded["raw"], decoded["raw"]);
  EXPECT_EQ(decoded["raw"].get<std::string>().rfind("From: ", 0), 0u) << decoded["raw"];
  EXPECT_FALSE(gmail.calls("GET", path("/messages/msg-1")).at(0).query.count("metadataHeaders"));

  requests::ModifyEmailRequest change;
  change.email_id = "msg-1";
  change.remove_labels = std::vector<std::string>{"UNREAD"};
  helper::modify_email(change, service);
  // A label list that was not set is sent as null, whereas the list operation above leaves unset
  // parameters out.
  EXPECT_EQ(gmail.calls("POST", path("/messages/msg-1/modify")).at(0).json(),
            Json({{"addLabelIds", nullptr}, {"removeLabelIds", {"UNREAD"}}}));
}

// Untrash and read throw, with the prefix before Gmail's text. Delete and trash return an object
// whose "error" holds the bare text, so their callers have to look at the result to notice a
// failure.
TEST_F(GoogleMailEmailsTest, UnknownMessagesFailWithThePrefixExceptTrashAndDelete) {
  const std::string not_found = "Requested entity was not found.";
  requests::UntrashEmailRequest untrash;
  untrash.email_id = "nope";
  EXPECT_EQ(value_error_of([&] { helper::untrash_email(untrash, service); }), "An error occurred: " + not_found);
  requests::GetEmailDetailsRequest read;
  read.email_id = "nope";
  EXPECT_EQ(value_error_of([&] { helper::get_email_details(read, service); }), "An error occurred: " + not_found);
  requests::DeleteEmailRequest remove;
  remove.email_id = "nope";
  EXPECT_EQ(helper::delete_email(remove, service), Json({{"error", not_found}}));
  requests::TrashEmailRequest trash;
  trash.email_id = "nope";
  EXPECT_EQ(helper::trash_email(trash, service), Json({{"error", not_found}}));
}

}  // namespace
