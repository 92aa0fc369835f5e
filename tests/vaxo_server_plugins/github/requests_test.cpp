// GitHub request records: defaults, explicit nulls, bounds, enumeration texts, the date checks
// and their messages, the fixed-text and JSON-kind fields, and the published schema texts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "vaxo_model/model.h"
#include "vaxo_server_plugins/handler/auth/api_key.h"
#include "vaxo_server_plugins/handler/fastapi.h"
#include "vaxo_server_plugins/handler/handler.h"
#include "vaxo_server_plugins/github/requests/collaborators.h"
#include "vaxo_server_plugins/github/requests/commits.h"
#include "vaxo_server_plugins/github/requests/common.h"
#include "vaxo_server_plugins/github/requests/issue.h"
#include "vaxo_server_plugins/github/requests/projects.h"
#include "vaxo_server_plugins/github/requests/pull_requests.h"
#include "vaxo_server_plugins/github/requests/releases.h"
#include "vaxo_server_plugins/github/requests/repositories.h"
#include "vaxo_server_plugins/github/requests/statistics.h"
#include "vaxo_web/test_client.h"

namespace {

using vaxo_core::Json;
using namespace vaxo_server_plugins::github::requests;

// Smallest body that the records needing a repository accept. Tests extend it through with(),
// which works on a copy, so one case cannot leak keys into another.
const Json kRepo = {{"owner", "acme"}, {"repo", "api"}};

// The base comes in by value and is changed as a copy. Keys in extra replace those already there,
// and a null in extra is stored as an explicit null instead of removing the key. The tests depend
// on that difference, since a missing key and a null key often parse differently.
Json with(Json base, const Json& extra) {
  for (const auto& [k, v] : extra.items()) base[k] = v;
  return base;
}

// "" when the body validates, else the first failure as "<field>: <message>".
template <class T>
std::string outcome(const Json& body) {
  // Catches ValidationError alone. Another exception type leaves this helper and fails the calling
  // test, so it cannot be mistaken for a refused body.
  try {
    vaxo_model::parse<T>(body, "body");
    return "";
  } catch (const vaxo_model::ValidationError& e) {
    // Just the first error is reported, so a case with two bad fields also pins which of them is
    // found first.
    const auto& d = e.errors().front();
    // The field is the second step of the error's location, so a fault deep inside "filter_by" is
    // still reported as "filter_by". A step that is not text is printed as JSON. When a
    // whole-record check fails without a second step, the field is empty and the result starts
    // with ": ".
    std::string field = d.loc.size() > 1 ? (d.loc[1].is_string() ? d.loc[1].get<std::string>() : d.loc[1].dump()) : "";
    return field + ": " + d.msg;
  }
}

// Parses and writes the record back, so the result shows the defaults filled in for keys the body
// left out. Comparing it with a full JSON object also catches an added, lost or renamed field.
template <class T>
Json dumped(const Json& body) {
  return vaxo_model::dump(vaxo_model::parse<T>(body, "body"));
}

// Reads the names from the record type in declared order. Comparing the vector makes a moved field
// fail, not just a missing one.
template <class T>
std::vector<std::string> field_order() {
  std::vector<std::string> out;
  for (const auto& f : T::record_type()->fields()) out.push_back(f.name);
  return out;
}

// Hands back a reference into the schema, so json_schema() must return a reference to something
// that outlives this call. The name must be a published property, because the lookup is not
// checked here.
template <class T>
const Json& property(const char* name) {
  return T::record_type()->json_schema()["properties"][name];
}

// The expected text is matched as a part of outcome()'s result. "per_page:" therefore names the
// failing field without fixing the wording of its message.
struct Case {
  Json body;
  std::string expect;  // "" valid; otherwise a part of the first failure
};

// Uses EXPECT checks, so one failing case does not hide the later ones. Each failure prints the
// record name and the body that caused it.
template <class T>
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const std::string got = outcome<T>(c.body);
    // Valid cases need their own branch: find("") succeeds at position 0 of whatever text it
    // searches, so the search below would accept a failure where none is expected.
    if (c.expect.empty())
      EXPECT_EQ(got, "") << T::record_type()->name() << " " << c.body.dump();
    else
      EXPECT_NE(got.find(c.expect), std::string::npos)
          << T::record_type()->name() << " " << c.body.dump() << " gave: " << got;
  }
}

// "Value error, " is put in front when a record's own check fails during parsing. Calling the date
// helper directly gives the same message without that prefix, as the dates test shows.
const std::string kIsoSince = "Value error, Invalid date format for since: Date must be in ISO 8601 format";

TEST(GithubRequestDates, DateFormatReadsIsoTextsAndNamesTheFirstBadField) {
  // Null and empty text both mean that no date was given: the result is empty and nothing is
  // thrown.
  EXPECT_FALSE(validate_date_format(std::nullopt));
  EXPECT_FALSE(validate_date_format(std::string()));
  // A date without an offset is read as not aware, while a trailing Z gives an offset of zero
  // seconds.
  EXPECT_FALSE(validate_date_format("2024-01-31")->is_aware());
  EXPECT_EQ(validate_date_format("2024-01-31T10:20:30Z")->offset, std::chrono::seconds(0));
  // These are different spellings of 31 January 2024: a space in place of T, no dashes, an ISO
  // week date, and nine fraction digits with an offset. For the week form, week 5 of 2024 starts
  // on Monday 29 January, so day 3 is Wednesday the 31st.
  for (const char* good : {"2024-01-31 10:20", "20240131", "2024-W05-3", "2024-01-31T10:20:30.123456789+07:00"})
    EXPECT_TRUE(validate_date_format(std::string(good))) << good;
  // Each text breaks one rule: blanks are not the same as empty, the day may not be left out, the
  // year comes first, 30 February does not exist even in a leap year, T needs a time after it, and
  // an offset must stay below 24 hours.
  for (const char* bad : {"   ", "2024-01", "31-01-2024", "2024-02-30", "2024-01-31T", "2024-01-31T10:20:30+24:00"}) {
    try {
      validate_date_format(std::string(bad));
      // Reached when no exception came, so a bad text that is accepted is reported by name and the
      // loop goes on.
      ADD_FAILURE() << bad;
    } catch (const vaxo_model::ValueError& e) {
      EXPECT_STREQ(e.what(), "Date must be in ISO 8601 format");
    }
  }
  // Both since (month 13) and until are bad, so the message also proves that fields are checked in
  // the order they are listed. The variable none has no initializer and is therefore an empty
  // optional.
  const std::optional<std::string> since = "2024-13-01", until = "bad", none, empty = "";
  try {
    validate_fields_datetime_iso_8601({{"since", since}, {"until", until}});
    ADD_FAILURE();
  } catch (const vaxo_model::ValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid date format for since: Date must be in ISO 8601 format");
  }
  // The multi-field helper skips null and empty values just as the single check does.
  EXPECT_NO_THROW(validate_fields_datetime_iso_8601({{"since", none}, {"until", empty}}));
}

TEST(GithubRequestCommon, CursorListDefaultsBoundsAndNulls) {
  EXPECT_EQ(dumped<GithubCursorListRequest>(Json::object()),
            Json::parse(R"({"response_fields": null, "response_filters": null, "per_page": 30, "cursor": null,
                            "from_last": false})"));
  // Reading the braces from the inside out: a key and value, the JSON body, the Case, the list.
  // The limits 1 and 100 are both allowed, 0 and 101 are not, and a key the record does not
  // declare does not cause a failure.
  run<GithubCursorListRequest>({{{{"per_page", 0}}, "per_page:"},
                                {{{"per_page", 101}}, "per_page:"},
                                {{{"per_page", 1}}, ""},
                                {{{"per_page", 100}}, ""},
                                {{{"cursor", "Y3Vy"}, {"undeclared", 1}}, ""}});
  // An explicit null is kept as empty and does not fall back to the default, so per_page is not 30
  // here. Code that uses the record has to handle an empty page size.
  const auto nulls = vaxo_model::parse<GithubCursorListRequest>(Json{{"per_page", nullptr}, {"from_last", nullptr}});
  EXPECT_FALSE(nulls.per_page);
  EXPECT_FALSE(nulls.from_last);
}

TEST(GithubRequestRepositories, RequiredRepositoryPagingAndFilters) {
  // Every repository-scoped record needs a text owner and repo.
  for (const Json& body : {Json{{"owner", "acme"}}, Json{{"repo", "api"}}, Json{{"owner", nullptr}, {"repo", "api"}},
                           Json{{"owner", "acme"}, {"repo", nullptr}}}) {
    EXPECT_NE(outcome<BasicRepositoryRequest>(body), "") << body.dump();
    EXPECT_NE(outcome<GetContributorsRequest>(body), "") << body.dump();
    EXPECT_NE(outcome<GetCollaboratorsRequest>(body), "") << body.dump();
    EXPECT_NE(outcome<GetReleasesRequest>(body), "") << body.dump();
    EXPECT_NE(outcome<GetCommitsRequest>(body), "") << body.dump();
    EXPECT_NE(outcome<GQLListIssuesRequest>(body), "") << body.dump();
    // pull_number is supplied so that the bad owner or repo is the one thing left to refuse.
    EXPECT_NE(outcome<GetPullRequestRequest>(with(body, {{"pull_number", 1}})), "") << body.dump();
  }
  const auto contributors = vaxo_model::parse<GetContributorsRequest>(kRepo);
  EXPECT_EQ(contributors.per_page, 30);
  EXPECT_EQ(contributors.page, 1);
  EXPECT_FALSE(contributors.anon);
  const auto collaborators = vaxo_model::parse<GetCollaboratorsRequest>(kRepo);
  EXPECT_EQ(collaborators.affiliation, GithubCollaboratorAffiliation::ALL);
  EXPECT_FALSE(collaborators.permission);
  EXPECT_EQ(collaborators.page, 1);
  EXPECT_EQ(vaxo_model::parse<GetReleasesRequest>(kRepo).per_page, 30);

  // One list serves three records because their per_page limits agree. Page 0 is left out of it,
  // since the records treat that value differently.
  const std::vector<Case> paging = {{with(kRepo, {{"per_page", 1}}), ""},
                                    {with(kRepo, {{"per_page", 100}}), ""},
                                    {with(kRepo, {{"per_page", 0}}), "per_page:"},
                                    {with(kRepo, {{"per_page", 101}}), "per_page:"},
                                    {with(kRepo, {{"per_page", nullptr}, {"page", nullptr}}), ""}};
  run<GetContributorsRequest>(paging);
  run<GetCollaboratorsRequest>(paging);
  run<GetReleasesRequest>(paging);
  // page 0: refused by contributors and releases, passed on by collaborators.
  EXPECT_NE(outcome<GetContributorsRequest>(with(kRepo, {{"page", 0}})), "");
  EXPECT_NE(outcome<GetReleasesRequest>(with(kRepo, {{"page", 0}})), "");
  EXPECT_EQ(outcome<GetCollaboratorsRequest>(with(kRepo, {{"page", 0}})), "");

  // Texts are matched by exact case, so "OUTSIDE" fails where "outside" passes. The permission
  // list has "maintain" but not "write".
  run<GetCollaboratorsRequest>({{with(kRepo, {{"affiliation", "outside"}, {"permission", "maintain"}}), ""},
                                {with(kRepo, {{"affiliation", "OUTSIDE"}}), "affiliation:"},
                                {with(kRepo, {{"permission", "write"}}), "permission:"}});
  // Leaving affiliation out gives ALL, but sending null gives an empty value.
  EXPECT_FALSE(vaxo_model::parse<GetCollaboratorsRequest>(with(kRepo, {{"affiliation", nullptr}})).affiliation);

  const Json search = {{"name", "Ada"}, {"since", "not a date"}, {"until", "2024-02-01"}};
  // This record keeps since as plain text and does not check it as a date, unlike the commit,
  // issue and pull request searches.
  EXPECT_EQ(vaxo_model::parse<SearchContributorsRequest>(search).since, "not a date");
  EXPECT_FALSE(vaxo_model::parse<SearchContributorsRequest>(search).repositories);
  // The body is refused because until is missing; the body above, which has it, parses.
  EXPECT_NE(outcome<SearchContributorsRequest>({{"name", "Ada"}, {"since", "2024-01-01"}}), "");
}

TEST(GithubRequestCommits, DefaultsBoundsFieldsAndIsoDates) {
  EXPECT_EQ(dumped<GetCommitsRequest>(kRepo),
            Json::parse(R"({"response_fields": null, "response_filters": null, "owner": "acme", "repo": "api",
                            "sha": null, "path": null, "author": null, "committer": null, "per_page": 30, "page": 1,
                            "since": null, "until": null})"));
  // No upper limit stops page 1000, and until may lie before since, because each date is checked
  // on its own. An empty since counts as not given. When both dates are bad, since is the one
  // named.
  run<GetCommitsRequest>({
      {with(kRepo, {{"page", 1000}, {"per_page", nullptr}}), ""},
      {with(kRepo, {{"page", 0}}), "page:"},
      {with(kRepo, {{"since", "2024-01-31T10:00:00Z"}, {"until", "1960-01-01"}}), ""},
      {with(kRepo, {{"since", ""}}), ""},
      {with(kRepo, {{"since", "01/31/2024"}}), kIsoSince},
      {with(kRepo, {{"since", "x"}, {"until", "y"}}), kIsoSince},
      {with(kRepo, {{"until", "bad"}}), "Invalid date format for until: Date must be in ISO 8601 format"},
      // a field failure stops before the date check
      {with(kRepo, {{"per_page", 0}, {"since", "x"}}), "per_page:"},
  });
  // The record checks the date but keeps the text as sent: the +07:00 offset is neither converted
  // to UTC nor dropped.
  EXPECT_EQ(vaxo_model::parse<GetCommitsRequest>(with(kRepo, {{"since", "2024-01-31T10:00:00+07:00"}})).since,
            "2024-01-31T10:00:00+07:00");

  EXPECT_EQ(dumped<SearchCommitsRequest>(Json::object()),
            Json::parse(R"({"response_fields": null, "response_filters": null, "repositories": null, "author": null,
                            "fields": null, "summarize": false, "callback_urls": null, "since": null, "until": null,
                            "waiting": null})"));
  // Field names use the lower-case JSON texts, so "SHA" is refused although the C++ enumerator is
  // spelled that way. Commit dates need two-digit months and days: "2024-1-5" fails here but
  // passes in the issue search.
  run<SearchCommitsRequest>({{{{"fields", {"sha", "pr_state"}}}, ""},
                             {{{"fields", {"SHA"}}}, "fields:"},
                             {{{"fields", Json::array()}, {"repositories", {"team/api", "api"}}}, ""},
                             {{{"since", "2024-1-5"}}, kIsoSince}});
  const auto search = vaxo_model::parse<SearchCommitsRequest>(
      Json{{"callback_urls", {"https://hooks.example/x"}}, {"waiting", true}, {"fields", {"sha", "pr_state"}}});
  EXPECT_EQ(search.waiting, true);
  // The list becomes enumerators in the order the texts were sent.
  EXPECT_EQ(*search.fields, (std::vector<CommitFields>{CommitFields::SHA, CommitFields::PR_STATE}));
}

TEST(GithubRequestIssues, DefaultsRequiredKeysAndDayChecks) {
  EXPECT_EQ(dumped<SearchIssuesRequest>(Json::object()),
            Json::parse(R"({"response_fields": null, "response_filters": null, "repositories": null, "state": "all",
                            "creator": null, "fields": null, "summarize": false, "sort": "updated",
                            "direction": "desc", "labels": null, "assignee": null, "milestone": null, "since": null,
                            "until": null, "callback_urls": null, "waiting": null})"));
  // Stops before the reason, so these cases fix the field name and the start of the message but
  // not the wording of the day check.
  const std::string day_since = "Value error, Invalid date format for since: ";
  // Issue searches take a plain day, not a full ISO text. "2024-1-5" passes without leading zeros,
  // while a timestamp, slashes and the impossible 30 February fail. Commit searches decide the
  // first two the other way round.
  run<SearchIssuesRequest>({
      {{{"since", "2024-01-05"}}, ""},
      {{{"since", "2024-1-5"}, {"until", ""}}, ""},
      {{{"since", "2024/01/05"}}, day_since},
      {{{"since", "2024-01-05T00:00:00Z"}}, day_since},
      {{{"since", "2024-02-30"}}, day_since},
      {{{"since", "x"}, {"until", "y"}}, day_since},
      {{{"until", "2024-13-01"}}, "Invalid date format for until: "},
      {{{"state", "OPEN"}}, "state:"},
  });
  EXPECT_EQ(*vaxo_model::parse<SearchIssuesRequest>(Json{{"fields", {"title", "url"}}}).fields,
            (std::vector<IssueFields>{IssueFields::TITLE, IssueFields::URL}));

  // Comment dates follow the ISO check again. With created_at_to and updated_at_to both bad,
  // created_at_to is the one reported.
  run<GetIssueCommentsRequest>({
      {with(kRepo, {{"issue_number", 1}, {"per_page", 1}, {"page", 1000}}), ""},
      {with(kRepo, {{"issue_number", 1}, {"per_page", 101}}), "per_page:"},
      {with(kRepo, {{"issue_number", 1}, {"page", 0}}), "page:"},
      {with(kRepo, {{"issue_number", 1}, {"created_at_to", "yesterday"}, {"updated_at_to", "x"}}),
       "Invalid date format for created_at_to: Date must be in ISO 8601 format"},
      {with(kRepo, {{"issue_number", 1}, {"created_at_from", nullptr}, {"updated_at_to", nullptr}}), ""},
      {kRepo, "issue_number: Field required"},
  });
  // A null page size stays empty, while the fields that were not sent take their defaults.
  const auto comments = vaxo_model::parse<GetIssueCommentsRequest>(with(kRepo, {{"issue_number", 7}, {"per_page", nullptr}}));
  EXPECT_FALSE(comments.per_page);
  EXPECT_EQ(comments.order_by, IssueCommentOrderField::CREATED_AT);
  EXPECT_EQ(comments.direction, Direction::DESC);
  EXPECT_EQ(comments.force_new, false);

  // sort must be present but may be null: leaving the key out fails with "Field required", sending
  // null passes. A client therefore has to state that it wants no sort.
  run<GithubSearchIssuePrRequest>({
      {{{"query", "is:open"}}, "sort: Field required"},
      {{{"query", "is:open"}, {"sort", nullptr}}, ""},
      {{{"query", "is:open"}, {"sort", "reactions-+1"}, {"order", "asc"}}, ""},
      {{{"query", "is:open"}, {"sort", "stars"}}, "sort:"},
      {{{"query", "is:open"}, {"sort", nullptr}, {"order", "ASC"}}, "order:"},
  });
  const auto search = vaxo_model::parse<GithubSearchIssuePrRequest>(Json{{"query", "q"}, {"sort", "reactions--1"}});
  // The sort is a fixed-text field that holds the JSON text itself in value, so texts with signs
  // such as "reactions--1" are compared as they are.
  EXPECT_EQ(search.sort->value, "reactions--1");
  EXPECT_EQ(dumped<GithubSearchIssuePrRequest>(Json{{"query", "q"}, {"sort", nullptr}}),
            Json::parse(R"({"response_fields": null, "response_filters": null, "query": "q", "sort": null,
                            "order": "desc", "page": 1, "per_page": 30})"));

  // A null title and a missing title are both refused. The missing one is pinned to its exact
  // message.
  run<CreateIssueRequest>({{with(kRepo, {{"title", nullptr}}), "title:"}, {kRepo, "title: Field required"}});
  EXPECT_EQ(dumped<CreateIssueRequest>(with(kRepo, {{"title", "t"}})),
            Json::parse(R"({"response_fields": null, "response_filters": null, "owner": "acme", "repo": "api",
                            "title": "t", "body": null, "assignees": null, "milestone": null, "labels": null})"));
  // A comment body of 300000 characters passes, so the record sets no length limit below that.
  EXPECT_EQ(outcome<AddIssueCommentRequest>(with(kRepo, {{"issue_number", 1}, {"body", std::string(300000, 'b')}})),
            "");
  EXPECT_EQ(dumped<GQLListIssuesRequest>(kRepo),
            Json::parse(R"({"response_fields": null, "response_filters": null, "owner": "acme", "repo": "api",
                            "per_page": 30, "cursor": null, "from_last": false, "order_by": null,
                            "direction": null, "filter_by": null})"));
  // The GQL records take upper-case texts: state "OPEN" passes and "open" fails, the reverse of
  // the issue search. The bad state sits inside filter_by, and outcome() reports it under that
  // outer name.
  run<GQLListIssuesRequest>({{with(kRepo, {{"filter_by", {{"states", {"OPEN"}}}}, {"order_by", "COMMENTS"}}), ""},
                             {with(kRepo, {{"filter_by", {{"states", {"open"}}}}}), "filter_by"},
                             {with(kRepo, {{"per_page", 0}}), "per_page:"}});
}

TEST(GithubRequestPullRequests, DefaultsNullsEnumCaseDaysAndTheMergedFilter) {
  // The defaults differ from the issue search: here results are sorted by "created" ascending,
  // there by "updated" descending.
  EXPECT_EQ(dumped<SearchPullRequestsRequest>(Json::object()),
            Json::parse(R"({"response_fields": null, "response_filters": null, "repositories": null, "merged": null,
                            "draft": null, "author": null, "labels": null, "state": "all", "sort": "created",
                            "direction": "asc", "fields": null, "summarize": false, "since": null, "until": null,
                            "callback_urls": null, "waiting": null})"));
  // Null clears each of these fields, so the defaults "all", "created" and "asc" do not come back.
  const auto nulls = vaxo_model::parse<SearchPullRequestsRequest>(
      Json{{"state", nullptr}, {"sort", nullptr}, {"direction", nullptr}, {"summarize", nullptr}});
  EXPECT_FALSE(nulls.state || nulls.sort || nulls.direction || nulls.summarize);

  const std::string merged = "Value error, Merged filter requires a 'since' date";
  // The merged rule depends on whether merged was sent, not on its value: false needs a since date
  // just as true does, while null does not. A null or empty since does not satisfy the rule. The
  // since and until days are not compared, so until may be earlier.
  run<SearchPullRequestsRequest>({
      {{{"state", "open"}, {"sort", "long-running"}, {"fields", {"project_details", "number"}}}, ""},
      {{{"state", "OPEN"}}, "state:"},
      {{{"direction", "ASC"}}, "direction:"},
      {{{"fields", {"sha"}}}, "fields:"},
      {{{"since", "2024-5-1"}, {"until", "2024-01-01"}}, ""},
      {{{"since", ""}}, ""},
      {{{"since", "2024-05-01T10:00:00Z"}}, "Invalid date format for since: "},
      {{{"since", "01-05-2024"}}, "Invalid date format for since: "},
      {{{"since", "x"}, {"until", "y"}}, "Invalid date format for since: "},
      {{{"merged", true}, {"since", "2024-05-01"}}, ""},
      {{{"merged", true}}, merged},
      {{{"merged", false}, {"since", nullptr}}, merged},
      {{{"merged", true}, {"since", ""}}, merged},
      {{{"merged", nullptr}}, ""},
  });
  const auto waiting = vaxo_model::parse<SearchPullRequestsRequest>(
      Json{{"callback_urls", {"https://hooks.example/x"}}, {"waiting", true}});
  EXPECT_EQ(waiting.waiting, true);

  // from_last is null by default here but false in the issue list, so the two GQL records are not
  // interchangeable.
  EXPECT_EQ(dumped<GQLListPullRequestsRequest>(kRepo),
            Json::parse(R"({"response_fields": null, "response_filters": null, "owner": "acme", "repo": "api",
                            "order_by": null, "direction": null, "per_page": 30, "states": null, "labels": null,
                            "head": null, "base": null, "cursor": null, "from_last": null})"));
  run<GQLListPullRequestsRequest>({{with(kRepo, {{"states", {"OPEN", "MERGED"}}, {"direction", "DESC"}}), ""},
                                   {with(kRepo, {{"states", {"open"}}}), "states"},
                                   {with(kRepo, {{"direction", "desc"}}), "direction:"},
                                   {with(kRepo, {{"per_page", 101}}), "per_page:"},
                                   {with(kRepo, {{"per_page", nullptr}}), ""}});
  // pull_number has no lower limit in the record, so -3 parses; it just has to be present.
  run<GetPullRequestRequest>({{with(kRepo, {{"pull_number", -3}}), ""}, {kRepo, "pull_number: Field required"}});
}

// Over HTTP the merged-filter rule answers 422 before the handler runs.
class MergedFilterPlugin : public vaxo_server_plugins::handler::Plugin {
 public:
  // Counts handler runs. Being atomic, it can be raised on one thread and read on another without
  // a data race.
  std::atomic<int> calls{0};
  // This name becomes part of the route: the requests go to /api/gh/search_pull_requests.
  std::string name() const override { return "gh"; }
  std::string version() const override { return "1.0"; }
  std::string description() const override { return "search"; }
  void setup() override {
    router->post("/search_pull_requests")(
        vaxo_model::route("search_pull_requests", "Search.", {"request"}, [this](const SearchPullRequestsRequest&) {
          ++calls;
          return Json::object();
        }));
  }
};

// The key variable is set with overwrite on and stays set for the rest of the process, so later
// tests in the same program see it as well.
TEST(GithubRequestPullRequests, MergedWithoutSinceIsRefusedWith422BeforeTheHandler) {
  ::setenv("VAXO_WHITELISTED_KEYS", "master-key", 1);
  auto app = std::make_shared<vaxo_web::App>();
  auto plugin = std::make_shared<MergedFilterPlugin>();
  // setup() adds the route to the plugin's router and is run before initialize_plugin() hands the
  // plugin to the HTTP handler.
  plugin->setup();
  vaxo_server_plugins::handler::FastApiHttpHandler http(
      *app, "/api/", std::make_shared<vaxo_server_plugins::handler::auth::ApiKeyAuthenticationSchema>());
  http.initialize_plugin(plugin);
  vaxo_web::TestClient client(app);
  // Same text as the key set in the environment, so the answers below depend on the body and not
  // on authentication.
  const vaxo_web::Headers key{{"X-Api-Key", "master-key"}};

  auto refused = client.post("/api/gh/search_pull_requests", Json{{"merged", true}, {"since", ""}}, key);
  // Stops the test at once on another status, as the message and call count would mean little
  // then.
  ASSERT_EQ(refused.status, 422) << refused.body;
  EXPECT_NE(refused.body.find("Merged filter requires a 'since' date"), std::string::npos) << refused.body;
  EXPECT_EQ(plugin->calls, 0);
  // The same request with a real date reaches the handler once. This shows that the route and key
  // work and that the 422 came from the missing date.
  auto accepted = client.post("/api/gh/search_pull_requests", Json{{"merged", true}, {"since", "2024-05-01"}}, key);
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(plugin->calls, 1);
}

TEST(GithubRequestProjects, BoundsEnumTextsDatesAndFieldValueKinds) {
  const Json base = {{"organization", "acme"}, {"number", 0}};
  // Project number 0 is accepted here, and status and type are free text. The dates use the ISO
  // check, so a timestamp passes, an empty text is ignored, and created_at_from is reported before
  // updated_at_to.
  run<GithubListProjectCardsRequest>({
      {base, ""},
      {with(base, {{"per_page", 0}}), "per_page:"},
      {with(base, {{"per_page", 101}}), "per_page:"},
      {with(base, {{"page", 0}}), "page:"},
      {with(base, {{"page", 500}, {"status", "dOnE"}, {"type", "whatever"}}), ""},
      {with(base, {{"created_at_from", ""}, {"updated_at_from", "2024-01-15T10:00:00Z"}}), ""},
      {with(base, {{"created_at_to", "15/01/2024"}}), "Invalid date format for created_at_to: Date must be in ISO"},
      {with(base, {{"created_at_from", "x"}, {"updated_at_to", "y"}}), "Invalid date format for created_at_from: "},
  });
  const auto cards = vaxo_model::parse<GithubListProjectCardsRequest>(
      with(base, {{"per_page", nullptr}, {"callback_urls", {"https://hooks.example/x"}}, {"waiting", true}}));
  EXPECT_FALSE(cards.per_page);
  EXPECT_EQ(cards.page, 1);
  EXPECT_EQ(cards.waiting, true);

  const Json org = {{"organization", "acme"}};
  run<GithubListProjectsRequest>({{with(org, {{"order_by", "number"}, {"direction", "desc"}}), ""},
                                  {with(org, {{"order_by", "NUMBER"}}), "order_by:"},
                                  {with(org, {{"order_by", "Number"}}), "order_by:"},
                                  {with(org, {{"direction", "DESC"}}), "direction:"}});
  // Parsing leaves both fields empty when they are not sent. The defaults "number" and "desc"
  // appear in the published descriptions but are not filled in by the record.
  const auto projects = vaxo_model::parse<GithubListProjectsRequest>(org);
  EXPECT_FALSE(projects.order_by || projects.direction);

  // content_type is left out so that the last case below can use this body to show that the key is
  // required.
  const Json item = {{"organization", "acme"}, {"project_number", 1}, {"repository", "api"}, {"content_number", 5}};
  run<GithubAddProjectItemRequest>({{with(item, {{"content_type", "Issue"}}), ""},
                                    {with(item, {{"content_type", "PullRequest"}}), ""},
                                    {with(item, {{"content_type", "issue"}}), "content_type:"},
                                    {with(item, {{"content_type", "pull_request"}}), "content_type:"},
                                    {with(item, {{"content_type", "PR"}}), "content_type:"},
                                    {item, "content_type: Field required"}});

  // Listing fields needs a project number of at least 1, unlike the card list, which accepts 0.
  run<GithubListProjectFieldsRequest>({{with(org, {{"project_number", 1}}), ""},
                                       {with(org, {{"project_number", 0}}), "project_number:"},
                                       {with(org, {{"project_number", -2}}), "project_number:"},
                                       {with(org, {{"project_number", 1}, {"per_page", 101}}), "per_page:"}});

  const Json update = {{"organization", "acme"}, {"project_number", 1}, {"item_id", 9}};
  // At least one field update is needed, and each needs a value key. A boolean is refused instead
  // of being read as 1, and so is a list.
  run<GithubUpdateProjectItemRequest>({{with(update, {{"fields", Json::array()}}), "fields:"},
                                       {with(update, {{"fields", {{{"id", 1}}}}}), "fields"},
                                       {with(update, {{"fields", {{{"id", 1}, {"value", true}}}}}), "fields"},
                                       {with(update, {{"fields", {{{"id", 1}, {"value", {1}}}}}}), "fields"}});
  // Written as JSON text so that the number kinds are plain to see: 5 is an integer, while 2.0 is
  // a float.
  const auto parsed = vaxo_model::parse<GithubUpdateProjectItemRequest>(with(
      update, {{"fields", Json::parse(R"([{"id": 1, "value": null}, {"id": 2, "value": "5"}, {"id": 3, "value": 5},
                                          {"id": 4, "value": 2.5}, {"id": 5, "value": 2.0}])")}}));
  // The checks below index up to 4, so a wrong size has to end the test here.
  ASSERT_EQ(parsed.fields.size(), 5u);
  EXPECT_TRUE(parsed.fields[0].value.value.is_null());
  // The kind that was sent is kept: the text "5" does not turn into a number, and 2.0 further down
  // does not turn into the integer 2.
  EXPECT_TRUE(parsed.fields[1].value.value.is_string());
  EXPECT_TRUE(parsed.fields[2].value.value.is_number_integer());
  EXPECT_EQ(parsed.fields[3].value.value, 2.5);
  EXPECT_TRUE(parsed.fields[4].value.value.is_number_float());
}

// The four background searches refuse callback URLs nobody could be called at, like every other
// callback URL; null and an empty list pass.
TEST(GithubRequestSearches, CallbackUrlsAreAbsoluteHttpUrls) {
  const std::string refused = "callback URL must be an absolute http or https URL";
  const auto cases = [&](const Json& base) {
    return std::vector<Case>{
        {with(base, {{"callback_urls", {"not-a-url"}}}), refused},
        {with(base, {{"callback_urls", {"https://hooks.example/x", "/relative/path"}}}), refused},
        {with(base, {{"callback_urls", {"ftp://hooks.example/x"}}}), refused},
        {with(base, {{"callback_urls", {"https://"}}}), refused},
        {with(base, {{"callback_urls", {"https://hooks.example/x", "http://127.0.0.1:8080/done?a=1"}}}), ""},
        {with(base, {{"callback_urls", Json::array()}}), ""},
        {with(base, {{"callback_urls", nullptr}}), ""},
    };
  };
  run<SearchCommitsRequest>(cases(Json::object()));
  run<SearchIssuesRequest>(cases(Json::object()));
  run<SearchPullRequestsRequest>(cases(Json::object()));
  // The card list needs an organization and a number; without them, those missing keys would fail
  // in the cases that should pass.
  run<GithubListProjectCardsRequest>(cases({{"organization", "acme"}, {"number", 1}}));
}

TEST(GithubRequestStatistics, DefaultsUsernameFormsAndKindTexts) {
  EXPECT_EQ(dumped<StatisticsRequest>(Json::object()),
            Json::parse(R"({"response_fields": null, "response_filters": null, "organization": null,
                            "username": null, "since": null, "until": null,
                            "statistics": ["commit", "issue", "pull_request", "pull_request_review"],
                            "exclude_breakdown": false, "exclude_detailed_breakdown": true})"));
  // username may be one text or a list of texts, but not a number. An empty statistics list is
  // allowed, and since is not checked as a date, so "last week" passes.
  run<StatisticsRequest>({{{{"username", "octocat"}}, ""},
                          {{{"username", {"octocat", "hubot"}}}, ""},
                          {{{"username", 7}}, "username"},
                          {{{"statistics", Json::array()}, {"since", "last week"}}, ""},
                          {{{"statistics", {"ISSUE"}}}, "statistics"},
                          {{{"exclude_breakdown", "maybe"}}, "exclude_breakdown:"}});
  const auto one = vaxo_model::parse<StatisticsRequest>(Json{{"statistics", {"issue"}}, {"username", {"a"}}});
  EXPECT_EQ(*one.statistics, std::vector<FragmentTypes>{FragmentTypes::ISSUE});
  // A list with one name stays a list. std::get throws if the variant holds the single-text form
  // instead.
  EXPECT_EQ(std::get<StringList>(*one.username), StringList{"a"});
  // The schema publishes the default as JSON texts, the same ones a client would send.
  EXPECT_EQ(property<StatisticsRequest>("statistics")["default"],
            Json::array({"commit", "issue", "pull_request", "pull_request_review"}));
}

TEST(GithubRequestSchemas, PublishedOrderAndTexts) {
  using Names = std::vector<std::string>;
  // The two response fields come first, then the repository, then paging, and the record's own
  // fields last.
  EXPECT_EQ(field_order<GQLListIssuesRequest>(),
            (Names{"response_fields", "response_filters", "owner", "repo", "per_page", "cursor", "from_last",
                   "order_by", "direction", "filter_by"}));
  EXPECT_EQ(field_order<GetIssueCommentsRequest>(),
            (Names{"response_fields", "response_filters", "owner", "repo", "issue_number", "force_new",
                   "created_at_from", "created_at_to", "updated_at_from", "updated_at_to", "per_page", "page",
                   "order_by", "direction"}));
  // Counting starts at 0, so this is the seventh field.
  EXPECT_EQ(field_order<GithubListProjectCardsRequest>()[6], "force_new");

  // The three bytes are the UTF-8 form of the curly apostrophe. A hex escape runs on through
  // following hex digits, and the "s" after it ends the escape.
  EXPECT_EQ(property<GetCommitsRequest>("sha")["description"],
            "SHA or branch to start listing commits from. Default: the repository\xE2\x80\x99s default branch.");
  // The line break and the eight spaces after it belong to the published text, so tidying them
  // would change the schema.
  EXPECT_EQ(property<GithubListProjectsRequest>("order_by")["description"],
            "Sorts the results by the given field. Available fields: created_at, number, title, updated_at.\n"
            "        If not provided, default to \"number\".");
  EXPECT_EQ(property<GithubListProjectsRequest>("direction")["description"],
            "The direction in which to order the results by. Available directions: asc, desc.\n"
            "        If not provided, default to \"desc\".");
  // {DEFAULT_OWNER} is published with its braces as written; no name is put in its place. The
  // three searches share this exact text.
  const std::string repositories =
      "List of repositories to search commits for. This support multiple format: 'OWNER/REPO' and 'REPO'. If using "
      "'REPO' format, the repository will be searched in the default organization ({DEFAULT_OWNER}). If None, all "
      "repositories in the default organization ({DEFAULT_OWNER}) will be searched.";
  EXPECT_EQ(property<SearchCommitsRequest>("repositories")["description"], repositories);
  EXPECT_EQ(property<SearchIssuesRequest>("repositories")["description"], repositories);
  EXPECT_EQ(property<SearchPullRequestsRequest>("repositories")["description"], repositories);
  EXPECT_EQ(GetCollaboratorsRequest::record_type()->json_schema()["description"],
            "Request model for getting repository collaborators.\n\n"
            "This model is based on the GitHub REST API for listing repository collaborators.");

  // Page-size texts follow the limit constant; bounds and defaults are published with them.
  const Json& per_page = property<GithubCursorListRequest>("per_page");
  EXPECT_EQ(per_page["description"], "The number of results per page (max 100).");
  EXPECT_EQ(per_page["default"], 30);
  // The limits belong to the integer choice inside anyOf, not to the property as a whole, since
  // the field also accepts null.
  EXPECT_EQ(per_page["anyOf"][0], Json::parse(R"({"maximum": 100, "minimum": 1, "type": "integer"})"));
  EXPECT_EQ(property<GetIssueCommentsRequest>("per_page")["description"],
            "The number of results per page for the custom pagination (max 100).");
  EXPECT_EQ(property<GithubSearchIssuePrRequest>("per_page")["description"], "Number of results per page (max 100).");
  EXPECT_EQ(property<GithubProjectBaseRequest>("per_page")["description"],
            "The number of items to return per page (max 100).");

  // Required-but-nullable sort: in "required", no default, the eleven texts or null.
  const Json& search = GithubSearchIssuePrRequest::record_type()->json_schema();
  // sort is listed as required although null is one of its choices, which matches the parsing
  // cases in the issue test.
  EXPECT_EQ(search["required"], Json::array({"query", "sort"}));
  const Json& sort = search["properties"]["sort"];
  EXPECT_FALSE(sort.contains("default"));
  EXPECT_EQ(sort["anyOf"][0]["enum"].size(), 11u);
  EXPECT_EQ(sort["anyOf"][1], Json::parse(R"({"type": "null"})"));
  EXPECT_EQ(search["properties"]["order"]["default"], "desc");

  // FieldUpdate.value: required, the four JSON kinds in order.
  const Json& update = FieldUpdate::record_type()->json_schema();
  EXPECT_EQ(update["required"], Json::array({"id", "value"}));
  // The order of the choices is compared too, so swapping integer and number would fail.
  EXPECT_EQ(update["properties"]["value"]["anyOf"],
            Json::parse(R"([{"type": "string"}, {"type": "integer"}, {"type": "number"}, {"type": "null"}])"));
}

}  // namespace
