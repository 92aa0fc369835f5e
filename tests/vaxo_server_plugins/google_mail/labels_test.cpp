// The label operations: the label body's colour rules, what Gmail receives, and the three ways
// the operations report a failure.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fake_gmail.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/google/client/api.h"
#include "vaxo_server_plugins/google_mail/helper/labels.h"
#include "vaxo_server_plugins/google_mail/requests/labels.h"
#include "vaxo_server_plugins/google_mail/services/labels.h"

namespace {

namespace helper = vaxo_server_plugins::google_mail::helper;
namespace requests = vaxo_server_plugins::google_mail::requests;
using vaxo_server_plugins::google_mail::services::GoogleMailLabelsService;
using vaxo_test::google_mail::FakeGmail;
using Json = nlohmann::ordered_json;
using Text = std::optional<std::string>;

// Checks the label operations from the inside out: first the body that `build_label_body` makes
// from a request, then the `helper` functions that send such bodies through
// `GoogleMailLabelsService`. Each fixture test gets its own `FakeGmail`, which answers the calls
// and records them, so a test can check both the returned value and what was sent. The failure
// test also looks at the nested cause of an exception, because the operations wrap Gmail's error
// in different ways.
TEST(GoogleMailLabelBodyTest, ColoursAreLowerCasedAndColorIsSentOnlyWhenOneIsGiven) {
  struct Case {
    const char* what;
    Text bgcolor, textcolor;
    Json color;  // null: no "color" entry
  };
  // A colour that is present, even as "", brings in the whole `color` object, and whichever side
  // is missing or empty becomes null. So "" with no text colour gives two nulls, while two absent
  // colours give no `color` at all.
  const Case cases[] = {
      {"no colours", std::nullopt, std::nullopt, nullptr},
      {"capitals, no text colour", "#FB4C2F", std::nullopt, {{"backgroundColor", "#fb4c2f"}, {"textColor", nullptr}}},
      {"text colour only", std::nullopt, "#FFFFFF", {{"backgroundColor", nullptr}, {"textColor", "#ffffff"}}},
      {"empty text is no colour, but keeps color", "", std::nullopt,
       {{"backgroundColor", nullptr}, {"textColor", nullptr}}},
      {"off the palette passes", "RED", "#AbC", {{"backgroundColor", "red"}, {"textColor", "#abc"}}},
  };
  for (const auto& c : cases) {
    requests::CreateLabelsRequest request;
    request.name = "Trips";
    request.bgcolor = c.bgcolor;
    request.textcolor = c.textcolor;
    Json expected = {{"name", "Trips"}, {"labelListVisibility", "labelShow"}, {"messageListVisibility", "show"},
                     {"type", "user"}};
    // Added last on purpose: `ordered_json` compares members in order, so `color` has to follow
    // `type` as it does in the built body.
    if (!c.color.is_null()) expected["color"] = c.color;
    EXPECT_EQ(helper::build_label_body(request.name, request), expected) << c.what;
  }
}

TEST(GoogleMailLabelBodyTest, NameVisibilitiesAndTypePassUnchangedNullsIncluded) {
  requests::ModifyLabelsRequest request;
  request.label_id = "Label_1";
  // Unlike colours, this text is not lower-cased. The unset name and message visibility stay in
  // the body as nulls; dropping them is left to the change operation.
  request.label_list_visibility = "LABELHIDE";
  request.message_list_visibility = std::nullopt;
  request.type = "User";
  EXPECT_EQ(helper::build_label_body(request.name, request),
            Json({{"name", nullptr}, {"labelListVisibility", "LABELHIDE"}, {"messageListVisibility", nullptr},
                  {"type", "User"}}));
}

class GoogleMailLabelsTest : public ::testing::Test {
 protected:
  // Declaration order matters: the credentials come from `gmail`, and `service` is built on the
  // credentials.
  FakeGmail gmail;
  std::unique_ptr<vaxo_server_plugins::google::auth::GoogleCredentials> credentials = gmail.credentials();
  GoogleMailLabelsService service{*credentials};

  std::string path(const std::string& rest) const { return std::string(vaxo_test::google_mail::kGmailPrefix) + rest; }
};

TEST_F(GoogleMailLabelsTest, CreateSendsTheDefaultsAndTheNullInsideColor) {
  requests::CreateLabelsRequest only_name;
  only_name.name = "Trips";
  EXPECT_EQ(helper::create_labels(only_name, service)["name"], "Trips");

  requests::CreateLabelsRequest coloured;
  coloured.name = "Bills";
  // With only a background given, the null text colour must still reach Gmail, since nulls inside
  // `color` are not removed.
  coloured.bgcolor = "#16A766";
  helper::create_labels(coloured, service);

  const auto posts = gmail.calls("POST", path("/labels"));
  ASSERT_EQ(posts.size(), 2u);
  // The whole body is compared, so this also shows that no `color` member is sent when neither
  // colour is given.
  EXPECT_EQ(posts[0].json(), Json({{"name", "Trips"}, {"labelListVisibility", "labelShow"},
                                   {"messageListVisibility", "show"}, {"type", "user"}}));
  EXPECT_EQ(posts[1].json()["color"], Json({{"backgroundColor", "#16a766"}, {"textColor", nullptr}}));
}

TEST_F(GoogleMailLabelsTest, AChangeWithNothingLeftIsRefusedWithoutACall) {
  requests::ModifyLabelsRequest request;
  request.label_id = "Label_1";
  // These three fields have defaults, so they must be cleared by hand. Otherwise the body would
  // keep "labelShow", "show" and "user", and the change would be sent.
  request.label_list_visibility = std::nullopt;
  request.message_list_visibility = std::nullopt;
  request.type = std::nullopt;
  try {
    helper::modify_labels(request, service);
    FAIL() << "no error";
  } catch (const vaxo_core::ValueError& e) {
    EXPECT_STREQ(e.what(), "No valid fields provided for update.");
  }
  // The refusal comes before any request goes out, so Gmail's label stays as it was.
  EXPECT_TRUE(gmail.calls("PUT", path("/labels/Label_1")).empty());
}

TEST_F(GoogleMailLabelsTest, ChangeAndDeleteAnswerGmailsLabelAndTheConfirmation) {
  requests::ModifyLabelsRequest change;
  change.label_id = "Label_1";
  change.name = "Work stuff";
  const Json changed = helper::modify_labels(change, service);
  EXPECT_EQ(changed["name"], "Work stuff");
  // Only the name was set, yet the visibilities and the type go out with their defaults. A plain
  // rename therefore also writes those settings.
  EXPECT_EQ(gmail.calls("PUT", path("/labels/Label_1")).at(0).json(),
            Json({{"name", "Work stuff"}, {"labelListVisibility", "labelShow"}, {"messageListVisibility", "show"},
                  {"type", "user"}}));

  requests::DeleteLabelRequest remove;
  remove.label_id = "Label_1";
  EXPECT_EQ(helper::delete_labels(remove, service),
            Json({{"status", "success"}, {"message", "Label Label_1 deleted."}}));
}

// The same refusal reaches the caller in three forms.
TEST_F(GoogleMailLabelsTest, FailuresArePrefixedBareOrGmailsOwnByOperation) {
  const std::string not_found = "Requested entity was not found.";
  // Returns the outer exception's text only if its nested cause is a `GoogleApiError`.
  // `rethrow_if_nested` does nothing when there is no cause, and the text then gets the "no cause:
  // " prefix, which makes the comparison fail.
  auto message_of = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const vaxo_core::VaxoException& e) {
      try {
        std::rethrow_if_nested(e);
      } catch (const vaxo_server_plugins::google::GoogleApiError&) {
        return e.what();  // the cause is Gmail's error
      }
      return std::string("no cause: ") + e.what();
    }
    return "no error";
  };
  requests::GetLabelDetailsRequest get;
  get.label_id = "Label_404";
  EXPECT_EQ(message_of([&] { helper::get_label_details(get, service); }), "An error occurred: " + not_found);
  requests::DeleteLabelRequest remove;
  remove.label_id = "Label_404";
  EXPECT_EQ(message_of([&] { helper::delete_labels(remove, service); }), "An error occurred: " + not_found);
  requests::ModifyLabelsRequest change;
  change.label_id = "Label_404";
  change.name = "x";
  // A change passes Gmail's message on without the "An error occurred: " prefix that reading and
  // deleting add, but still as a wrapping exception.
  EXPECT_EQ(message_of([&] { helper::modify_labels(change, service); }), not_found);

  gmail.fail("GET", path("/labels"), vaxo_test::google_mail::gmail_error(500, "Backend Error", "backendError"));
  EXPECT_EQ(message_of([&] { helper::list_labels(service); }), "An error occurred: Backend Error");

  requests::CreateLabelsRequest duplicate;
  duplicate.name = "Work";
  // Creating does not wrap at all: Gmail's own error type reaches the caller, so `message_of`,
  // which expects a nested cause, is not used here.
  EXPECT_THROW(helper::create_labels(duplicate, service), vaxo_server_plugins::google::GoogleApiError);
}

}  // namespace
