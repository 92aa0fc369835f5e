// The Gmail services against the fake Gmail: which method, path, query parameters (in order)
// and body reach Gmail for each operation, ids as encoded path segments, the token refresh, and
// the errors each operation raises or turns into an answer.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fake_gmail.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/google/client/api.h"
#include "vaxo_server_plugins/google_mail/constants.h"
#include "vaxo_server_plugins/google_mail/services/attachments.h"
#include "vaxo_server_plugins/google_mail/services/auto_reply.h"
#include "vaxo_server_plugins/google_mail/services/drafts.h"
#include "vaxo_server_plugins/google_mail/services/emails.h"
#include "vaxo_server_plugins/google_mail/services/labels.h"
#include "vaxo_server_plugins/google_mail/services/threads.h"

namespace {

using vaxo_core::Json;
using vaxo_test::RecordedRequest;
using vaxo_test::google_mail::FakeGmail;
namespace services = vaxo_server_plugins::google_mail::services;
using Query = std::vector<std::pair<std::string, std::string>>;

// Google Test builds a new fixture for each test, so changes to the mailbox, the accepted token or
// the canned answers do not leak from one test to the next. Tests build the service they need from
// credentials_ on the spot.
class GoogleMailServicesTest : public ::testing::Test {
 protected:
  // The one request to Gmail the call made (the token endpoint aside).
  RecordedRequest only_request() const {
    // EXPECT_EQ records a failure but does not stop the function, so the empty check below is what
    // keeps front() off an empty list. The blank record returned then fails the caller's
    // comparisons too.
    const auto calls = gmail_.api_calls();
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? RecordedRequest{} : calls.front();
  }

  // Must stay declared before credentials_: members are initialised in declaration order, and the
  // initialiser of credentials_ calls into this one.
  FakeGmail gmail_;
  std::unique_ptr<vaxo_server_plugins::google::auth::GoogleCredentials> credentials_ = gmail_.credentials();
};

// Each operation's Gmail method, path, query parameters in order and JSON body ("" for none).
TEST_F(GoogleMailServicesTest, OperationsSendTheirMethodPathQueryAndBody) {
  const std::string me = "/gmail/v1/users/me";
  // One row pairs a call with the exact request it must cause. The query is a list of pairs, not a
  // map, because order counts and a name may repeat, as metadataHeaders does below.
  struct Case {
    const char* name;
    // Takes the credentials as an argument, so the service is built when the row runs, after the
    // mailbox has been reset, and not while the table is being filled.
    std::function<Json(const vaxo_server_plugins::google::auth::GoogleCredentials&)> call;
    const char* method;
    std::string path;
    Query query;
    // "" means that no body may be sent at all, which differs from "{}", an empty object that is
    // sent, as in the last row.
    const char* body;
  };
  const std::vector<Case> cases = {
      {"send without a thread",
       [](const auto& c) { return services::GoogleMailEmailsService(c).send_email({{"raw", "cmF3"}, {"threadId", nullptr}}); },
       "POST", me + "/messages/send", {}, R"({"raw":"cmF3"})"},
      {"send into a thread",
       [](const auto& c) {
         // A thread id that is set travels in the body; in the row above, the null one is left out
         // and just "raw" remains.
         return services::GoogleMailEmailsService(c).send_email({{"raw", "cmF3"}, {"threadId", "thread-1"}});
       },
       "POST", me + "/messages/send", {}, R"({"raw":"cmF3","threadId":"thread-1"})"},
      {"list with an empty map",
       [](const auto& c) { return services::GoogleMailEmailsService(c).list_emails(Json::object()); },
       "GET", me + "/messages", {}, ""},
      {"list with every parameter",
       [](const auto& c) {
         // Null means "leave out" for query parameters, but false is a value: five entries go in
         // and four pairs come out, with false sent as "false" and 5 as "5".
         return services::GoogleMailEmailsService(c).list_emails({{"includeSpamTrash", false},
                                                                   {"labelIds", "INBOX"},
                                                                   {"maxResults", 5},
                                                                   {"pageToken", nullptr},
                                                                   {"q", "from:alice"}});
       },
       "GET", me + "/messages",
       {{"includeSpamTrash", "false"}, {"labelIds", "INBOX"}, {"maxResults", "5"}, {"q", "from:alice"}}, ""},
      {"read without a map", [](const auto& c) { return services::GoogleMailEmailsService(c).get_email_details("msg-1"); },
       "GET", me + "/messages/msg-1", {}, ""},
      {"read as metadata",
       [](const auto& c) {
         // A list value becomes one pair for each element, in list order, so two headers give
         // metadataHeaders twice.
         return services::GoogleMailEmailsService(c).get_email_details(
             "msg-1", {{"format", "metadata"}, {"metadataHeaders", {"From", "Subject"}}});
       },
       "GET", me + "/messages/msg-1", {{"format", "metadata"}, {"metadataHeaders", "From"}, {"metadataHeaders", "Subject"}},
       ""},
      {"modify keeps null members",
       [](const auto& c) {
         // Unlike the send body, this one is passed on with its nulls: addLabelIds reaches Gmail
         // as null instead of being dropped.
         return services::GoogleMailEmailsService(c).modify_email("msg-1",
                                                                  {{"addLabelIds", nullptr}, {"removeLabelIds", {"UNREAD"}}});
       },
       "POST", me + "/messages/msg-1/modify", {}, R"({"addLabelIds":null,"removeLabelIds":["UNREAD"]})"},
      {"delete", [](const auto& c) { return services::GoogleMailEmailsService(c).delete_email("msg-1"); }, "DELETE",
       me + "/messages/msg-1", {}, ""},
      {"trash", [](const auto& c) { return services::GoogleMailEmailsService(c).trash_email("msg-1"); }, "POST",
       me + "/messages/msg-1/trash", {}, ""},
      {"untrash", [](const auto& c) { return services::GoogleMailEmailsService(c).untrash_email("msg-4"); }, "POST",
       me + "/messages/msg-4/untrash", {}, ""},
      {"profile", [](const auto& c) { return services::GoogleMailEmailsService(c).me.get_profile(); }, "GET",
       me + "/profile", {}, ""},
      {"send-as aliases", [](const auto& c) { return services::GoogleMailEmailsService(c).settings.list_send_as(); },
       "GET", me + "/settings/sendAs", {}, ""},
      {"attachment",
       [](const auto& c) { return services::GoogleMailAttachmentsService(c).get_attachment("msg-2", "att-1"); }, "GET",
       me + "/messages/msg-2/attachments/att-1", {}, ""},
      {"create draft drops top-level nulls only",
       [](const auto& c) {
         // The null filter looks at the top level and no deeper: "From" disappears, while the null
         // threadId inside "message" is sent.
         return services::GoogleMailDraftsService(c).create_draft(
             {{"message", {{"raw", "cmF3"}, {"threadId", nullptr}}}, {"From", nullptr}});
       },
       "POST", me + "/drafts", {}, R"({"message":{"raw":"cmF3","threadId":null}})"},
      {"get draft",
       [](const auto& c) { return services::GoogleMailDraftsService(c).get_draft({{"id", "r-1"}, {"format", "raw"}}); },
       "GET", me + "/drafts/r-1", {{"format", "raw"}}, ""},
      {"update draft",
       [](const auto& c) {
         // The draft id goes into the path, not the body, and the null member "x" is filtered out,
         // so "message" is sent alone.
         return services::GoogleMailDraftsService(c).modify_draft("r-1", {{"message", {{"raw", "cmF3"}}}, {"x", nullptr}});
       },
       "PUT", me + "/drafts/r-1", {}, R"({"message":{"raw":"cmF3"}})"},
      {"list drafts keeps false and the empty query",
       [](const auto& c) {
         // Dropping is decided by null, not by emptiness: the two null entries vanish, while false
         // and the empty string both become parameters.
         return services::GoogleMailDraftsService(c).list_drafts(
             {{"includeSpamTrash", false}, {"maxResults", nullptr}, {"pageToken", nullptr}, {"q", ""}});
       },
       "GET", me + "/drafts", {{"includeSpamTrash", "false"}, {"q", ""}}, ""},
      {"send draft", [](const auto& c) { return services::GoogleMailDraftsService(c).send_draft({{"id", "r-1"}}); },
       "POST", me + "/drafts/send", {}, R"({"id":"r-1"})"},
      {"profile of the draft service", [](const auto& c) { return services::GoogleMailDraftsService(c).me.get_profile(); },
       "GET", me + "/profile", {}, ""},
      {"create label keeps a null colour member",
       [](const auto& c) {
         // Shows the same top-level filter on labels: the null "type" goes, while the null
         // textColor inside "color" stays.
         return services::GoogleMailLabelsService(c).create_labels(
             {{"name", "Projects"}, {"type", nullptr}, {"color", {{"backgroundColor", "#4a86e8"}, {"textColor", nullptr}}}});
       },
       "POST", me + "/labels", {}, R"({"name":"Projects","color":{"backgroundColor":"#4a86e8","textColor":null}})"},
      {"update label with a name only",
       [](const auto& c) {
         // Once the null type is dropped, one field is left, which is enough for the update to be
         // sent. With none left the call is refused, as a later test checks.
         return services::GoogleMailLabelsService(c).modify_labels("Label_1", {{"name", "Office"}, {"type", nullptr}});
       },
       "PUT", me + "/labels/Label_1", {}, R"({"name":"Office"})"},
      {"delete label", [](const auto& c) { return services::GoogleMailLabelsService(c).delete_label("Label_1"); },
       "DELETE", me + "/labels/Label_1", {}, ""},
      {"list labels", [](const auto& c) { return services::GoogleMailLabelsService(c).list_labels(); }, "GET",
       me + "/labels", {}, ""},
      {"label details", [](const auto& c) { return services::GoogleMailLabelsService(c).get_label_details("Label_1"); },
       "GET", me + "/labels/Label_1", {}, ""},
      {"list threads",
       [](const auto& c) {
         // The map must carry userId, yet it does not show up in the query: it fills the "me"
         // segment of the path. The null maxResults is dropped and the empty q is kept.
         return services::GoogleMailThreadsService(c).list_threads(
             {{"userId", "me"}, {"includeSpamTrash", false}, {"labelIds", "INBOX"}, {"maxResults", nullptr}, {"q", ""}});
       },
       "GET", me + "/threads", {{"includeSpamTrash", "false"}, {"labelIds", "INBOX"}, {"q", ""}}, ""},
      {"thread details",
       [](const auto& c) {
         // Both userId and id are taken out for the path, and the null metadataHeaders is dropped,
         // so format is the one query parameter left.
         return services::GoogleMailThreadsService(c).thread_details(
             {{"userId", "me"}, {"id", "thread-1"}, {"format", "full"}, {"metadataHeaders", nullptr}});
       },
       "GET", me + "/threads/thread-1", {{"format", "full"}}, ""},
      {"modify thread keeps null members",
       [](const auto& c) {
         // The counterpart of modifying a message: nulls are kept here as well, this time on the
         // removal side.
         return services::GoogleMailThreadsService(c).modify_thread("thread-1",
                                                                    {{"addLabelIds", {"Label_1"}}, {"removeLabelIds", nullptr}});
       },
       "POST", me + "/threads/thread-1/modify", {}, R"({"addLabelIds":["Label_1"],"removeLabelIds":null})"},
      {"read auto-reply", [](const auto& c) { return services::GoogleMailAutoReplyService(c).get_auto_reply(); }, "GET",
       me + "/settings/vacation", {}, ""},
      {"set auto-reply drops nulls, keeps false",
       [](const auto& c) {
         // False has to survive the null filter, otherwise switching the auto-reply off would send
         // an empty object that says nothing about it.
         return services::GoogleMailAutoReplyService(c).set_auto_reply(
             {{"enableAutoReply", false}, {"responseSubject", nullptr}, {"responseBodyHtml", nullptr}});
       },
       "PUT", me + "/settings/vacation", {}, R"({"enableAutoReply":false})"},
      {"set auto-reply with nothing set",
       [](const auto& c) {
         // When every member is null the PUT still goes out, with an empty object. A label update
         // in the same state is refused instead, so the two must not be given one shared rule.
         return services::GoogleMailAutoReplyService(c).set_auto_reply({{"responseSubject", nullptr}, {"startTime", nullptr}});
       },
       "PUT", me + "/settings/vacation", {}, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both resets matter. only_request() counts what has arrived since the last clear, and rows
    // change the mailbox: "delete" removes msg-1, which the "trash" row right after it needs
    // again.
    gmail_.server.clear_requests();
    gmail_.reset_mailbox();
    const Json answer = c.call(*credentials_);
    const auto request = only_request();
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.path, c.path);
    // Comparing the lists of pairs checks names, values, order and repeats at once.
    EXPECT_EQ(request.query_params, c.query);
    EXPECT_EQ(request.header("Authorization"), "Bearer gmail-token");
    if (std::string(c.body).empty()) {
      EXPECT_EQ(request.body, "");
    } else {
      // Compared as parsed JSON, so spacing and the order of members in the sent text do not
      // matter.
      EXPECT_EQ(request.json(), Json::parse(c.body));
    }
    // A light check that the call gave some answer; the next test looks at the content of the
    // answers.
    EXPECT_FALSE(answer.is_null());
  }
}

// The answers the services shape themselves, and Gmail's answers passed through unchanged.
TEST_F(GoogleMailServicesTest, AnswersAreGmailsOrTheServicesConfirmations) {
  const services::GoogleMailEmailsService emails(*credentials_);
  // The confirmation is compared whole, so a change to its wording or an added member fails here.
  EXPECT_EQ(emails.delete_email("msg-1"),
            (Json{{"message", "Email with ID msg-1 deleted successfully."}, {"email_id", "msg-1"}}));
  EXPECT_EQ(emails.trash_email("msg-2"),
            (Json{{"message", "Email with ID msg-2 moved to trash successfully."}, {"email_id", "msg-2"}}));
  // The mailbox is checked as well as the answers: deleting removes msg-1 altogether, while
  // trashing keeps msg-2 and puts TRASH last among its labels.
  EXPECT_FALSE(gmail_.find_message("msg-1"));
  EXPECT_EQ(gmail_.find_message("msg-2")->at("labelIds").back(), "TRASH");

  const services::GoogleMailLabelsService labels(*credentials_);
  EXPECT_EQ(labels.delete_label("Label_1"), (Json{{"status", "success"}, {"message", "Label Label_1 deleted."}}));

  const Json vacation = {{"enableAutoReply", true}, {"responseSubject", "Away"}, {"startTime", "1767225600000"}};
  const services::GoogleMailAutoReplyService auto_reply(*credentials_);
  // The write has to come before the read below: the fake keeps what was put, so the same settings
  // must come back from both calls.
  EXPECT_EQ(auto_reply.set_auto_reply(vacation), vacation);
  EXPECT_EQ(auto_reply.get_auto_reply(), vacation);

  // The attachment answer comes back whole, with or without "data".
  const services::GoogleMailAttachmentsService attachments(*credentials_);
  // The size is that of the decoded content, not of the encoded data: "%PDF-1.4 fake" is 13 bytes
  // long.
  EXPECT_EQ(attachments.get_attachment("msg-2", "att-1"),
            (Json{{"size", 13}, {"data", vaxo_test::google_mail::gmail_data("%PDF-1.4 fake")}}));
  // fail() sets a canned answer for one method and path. Here that answer is no error, just one
  // without a "data" member, which the service must pass on without adding the member.
  gmail_.fail("GET", "/gmail/v1/users/me/messages/msg-2/attachments/att-2",
              vaxo_test::FakeResponse::json({{"size", 0}}));
  EXPECT_EQ(attachments.get_attachment("msg-2", "att-2"), (Json{{"size", 0}}));

  // The caller's maps are left as they were.
  const Json send = {{"raw", "cmF3"}, {"threadId", nullptr}};
  // The call gets a separate, non-const map that holds a null. If the service removed threadId in
  // place to build its body, the comparison with the untouched original would show it.
  Json copy = send;
  emails.send_email(copy);
  EXPECT_EQ(copy, send);
}

// Ids travel as one percent-encoded path segment each; an id that cannot be one is refused
// before anything is sent.
TEST_F(GoogleMailServicesTest, IdsAreEncodedPathSegments) {
  // Characters that would change the meaning of a URL if sent raw: "/" would start a new segment,
  // "?" the query and "#" the fragment. Encoded they are %2F, %3F and %23, the space is %20 and
  // "%" itself %25, while the letters stay as they are.
  const std::string odd = "a/b?c#d e%";
  const std::string enc = "a%2Fb%3Fc%23d%20e%25";
  const std::string me = "/gmail/v1/users/me";
  // An empty path marks a row whose id must be refused before sending; otherwise it is the full
  // path expected at Gmail.
  struct Case {
    const char* name;
    std::function<void(const vaxo_server_plugins::google::auth::GoogleCredentials&)> call;
    std::string path;
  };
  // The lambdas capture the local strings by reference, which holds because they run within this
  // test. The row pairing a usable message id with ".." as attachment id shows that both ids are
  // checked before a request leaves.
  const std::vector<Case> cases = {
      {"message", [&](const auto& c) { services::GoogleMailEmailsService(c).get_email_details(odd); },
       me + "/messages/" + enc},
      {"untrash", [&](const auto& c) { services::GoogleMailEmailsService(c).untrash_email(odd); },
       me + "/messages/" + enc + "/untrash"},
      {"modify", [&](const auto& c) { services::GoogleMailEmailsService(c).modify_email(odd, Json::object()); },
       me + "/messages/" + enc + "/modify"},
      {"attachment", [&](const auto& c) { services::GoogleMailAttachmentsService(c).get_attachment(odd, ".."); },
       ""},
      {"attachment ids",
       [&](const auto& c) { services::GoogleMailAttachmentsService(c).get_attachment(odd, odd); },
       me + "/messages/" + enc + "/attachments/" + enc},
      {"draft", [&](const auto& c) { services::GoogleMailDraftsService(c).get_draft({{"id", odd}}); },
       me + "/drafts/" + enc},
      {"draft update",
       [&](const auto& c) { services::GoogleMailDraftsService(c).modify_draft(odd, {{"message", {{"raw", ""}}}}); },
       me + "/drafts/" + enc},
      {"label", [&](const auto& c) { services::GoogleMailLabelsService(c).get_label_details(odd); },
       me + "/labels/" + enc},
      {"label update", [&](const auto& c) { services::GoogleMailLabelsService(c).modify_labels(odd, {{"name", "n"}}); },
       me + "/labels/" + enc},
      {"label delete", [&](const auto& c) { services::GoogleMailLabelsService(c).delete_label(odd); },
       me + "/labels/" + enc},
      {"thread",
       [&](const auto& c) { services::GoogleMailThreadsService(c).thread_details({{"userId", "me"}, {"id", odd}}); },
       me + "/threads/" + enc},
      {"thread modify", [&](const auto& c) { services::GoogleMailThreadsService(c).modify_thread(odd, Json::object()); },
       me + "/threads/" + enc + "/modify"},
      {"empty label id", [&](const auto& c) { services::GoogleMailLabelsService(c).get_label_details(""); }, ""},
      {"dot-dot thread id",
       [&](const auto& c) { services::GoogleMailThreadsService(c).thread_details({{"userId", "me"}, {"id", ".."}}); },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for each row, since both the zero count and only_request() below look at what has
    // arrived since the last clear.
    gmail_.server.clear_requests();
    if (c.path.empty()) {
      EXPECT_THROW(c.call(*credentials_), vaxo_core::ValueError);
      // The count takes in the token endpoint too, so the refusal comes before any traffic.
      EXPECT_EQ(gmail_.server.request_count(), 0u);
      continue;
    }
    // The error is raised after the fake has recorded the request, so the path can still be
    // compared although the call throws.
    EXPECT_THROW(c.call(*credentials_), vaxo_server_plugins::google::GoogleApiError);  // unknown to the mailbox
    EXPECT_EQ(only_request().path, c.path);
  }
}

// A map holding a parameter the call fixes itself, or lacking one it needs, is refused before
// anything is sent.
TEST_F(GoogleMailServicesTest, FixedAndMissingParametersAreRefusedUnsent) {
  // The message is compared in full, since it names the parameter at fault and callers may see it.
  struct Case {
    const char* name;
    std::function<void(const vaxo_server_plugins::google::auth::GoogleCredentials&)> call;
    const char* message;
  };
  // Two kinds of refusal are mixed here: a parameter the service sets itself, and one it needs. A
  // needed parameter given as null counts as missing, with the same message as one left out.
  const std::vector<Case> cases = {
      {"list with userId",
       [](const auto& c) { services::GoogleMailEmailsService(c).list_emails({{"userId", "other@example.com"}}); },
       "Parameter \"userId\" is set by the service"},
      {"read with id", [](const auto& c) { services::GoogleMailEmailsService(c).get_email_details("msg-1", {{"id", "x"}}); },
       "Parameter \"id\" is set by the service"},
      {"draft with userId",
       [](const auto& c) { services::GoogleMailDraftsService(c).get_draft({{"id", "r-1"}, {"userId", "me"}}); },
       "Parameter \"userId\" is set by the service"},
      {"draft without id", [](const auto& c) { services::GoogleMailDraftsService(c).get_draft({{"format", "full"}}); },
       "Missing required parameter \"id\""},
      {"draft list with userId",
       [](const auto& c) { services::GoogleMailDraftsService(c).list_drafts({{"userId", "me"}}); },
       "Parameter \"userId\" is set by the service"},
      {"thread list without userId",
       [](const auto& c) { services::GoogleMailThreadsService(c).list_threads({{"userId", nullptr}, {"q", "x"}}); },
       "Missing required parameter \"userId\""},
      {"thread without id",
       [](const auto& c) { services::GoogleMailThreadsService(c).thread_details({{"userId", "me"}, {"id", nullptr}}); },
       "Missing required parameter \"id\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A try block instead of EXPECT_THROW, because the text is compared as well as the type. An
    // error of another type leaves the test and is reported by Google Test as a failure.
    try {
      c.call(*credentials_);
      // Reached when the call returns normally, so a refusal that goes missing cannot pass
      // unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // A label update with no value to send.
  try {
    // Both values are null, so the filter leaves nothing to send, and the update is refused
    // instead of going out with an empty body.
    services::GoogleMailLabelsService(*credentials_).modify_labels("Label_1", {{"name", nullptr}, {"type", nullptr}});
    ADD_FAILURE() << "no error";
  } catch (const vaxo_core::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "No valid fields provided for update.");
  }
  // Nothing is cleared in this test, so a single zero at the end covers the whole table and the
  // label update.
  EXPECT_EQ(gmail_.server.request_count(), 0u);
}

// Gmail's refusals: delete and trash answer {"error"}; every other operation raises Gmail's
// error unchanged.
TEST_F(GoogleMailServicesTest, GmailRefusalsReachTheCaller) {
  const services::GoogleMailEmailsService emails(*credentials_);
  // These two operations catch the refusal and hand back its text, so their callers must look for
  // "error" in the answer instead of relying on an exception.
  EXPECT_EQ(emails.delete_email("nope"), (Json{{"error", "Requested entity was not found."}}));
  EXPECT_EQ(emails.trash_email("nope"), (Json{{"error", "Requested entity was not found."}}));
  // Holds for an id refused before sending, too: the error that other operations raise for an
  // empty id becomes an answer here.
  EXPECT_EQ(emails.delete_email(""), (Json{{"error", "A path value must not be empty, \".\" or \"..\""}}));

  // These calls take no arguments: they capture the service and the fixture, and all use an id the
  // mailbox does not hold.
  const std::vector<std::pair<const char*, std::function<void()>>> raising = {
      {"untrash", [&] { emails.untrash_email("nope"); }},
      {"read", [&] { emails.get_email_details("nope"); }},
      {"label delete", [&] { services::GoogleMailLabelsService(*credentials_).delete_label("nope"); }},
      {"draft send", [&] { services::GoogleMailDraftsService(*credentials_).send_draft({{"id", "nope"}}); }},
      {"thread", [&] { services::GoogleMailThreadsService(*credentials_).thread_details({{"userId", "me"}, {"id", "nope"}}); }},
  };
  for (const auto& [name, call] : raising) {
    SCOPED_TRACE(name);
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const vaxo_server_plugins::google::GoogleApiError& e) {
      // The text matches the one delete and trash return above; what differs is that the status is
      // available as well.
      EXPECT_EQ(e.status(), 404);
      EXPECT_EQ(std::string(e.what()), "Requested entity was not found.");
    }
  }
  // A server failure surfaces with Gmail's own text.
  gmail_.fail("POST", "/gmail/v1/users/me/messages/send",
              vaxo_test::google_mail::gmail_error(500, "Backend Error", "backendError"));
  // The canned 500 must be raised with its status and text intact, not replaced by a general
  // message.
  try {
    emails.send_email({{"raw", "cmF3"}});
    ADD_FAILURE() << "no error";
  } catch (const vaxo_server_plugins::google::GoogleApiError& e) {
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(std::string(e.what()), "Backend Error");
  }
}

// A refused token is renewed once at the token endpoint and the call repeated; an expired one is
// renewed before the call; two services never share a client.
TEST_F(GoogleMailServicesTest, TokensAreRefreshedAndNeverShared) {
  // From here the fake refuses other tokens, and the token endpoint hands out this very value, so
  // a renewed token is accepted on the second try.
  gmail_.accepted_token = "fresh-token";
  // The credentials are a temporary that is gone after this statement, while the service is used
  // below. A service must therefore not hold on to the credentials object it was built from.
  const services::GoogleMailLabelsService stale(*gmail_.credentials("stale-token"));
  // The answer is that of the repeated call, complete with its seven labels; the caller sees
  // nothing of the first refusal.
  EXPECT_EQ(stale.list_labels()["labels"].size(), 7u);
  auto calls = gmail_.calls("GET", "/gmail/v1/users/me/labels");
  // An ASSERT, because the lines below index into the list: first the refused call, then its
  // repeat.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer stale-token");
  EXPECT_EQ(calls[1].header("Authorization"), "Bearer fresh-token");
  const auto grant = gmail_.server.requests_to("/token");
  // Exactly one grant request, so the renewal is not tried again or made twice for one refused
  // call.
  ASSERT_EQ(grant.size(), 1u);
  EXPECT_EQ(grant[0].form().at("grant_type"), "refresh_token");
  EXPECT_EQ(grant[0].form().at("refresh_token"), "refresh-token");

  gmail_.server.clear_requests();
  // The expiry date lies in the past, which is enough to trigger a renewal without waiting for
  // Gmail to refuse the token.
  const services::GoogleMailAutoReplyService expired(*gmail_.credentials("old-token", nullptr, "2020-01-01T00:00:00"));
  expired.get_auto_reply();
  EXPECT_EQ(gmail_.server.requests_to("/token").size(), 1u);
  // One request to Gmail, already with the new token: old-token was not sent there at all, unlike
  // stale-token above.
  EXPECT_EQ(only_request().header("Authorization"), "Bearer fresh-token");

  // A refresh the token endpoint refuses is the caller's error; nothing more is sent.
  gmail_.server.clear_requests();
  // Replaces the token endpoint's answer for the rest of this test, so the calls further down must
  // get by without a renewal.
  gmail_.server.on("POST", "/token",
                   vaxo_test::FakeResponse::json({{"error", "invalid_grant"}, {"error_description", "Bad Request"}}, 400));
  try {
    services::GoogleMailEmailsService(*gmail_.credentials("stale-token")).untrash_email("msg-4");
    ADD_FAILURE() << "no error";
  } catch (const vaxo_server_plugins::google::GoogleApiError& e) {
    // The reason carries the short code from the "error" member, not the description beside it.
    EXPECT_EQ(e.reason(), "invalid_grant");
  }
  // The one call is the original, refused for its stale token; after the failed renewal it is not
  // repeated.
  EXPECT_EQ(gmail_.api_calls().size(), 1u);

  // Lifts the restriction to one token, so token-a and token-b both pass. A refusal now would end
  // in an exception, as the token endpoint still answers with an error.
  gmail_.accepted_token.clear();
  gmail_.server.clear_requests();
  // Two services built one after the other with different tokens: if they shared a client, the
  // second request would go out with token-a.
  services::GoogleMailThreadsService(*gmail_.credentials("token-a")).list_threads({{"userId", "me"}});
  services::GoogleMailThreadsService(*gmail_.credentials("token-b")).list_threads({{"userId", "me"}});
  calls = gmail_.calls("GET", "/gmail/v1/users/me/threads");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer token-a");
  EXPECT_EQ(calls[1].header("Authorization"), "Bearer token-b");
}

// GOOGLE_GMAIL_API_BASE_URL: Google's origin when unset or empty, a trailing "/" dropped.
TEST(GoogleMailSettingsTest, ApiBaseUrl) {
  using vaxo_server_plugins::google_mail::GoogleMailSettings;
  // Pointers instead of strings, so that a null can mean "not set" and differ from an empty value,
  // though both give the default. The last row shows that a path such as "/base" is kept.
  for (const auto& [value, expected] : std::vector<std::pair<const char*, const char*>>{
           {nullptr, "https://gmail.googleapis.com"},
           {"", "https://gmail.googleapis.com"},
           {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
           {"http://gmail.internal/base", "http://gmail.internal/base"}}) {
    // A new configuration for each row, so an override from one does not carry over into the next.
    vaxo_core::ConfigService config;
    if (value) config.set_override("GOOGLE_GMAIL_API_BASE_URL", value);
    EXPECT_EQ(GoogleMailSettings::from_config(config).api_base_url, expected);
  }
  FakeGmail gmail;
  auto config = gmail.config();
  // The service appends "/gmail/v1" to this origin. If the trailing slash were kept, the address
  // would contain "//gmail/v1", so this checks the trimming where it is used.
  config->set_override("GOOGLE_GMAIL_API_BASE_URL", gmail.server.base_url() + "/");
  const services::GoogleMailEmailsService emails(*gmail.credentials("t", config));
  EXPECT_EQ(emails.service.base_url(), gmail.server.base_url() + "/gmail/v1");
}

}  // namespace
