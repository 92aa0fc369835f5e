// Sharing and permissions: the notification rule, the permission body, and the parameters each
// permission call sends, as the fake Drive received them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_drive.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/google_drive/helper/permissions.h"
#include "vaxo_server_plugins/google_drive/requests/permissions.h"
#include "vaxo_server_plugins/google_drive/services/files.h"
#include "vaxo_server_plugins/google_drive/services/permissions.h"

namespace {

using vaxo_test::FakeResponse;
using vaxo_test::Match;
using vaxo_test::RecordedRequest;
using vaxo_test::google_drive::FakeDrive;
using Json = nlohmann::ordered_json;
using Params = std::vector<std::pair<std::string, std::string>>;
namespace drive = vaxo_server_plugins::google_drive;
using drive::requests::RoleEnum;
using drive::requests::TypeEnum;

// Copies the parameters into a plain vector of pairs, so a comparison with a Params table checks
// names, values and their order at once: a parameter that is missing, extra or moved fails the
// test.
Params query_of(const RecordedRequest& r) { return Params(r.query_params.begin(), r.query_params.end()); }

// Each test gets a fake Drive whose permission routes echo what they receive, so a test can check
// both the recorded request and the answer handed back to the caller. Create needs an owner on the
// file, which is why doc-1 is prepared before the routes.
class GoogleDrivePermissionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Works on a copy of the stored doc-1, which is then added back with two owners in different
    // domains. The notification cases count vaxo.ai as inside, so it is the first owner that
    // decides.
    Json doc = *fake_.find("doc-1");
    doc["owners"] = Json::array({{{"kind", "drive#user"}, {"emailAddress", "owner@vaxo.ai"}},
                                 {{"kind", "drive#user"}, {"emailAddress", "second@elsewhere.com"}}});
    fake_.add(doc);
    // Drive's permissions collection: created and updated permissions echo their body.
    const std::string one = "/drive/v3/files/[^/]+/permissions/[^/]+";
    // Each [^/]+ stands for one path segment, so an id sent as perm%2F1 still fits the
    // single-permission pattern, while a raw slash would split it in two.
    const std::string all = "/drive/v3/files/[^/]+/permissions";
    // The answer starts from kind and id and merges the request body over them. A body of
    // {"role":"writer","type":"anyone"} comes back with those two fields after "id":"perm-9", an
    // id the caller never sent.
    fake_.server.on("POST", all,
                    [](const RecordedRequest& r) {
                      Json p = {{"kind", "drive#permission"}, {"id", "perm-9"}};
                      p.update(r.json());
                      return FakeResponse::json(p);
                    },
                    Match::regex);
    // The page carries a nextPageToken on purpose of no follow-up: the list cases expect a single
    // request and the token unchanged in the answer, so fetching further pages is left to the
    // caller.
    fake_.server.on("GET", all,
                    FakeResponse::json({{"kind", "drive#permissionList"},
                                        {"nextPageToken", "next-1"},
                                        {"permissions", Json::array({{{"id", "perm-1"}, {"role", "owner"}}})}}),
                    Match::regex);
    // The answer is fixed and ignores the id in the path, so a get for perm/1 also returns perm-1;
    // the path check in the test is what proves the id was sent.
    fake_.server.on("GET", one, FakeResponse::json({{"kind", "drive#permission"}, {"id", "perm-1"}, {"role", "reader"}}),
                    Match::regex);
    fake_.server.on("PATCH", one,
                    [](const RecordedRequest& r) {
                      // The id is whatever follows the last slash:
                      // /drive/v3/files/doc-1/permissions/perm-1 gives perm-1. An empty JSON
                      // object as body therefore answers {"id":"perm-1"}.
                      Json p = {{"id", r.path.substr(r.path.rfind('/') + 1)}};
                      p.update(r.json());
                      return FakeResponse::json(p);
                    },
                    Match::regex);
    // A 204 has no body to parse, yet the delete cases expect an empty JSON object from the
    // helper.
    fake_.server.on("DELETE", one, FakeResponse::status_only(204), Match::regex);
    credentials_ = fake_.credentials();
  }

  // Runs the helper with both services on the same credentials: a create first reads the file's
  // owners and then posts the permission, so it needs the file service as well.
  Json create(const drive::requests::CreatePermissionRequest& request) {
    const drive::services::GoogleDrivePermissionsService permissions(*credentials_);
    const drive::services::GoogleDriveFileService files(*credentials_);
    return drive::helper::create_permission(request, permissions, files);
  }

  // Declared before credentials_, so it is built first and destroyed last; the credentials made
  // from it never outlive it.
  FakeDrive fake_;
  std::unique_ptr<vaxo_server_plugins::google::auth::GoogleCredentials> credentials_;
};

// Builds a writer grant on doc-1. The email argument also carries the bare domain for a DOMAIN
// grant, and nullopt is kept apart from an empty string because both must be testable. Leaving
// notify out means the caller expressed no wish.
drive::requests::CreatePermissionRequest grant(TypeEnum type, std::optional<std::string> email,
                                               std::optional<bool> notify = std::nullopt) {
  drive::requests::CreatePermissionRequest request;
  request.file_id = "doc-1";
  request.role = RoleEnum::WRITER;
  request.type = type;
  request.email_address = std::move(email);
  request.send_notification_email = notify;
  return request;
}

// The kind of grant decides first: anyone and domain force "false". For a user or group, an
// address outside the owner's domain forces "true", and only inside it does the caller's choice
// count, with no parameter sent when there is none.
TEST_F(GoogleDrivePermissionsTest, NotificationRuleByKindThenDomain) {
  const struct {
    const char* name;
    drive::requests::CreatePermissionRequest request;
    const char* body;
    std::optional<std::string> notification;  // "sendNotificationEmail" as sent, none when absent
  } cases[] = {
      {"anyone is never notified", grant(TypeEnum::ANYONE, "someone@vaxo.ai", true),
       R"({"role":"writer","type":"anyone"})", "false"},
      {"domain is never notified", grant(TypeEnum::DOMAIN, "vaxo.ai", true),
       R"({"role":"writer","type":"domain","domain":"vaxo.ai"})", "false"},
      {"user outside the owner's domain", grant(TypeEnum::USER, "ann@other.com", false),
       R"({"role":"writer","type":"user","emailAddress":"ann@other.com"})", "true"},
      {"group outside, letter case differs", grant(TypeEnum::GROUP, "team@Vaxo.ai", false),
       R"({"role":"writer","type":"group","emailAddress":"team@Vaxo.ai"})", "true"},
      {"address without a domain", grant(TypeEnum::USER, "no-at-sign", false),
       R"({"role":"writer","type":"user","emailAddress":"no-at-sign"})", "true"},
      {"address with two @", grant(TypeEnum::USER, "a@b@vaxo.ai", false),
       R"({"role":"writer","type":"user","emailAddress":"a@b@vaxo.ai"})", "true"},
      {"inside, the caller says no", grant(TypeEnum::USER, "ann@vaxo.ai", false),
       R"({"role":"writer","type":"user","emailAddress":"ann@vaxo.ai"})", "false"},
      {"inside, the caller says nothing", grant(TypeEnum::USER, "ann@vaxo.ai"),
       R"({"role":"writer","type":"user","emailAddress":"ann@vaxo.ai"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake keeps recording across cases; without this the second case would find four requests
    // instead of two.
    fake_.server.clear_requests();
    const Json created = create(c.request);
    EXPECT_EQ(created["id"], "perm-9");

    const auto requests = fake_.server.requests();
    // Fatal on purpose, since the lines below index both requests.
    ASSERT_EQ(requests.size(), 2u);
    // The owner is read first, for every kind of grant, asking for the owners alone.
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/drive/v3/files/doc-1");
    EXPECT_EQ(query_of(requests[0]), (Params{{"fields", "owners"}}));
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].path, "/drive/v3/files/doc-1/permissions");
    // Compared as text, so field order counts and an unwanted field shows up: the anyone case must
    // not carry the address it was given.
    EXPECT_EQ(requests[1].json().dump(), c.body);
    Params query;
    // An unset choice must leave the parameter out entirely, which is different from sending
    // "false".
    if (c.notification) query.emplace_back("sendNotificationEmail", *c.notification);
    query.emplace_back("fields", "*");
    EXPECT_EQ(query_of(requests[1]), query);
  }
}

// An option set to false is still sent, because being set is what counts, not its value. Empty
// texts differ by place: an empty view or expiration time is dropped from the body, while an empty
// email message stays in the query.
TEST_F(GoogleDrivePermissionsTest, CreateSendsEveryGivenFieldAndLeavesEmptyTextsOut) {
  // The address is inside the owner's domain, so the "true" expected in the query is the caller's
  // own choice and not the outside rule.
  auto request = grant(TypeEnum::USER, "ann@vaxo.ai", true);
  request.role = RoleEnum::FILE_ORGANIZER;
  request.allow_file_discovery = false;
  request.view = "published";
  request.expiration_time = "2027-01-01T00:00:00Z";
  request.email_message = "";
  request.move_to_new_owners_root = false;
  request.transfer_ownership = false;
  request.supports_all_drives = true;
  request.use_domain_admin_access = false;
  create(request);
  auto sent = fake_.calls("POST", "/drive/v3/files/doc-1/permissions").at(0);
  EXPECT_EQ(sent.json().dump(),
            R"({"role":"fileOrganizer","type":"user","emailAddress":"ann@vaxo.ai","allowFileDiscovery":false,)"
            R"("view":"published","expirationTime":"2027-01-01T00:00:00Z"})");
  EXPECT_EQ(query_of(sent), (Params{{"emailMessage", ""},
                                    {"moveToNewOwnersRoot", "false"},
                                    {"sendNotificationEmail", "true"},
                                    {"supportsAllDrives", "true"},
                                    {"transferOwnership", "false"},
                                    {"useDomainAdminAccess", "false"},
                                    {"fields", "*"}}));
  // The owner lookup does not take supportsAllDrives.
  EXPECT_EQ(query_of(fake_.calls("GET", "/drive/v3/files/doc-1").at(0)), (Params{{"fields", "owners"}}));

  // Reuses the same request with just the two texts emptied, and clears the record so that at(0)
  // is the new POST and not the first one.
  fake_.server.clear_requests();
  request.view = "";
  request.expiration_time = "";
  create(request);
  EXPECT_EQ(fake_.calls("POST", "/drive/v3/files/doc-1/permissions").at(0).json().dump(),
            R"({"role":"fileOrganizer","type":"user","emailAddress":"ann@vaxo.ai","allowFileDiscovery":false})");
}

// Two refusals at different moments: a missing address stops the create before any request, while
// a missing owner can only be noticed after the file has been read, so there the test checks that
// no POST follows.
TEST_F(GoogleDrivePermissionsTest, CreateIsRefusedBeforeAnyDriveCall) {
  const struct {
    const char* name;
    drive::requests::CreatePermissionRequest request;
  } no_address[] = {
      {"user, empty", grant(TypeEnum::USER, "")},
      {"user, unset", grant(TypeEnum::USER, std::nullopt)},
      {"group, unset", grant(TypeEnum::GROUP, std::nullopt)},
      {"domain, empty", grant(TypeEnum::DOMAIN, "")},
  };
  for (const auto& c : no_address) {
    SCOPED_TRACE(c.name);
    try {
      create(c.request);
      // Reached only when create returns normally. An exception of another type is not caught here
      // and fails the test by itself.
      ADD_FAILURE() << "no error";
    } catch (const vaxo_core::ValueError& e) {
      // The text is the same for a domain grant, whose domain travels in email_address too.
      EXPECT_STREQ(e.what(), "Field email_address is required when type is not 'anyone'");
    }
  }
  // Checked once after the loop, so it covers the four cases together, the owner read included.
  EXPECT_EQ(fake_.server.request_count(), 0u);

  // An item whose owner Drive does not name cannot be shared: nothing is created.
  for (const Json& owners : {Json(nullptr), Json::array(), Json::array({{{"kind", "drive#user"}}})}) {
    Json file = FakeDrive::file("pdf-9", "x.pdf", "application/pdf", "root", "2026-12-08T10:00:00.000Z");
    // A null entry leaves the file as FakeDrive::file makes it; the other two set an empty owner
    // list and an owner without an emailAddress.
    if (!owners.is_null()) file["owners"] = owners;
    fake_.add(file);
    // An anyone grant needs no address, so the address check cannot be what refuses it. It also
    // shows that the owner is required even where the notification answer is fixed by kind.
    auto request = grant(TypeEnum::ANYONE, std::nullopt);
    request.file_id = "pdf-9";
    EXPECT_THROW(create(request), std::out_of_range) << owners.dump();
  }
  EXPECT_TRUE(fake_.calls("POST", "/drive/v3/files/pdf-9/permissions").empty());
}

// Each call runs twice, once with just its ids and once with its options set, against a table of
// the expected method, path, query, body and answer. Delete is the one that sends no fields
// parameter.
TEST_F(GoogleDrivePermissionsTest, ListGetUpdateDeleteSendTheirTables) {
  const drive::services::GoogleDrivePermissionsService service(*credentials_);

  drive::requests::ListPermissionRequest list;
  list.file_id = "doc-1";
  // Copied after the id is set, so the two requests differ in the options alone; the get, update
  // and delete pairs below follow the same pattern.
  drive::requests::ListPermissionRequest list_all = list;
  list_all.include_permissions_for_view = "published";
  list_all.page_size = 50;
  // An empty token is still sent, as pageToken with an empty value, unlike the empty texts of a
  // create body.
  list_all.page_token = "";
  list_all.supports_all_drives = false;
  list_all.use_domain_admin_access = true;

  drive::requests::GetPermissionRequest get;
  get.file_id = "doc-1";
  // The slash must reach Drive as perm%2F1. Left raw, it would add a path segment and address
  // something else.
  get.permission_id = "perm/1";
  drive::requests::GetPermissionRequest get_all = get;
  get_all.supports_all_drives = true;
  get_all.use_domain_admin_access = false;

  drive::requests::UpdatePermissionRequest update;
  update.file_id = "doc-1";
  update.permission_id = "perm-1";
  drive::requests::UpdatePermissionRequest update_all = update;
  update_all.role = RoleEnum::COMMENTER;
  update_all.expiration_time = "2027-02-01T00:00:00Z";
  update_all.remove_expiration = true;
  update_all.supports_all_drives = false;
  update_all.transfer_ownership = false;
  update_all.use_domain_admin_access = false;
  update_all.enforce_expensive_access = true;

  drive::requests::DeletePermissionRequest remove;
  remove.file_id = "doc-1";
  remove.permission_id = "perm-1";
  drive::requests::DeletePermissionRequest remove_all = remove;
  remove_all.supports_all_drives = true;
  remove_all.use_domain_admin_access = false;
  remove_all.enforce_expensive_access = false;

  const struct {
    const char* name;
    // The lambdas capture by reference, so the service and the request objects above must stay
    // alive, and unchanged, until the loop has run.
    std::function<Json()> call;
    const char* method;
    const char* path;
    Params query;
    const char* body;  // "" when the call has none
    // Null when the case does not check the answer, as in the "all set" cases whose reply would
    // add nothing new.
    const char* answer;
  } cases[] = {
      {"list, nothing set", [&] { return drive::helper::list_permissions(list, service); }, "GET",
       "/drive/v3/files/doc-1/permissions", {{"fields", "*"}}, "",
       R"({"kind":"drive#permissionList","nextPageToken":"next-1","permissions":[{"id":"perm-1","role":"owner"}]})"},
      {"list, all set", [&] { return drive::helper::list_permissions(list_all, service); }, "GET",
       "/drive/v3/files/doc-1/permissions",
       {{"includePermissionsForView", "published"},
        {"pageSize", "50"},
        {"pageToken", ""},
        {"supportsAllDrives", "false"},
        {"useDomainAdminAccess", "true"},
        {"fields", "*"}},
       "", nullptr},
      {"get, nothing set", [&] { return drive::helper::get_permission(get, service); }, "GET",
       "/drive/v3/files/doc-1/permissions/perm%2F1", {{"fields", "*"}}, "",
       R"({"kind":"drive#permission","id":"perm-1","role":"reader"})"},
      {"get, all set", [&] { return drive::helper::get_permission(get_all, service); }, "GET",
       "/drive/v3/files/doc-1/permissions/perm%2F1",
       {{"supportsAllDrives", "true"}, {"useDomainAdminAccess", "false"}, {"fields", "*"}}, "", nullptr},
      {"update, nothing set: an empty body", [&] { return drive::helper::update_permission(update, service); },
       "PATCH", "/drive/v3/files/doc-1/permissions/perm-1", {{"fields", "*"}}, "{}", R"({"id":"perm-1"})"},
      {"update, all set", [&] { return drive::helper::update_permission(update_all, service); }, "PATCH",
       "/drive/v3/files/doc-1/permissions/perm-1",
       {{"removeExpiration", "true"},
        {"supportsAllDrives", "false"},
        {"transferOwnership", "false"},
        {"useDomainAdminAccess", "false"},
        {"enforceExpensiveAccess", "true"},
        {"fields", "*"}},
       R"({"role":"commenter","expirationTime":"2027-02-01T00:00:00Z"})", nullptr},
      {"delete, nothing set: no fields", [&] { return drive::helper::delete_permission(remove, service); },
       "DELETE", "/drive/v3/files/doc-1/permissions/perm-1", {}, "", "{}"},
      {"delete, all set", [&] { return drive::helper::delete_permission(remove_all, service); }, "DELETE",
       "/drive/v3/files/doc-1/permissions/perm-1",
       {{"supportsAllDrives", "true"}, {"useDomainAdminAccess", "false"}, {"enforceExpensiveAccess", "false"}}, "",
       "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.server.clear_requests();
    const Json answer = c.call();
    // The guard is needed because comparing a string with a null const char* is undefined
    // behaviour.
    if (c.answer != nullptr) {
      EXPECT_EQ(answer.dump(), c.answer);
    }
    const auto requests = fake_.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.method);
    EXPECT_EQ(requests[0].path, c.path);
    EXPECT_EQ(query_of(requests[0]), c.query);
    // Compared as raw text to tell an update's "{}" from no body at all; an update with nothing
    // set still sends a JSON object.
    EXPECT_EQ(requests[0].body, c.body);
  }
}

// Drive's own status and message must reach the caller unchanged through GoogleApiError, without
// being reworded or turned into an empty result.
TEST_F(GoogleDrivePermissionsTest, DriveRefusalPassesThrough) {
  // Registers the same method and pattern as SetUp; the test relies on this later answer taking
  // the place of the earlier one.
  fake_.server.on("GET", "/drive/v3/files/[^/]+/permissions/[^/]+",
                  vaxo_test::google_drive::drive_error(404, "Permission not found: perm-x.", "notFound"), Match::regex);
  drive::requests::GetPermissionRequest get;
  get.file_id = "doc-1";
  get.permission_id = "perm-x";
  const drive::services::GoogleDrivePermissionsService service(*credentials_);
  try {
    drive::helper::get_permission(get, service);
    ADD_FAILURE() << "no error";
  } catch (const vaxo_server_plugins::google::GoogleApiError& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_STREQ(e.what(), "Permission not found: perm-x.");
  }
}

}  // namespace
