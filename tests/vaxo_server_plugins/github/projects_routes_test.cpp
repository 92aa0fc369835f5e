// The organisation Project routes of the GitHub plug-in over the HTTP binding: the route table,
// what each route asks of the faked GitHub, the answer shapes, refused bodies and credentials,
// GitHub's errors, and the item listing's processing marker while a worker runs the job.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "fake_github.h"
#include "fake_github_projects.h"
#include "support/redis_keys.h"
#include "support/task_worker.h"
#include "vaxo_server_plugins/github/plugin_fixture.h"
#include "vaxo_server_plugins/github/tasks/tasks.h"
#include "vaxo_server_plugins/handler/decorators.h"
#include "vaxo_server_plugins/handler/mcp/mcp_fastapi_handler.h"
#include "vaxo_tasks/worker.h"

namespace {

using namespace std::chrono_literals;
using vaxo_core::Json;
using vaxo_test::FakeResponse;
using vaxo_test::RecordedRequest;
namespace handler = vaxo_server_plugins::handler;
namespace fake = vaxo_test::github;

// Drives the organisation project routes through real HTTP calls: a test scripts answers on the
// fake GitHub, posts a JSON body, then compares both the envelope that comes back and the requests
// the fake recorded. The shared fixture points the GraphQL URL at that same fake, mounts the
// plug-in and stores the integration whose token the tests look for in the Authorization header.
// Request counts serve as evidence of caching, so the order of calls within a test matters. The
// last fixture adds a Redis task queue and a worker, and mounts the plug-in again once its cache
// has been swapped.
const char* const GET_PROJECT_ITEM_DESCRIPTION =
    "Get a specific item from a GitHub Project V2.\n\n            Args:\n                request: Request containing "
    "project and item details\n                http_headers: HTTP headers\n\n            Returns:\n                "
    "dict: The project item data\n            ";

// GraphQL answer of one page of project items, each made from issue n.
Json items_page(int total) {
  // Starts as an explicit array, so a total of 0 would still be sent as [] and not as null.
  Json nodes = Json::array();
  for (int n = 1; n <= total; ++n) {
    Json node = fake::project_item_node(n);
    // Replaces the content the shared node came with. The extra braces around labels and assignees
    // make "nodes" an array holding one object; with one pair fewer it would be a plain object.
    // AnswerShapes expects this flattened: issueState becomes state, labels become ["bug"] and
    // milestone becomes "v1".
    node["content"] = {{"title", "Crash " + std::to_string(n)},
                       {"body", "Steps"},
                       {"number", n},
                       {"issueState", "OPEN"},
                       {"url", "https://github.com/acme/api/issues/" + std::to_string(n)},
                       {"labels", {{"nodes", {{{"name", "bug"}}}}}},
                       {"assignees", {{"nodes", {{{"login", "octocat"}}}}}},
                       {"milestone", {{"title", "v1"}}},
                       {"repository", {{"name", "api"}}}};
    nodes.push_back(std::move(node));
  }
  // hasNextPage is false, so the walk over the items ends after one answer. The tests that expect
  // exactly one request to /graphql depend on this.
  return {{"data",
           {{"organization",
             {{"projectV2",
               {{"items",
                 {{"pageInfo", {{"hasNextPage", false}, {"endCursor", nullptr}}}, {"nodes", std::move(nodes)}}}}}}}}}};
}

// Base of the route tests. It sends bodies to the mounted routes, unwraps the envelopes and
// separates the REST calls from the GraphQL ones, which reach the same fake server.
class GithubProjectsRoutesTest : public vaxo_test::github::GithubPluginFixture {
 protected:
  void SetUp() override {
    GithubPluginFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before its members are used.
    if (HasFatalFailure()) return;
    // GraphQL goes to the same server as REST but under its own path, which is what lets
    // rest_calls() filter it out and requests_to("/graphql") count it.
    config_->set_override("GITHUB_GRAPHQL_URL", github_.url("/graphql"));
    mount();
    // The account name and token recur below: "octo" is the integration that one test deletes, and
    // "Bearer gho_user" is the header the recorded requests must carry.
    store("octo", "gho_user");
  }

  // Takes the route's path without the /connectors/github prefix and leaves the status unchecked,
  // so tests of error answers can read the status and the raw body themselves.
  vaxo_web::Response call(const std::string& path, const Json& body) {
    return client_->post("/connectors/github" + path, body, headers_);
  }
  // The answer's envelope, after checking the status.
  Json envelope(const std::string& path, const Json& body, int status = 200) {
    auto answer = call(path, body);
    // EXPECT and not ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_EQ(answer.status, status) << path << ": " << answer.body;
    // After a wrong status the body is not parsed and a null Json is returned. A refusal that was
    // expected, such as 422, is parsed and returned like a success.
    return answer.status == status ? answer.json_body() : Json();
  }
  // The requests GitHub saw, but the GraphQL ones.
  std::vector<RecordedRequest> rest_calls() const {
    // Keeps the order in which the requests arrived, since callers compare the whole sequence, for
    // example the content lookup before the add.
    std::vector<RecordedRequest> out;
    for (auto& r : github_.requests())
      if (r.path != "/graphql") out.push_back(r);
    return out;
  }
};

// Fixes the public face of the routes: their order, method, path, handler name, docstring,
// parameters and visibility to MCP. The comparison goes by position, so moving a route in the
// table fails here as surely as renaming one.
TEST_F(GithubProjectsRoutesTest, RouteTableNamesDocstringsAndMcpMarks) {
  // Builds the docstring layout shared by five of the handlers. The line breaks and the twelve and
  // sixteen space indents are part of the expected text, because descriptions are compared as
  // whole strings.
  const auto summary = [](const char* line, const char* request, const char* returns) {
    return std::string(line) + "\n\n            Args:\n                request: " + request +
           "\n                http_headers: HTTP headers\n\n            Returns:\n                " + returns +
           "\n            ";
  };
  // This docstring has an extra paragraph and a list of metadata, so it does not fit the summary()
  // layout and is written out in full.
  const std::string fields_doc =
      "List all fields for a specific organization-owned project.\n\n"
      "            This endpoint retrieves all custom fields configured for a GitHub Project V2,\n"
      "            including field metadata such as:\n"
      "            - Field ID and name\n"
      "            - Data type (text, number, date, single_select, iteration)\n"
      "            - Options (for single_select fields)\n"
      "            - Configuration (for iteration fields)\n"
      "            - Created and updated timestamps\n\n"
      "            Args:\n"
      "                request: Request parameters including organization and project_number.\n"
      "                http_headers: HTTP headers containing authentication information.\n\n"
      "            Returns:\n"
      "                Dictionary containing:\n"
      "                - data: List of field dictionaries\n"
      "                - meta: Pagination metadata (page, limit, total, etc.)\n"
      "            ";
  // The handler name can differ from the path: /list_project_fields is served by
  // list_project_fields_route, and the MCP tool takes its name from the handler. Only the item
  // listing is kept out of MCP.
  const struct {
    const char* path;
    const char* name;
    std::string doc;
    bool mcp;
  } expected[] = {
      {"/list_project_items", "list_project_items",
       summary("List items in a GitHub Project V2.", "Request containing project details and filters",
               "Dict containing project items or project summary"),
       false},
      {"/add_project_item", "add_project_item",
       summary("Add an item to a GitHub Project V2.", "Request containing project and item details",
               "dict: The newly added project item"),
       true},
      {"/get_project_item", "get_project_item",
       summary("Get a specific item from a GitHub Project V2.", "Request containing project and item details",
               "dict: The project item data"),
       true},
      {"/update_project_item", "update_project_item",
       summary("Update one or more field values for a GitHub Project V2 item.",
               "Request containing project, item, and field updates", "dict: The updated project item data"),
       true},
      {"/list_projects", "list_projects",
       summary("List projects in a GitHub Organization.", "Request containing project details and filters",
               "Tuple containing (list of project dictionaries, metadata)"),
       true},
      {"/list_project_fields", "list_project_fields_route", fields_doc, true},
  };

  // Picks the project routes out of the plug-in's whole table by their path and keeps the table's
  // order. A new route with "project" in its path also lands here and changes the count.
  std::vector<handler::RouteEntry> ours;
  for (const auto& r : plugin_->router->get_routes())
    if (r.path.find("project") != std::string::npos) ours.push_back(r);
  // Fatal on a mismatch, because the loop and the checks after it index both lists by the same
  // positions.
  ASSERT_EQ(ours.size(), std::size(expected));
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const auto& e = expected[i];
    EXPECT_EQ(ours[i].method, handler::HttpMethod::POST) << e.path;
    EXPECT_EQ(ours[i].path, e.path);
    EXPECT_EQ(ours[i].handler->name(), e.name) << e.path;
    EXPECT_EQ(ours[i].handler->description(), e.doc) << e.path;
    // The route carries an exclusion mark, the opposite of the table's mcp flag, hence the
    // negation.
    EXPECT_EQ(handler::is_excluded_from_mcp(*ours[i].handler), !e.mcp) << e.path;
    std::vector<std::string> params;
    for (const auto& p : ours[i].handler->parameters()) params.push_back(p.name);
    EXPECT_EQ(params, (std::vector<std::string>{"request", "http_headers"})) << e.path;
  }
  // The item listing declares the union of an item page and a summary; the project list a pair.
  const auto& items_result = ours[0].handler->result();
  // Must hold before the type is followed in the next two lines, so a different kind stops the
  // test here.
  ASSERT_EQ(items_result.kind, vaxo_model::ResultKind::Type);
  EXPECT_EQ(items_result.type->kind, vaxo_model::Kind::Union);
  EXPECT_EQ(items_result.type->args.size(), 2u);
  // Position 4 is /list_projects and position 0 above is /list_project_items; both follow the
  // order of the expected table.
  EXPECT_EQ(ours[4].handler->result().kind, vaxo_model::ResultKind::Pair);
}

// Route, body, and the request GitHub saw: renamed and defaulted arguments, the content type's
// text, updates in order with their JSON kinds, and caller texts as one encoded path segment.
TEST_F(GithubProjectsRoutesTest, EachRouteAsksGithubWhatItShould) {
  // Prefix matches answer any path below them, so a wrongly built target still gets an answer and
  // shows up in the comparison of calls. The issue has id 1347 and number 42: the lookup goes by
  // 42, while the add must send 1347.
  github_.on("GET", "/repos/", FakeResponse::json(fake::rest_issue(1347, 42)), vaxo_test::Match::prefix);
  github_.on("POST", "/orgs/", FakeResponse::json(fake::rest_project_item(9, "PullRequest")), vaxo_test::Match::prefix);
  github_.on("PATCH", "/orgs/", FakeResponse::json(fake::rest_project_item(9)), vaxo_test::Match::prefix);
  // An empty list is enough for the three GET routes below, since this test looks at their
  // requests and not at their data.
  github_.on("GET", "/orgs/", FakeResponse::json(Json::array()), vaxo_test::Match::prefix);

  // The cases with "a/b" and "my repo" must yield a%2Fb and my%20repo, each still one segment. The
  // update repeats id 2 and mixes text, null, integer and fraction, so reordering, merging or
  // converting values would show. Without a given size the project list asks for 100 per page, the
  // field list for 30. A null sent_body skips the body comparison.
  const struct {
    const char* route;
    Json body;
    std::vector<std::string> calls;  // "METHOD target", in order
    Json sent_body;                  // of the last call; null: none
  } cases[] = {
      {"/add_project_item",
       {{"organization", "acme"}, {"project_number", 7}, {"repository", "api"}, {"content_type", "PullRequest"},
        {"content_number", 42}},
       {"GET /repos/acme/api/pulls/42", "POST /orgs/acme/projectsV2/7/items"},
       {{"type", "PullRequest"}, {"id", 1347}}},
      {"/add_project_item",
       {{"organization", "a/b"}, {"project_number", 7}, {"repository", "my repo"}, {"content_type", "Issue"},
        {"content_number", 42}},
       {"GET /repos/a%2Fb/my%20repo/issues/42", "POST /orgs/a%2Fb/projectsV2/7/items"},
       {{"type", "Issue"}, {"id", 1347}}},
      {"/get_project_item",
       {{"organization", "a/b"}, {"project_number", 7}, {"item_id", 5}},
       {"GET /orgs/a%2Fb/projectsV2/7/items/5"},
       nullptr},
      {"/update_project_item",
       {{"organization", "acme"},
        {"project_number", 7},
        {"item_id", 5},
        {"fields",
         {{{"id", 2}, {"value", "High"}},
          {{"id", 1}, {"value", nullptr}},
          {{"id", 2}, {"value", 3}},
          {{"id", 3}, {"value", 2.5}},
          {{"id", 4}, {"value", "5"}}}}},
       {"PATCH /orgs/acme/projectsV2/7/items/5"},
       {{"fields",
         {{{"id", 2}, {"value", "High"}},
          {{"id", 1}, {"value", nullptr}},
          {{"id", 2}, {"value", 3}},
          {{"id", 3}, {"value", 2.5}},
          {{"id", 4}, {"value", "5"}}}}}},
      {"/list_projects",
       {{"organization", "a/b"}, {"query", "roadmap"}},
       {"GET /orgs/a%2Fb/projectsV2?per_page=100&q=roadmap"},
       nullptr},
      {"/list_project_fields",
       {{"organization", "acme"}, {"project_number", 7}, {"per_page", 10}, {"after", "Y3Vyc29y"}},
       {"GET /orgs/acme/projectsV2/7/fields?per_page=10&after=Y3Vyc29y"},
       nullptr},
      {"/list_project_fields",
       {{"organization", "acme"}, {"project_number", 7}, {"before", "b4"}},
       {"GET /orgs/acme/projectsV2/7/fields?per_page=30&before=b4"},
       nullptr},
  };
  for (const auto& c : cases) {
    // Drops what earlier cases recorded, so that the sequence compared below belongs to this case
    // alone.
    github_.clear_requests();
    envelope(c.route, c.body);
    std::vector<std::string> seen;
    const auto calls = rest_calls();
    for (const auto& r : calls) seen.push_back(r.method + " " + r.target);
    EXPECT_EQ(seen, c.calls) << c.route << " " << c.body.dump();
    // back() on an empty vector is undefined, and the EXPECT above lets the test go on when no
    // call was seen.
    if (!calls.empty()) {
      EXPECT_EQ(calls.back().header("Authorization"), "Bearer gho_user") << c.route;
      if (!c.sent_body.is_null()) {
        EXPECT_EQ(calls.back().json(), c.sent_body) << c.route;
      }
    }
  }

  // The item listing reads the project by GraphQL with the organisation and number.
  github_.clear_requests();
  // Registered after the loop, because the cases above use REST only while the item listing reads
  // through GraphQL.
  github_.on("POST", "/graphql", FakeResponse::json(items_page(1)));
  envelope("/list_project_items", {{"organization", "a/b"}, {"number", 7}, {"type", "issue"}});
  const auto graphql = github_.requests_to("/graphql");
  ASSERT_EQ(graphql.size(), 1u);
  // The organisation stays "a/b" because it travels as a JSON variable and not as a path segment.
  // The type filter does not appear: it is applied to the items after they are read. A null cursor
  // asks for the first page.
  EXPECT_EQ(graphql[0].json()["variables"].dump(), R"({"org":"a/b","number":7,"cursor":null})");
}

// Pairs give data and meta; maps are the data with meta null; the field list sits whole in the
// data; project items keep their nested content and typed field values.
TEST_F(GithubProjectsRoutesTest, AnswerShapes) {
  // The titles are given out of alphabetical order, so sorting by title and sorting by number lead
  // to different sequences for the cases below.
  github_.on("GET", "/orgs/acme/projectsV2",
             FakeResponse::json({fake::rest_project(3, "beta"), fake::rest_project(2, "Alpha"),
                                 fake::rest_project(1, "gamma")}));
  // An order left out falls back to number, descending. By title ascending, Alpha (2), beta (3)
  // and gamma (1) give 2, 3, 1, and descending gives the reverse.
  const struct {
    Json order;
    std::vector<int> numbers;
  } orders[] = {
      {Json::object(), {3, 2, 1}},                              // number, desc
      {{{"order_by", "title"}}, {1, 3, 2}},                      // title, desc
      {{{"direction", "asc"}}, {1, 2, 3}},                       // number, asc
      {{{"order_by", "title"}, {"direction", "asc"}}, {2, 3, 1}},  // title, asc
  };
  for (const auto& o : orders) {
    Json body = o.order;
    body["organization"] = "acme";
    const Json answer = envelope("/list_projects", body);
    std::vector<int> numbers;
    for (const auto& p : answer["data"]) numbers.push_back(p["number"]);
    EXPECT_EQ(numbers, o.numbers) << o.order.dump();
    // The meta is the same for the four orders: three projects at the default limit of 30 fill one
    // page.
    EXPECT_EQ(answer["meta"].dump(),
              R"({"page":1,"limit":30,"total":3,"total_page":1,"has_next":false,"has_prev":false})");
  }
  // Comparing the dumped text also fixes the order of the keys and the presence of description as
  // null, which a comparison by value of single fields would not show.
  EXPECT_EQ(envelope("/list_projects", {{"organization", "acme"}})["data"][0].dump(),
            R"({"number":3,"title":"beta","description":null,"state":"open","owner":"acme","creator":"octocat",)"
            R"("public":true,"created_at":"2024-01-01T00:00:00Z","updated_at":"2024-02-01T00:00:00Z"})");

  // The Link header names a next page after cursor c2. That alone makes has_next true below,
  // although total counts just the two fields of this answer and total_page stays 1.
  github_.on("GET", "/orgs/acme/projectsV2/7/fields",
             FakeResponse::json({fake::rest_project_field(11, "Priority"), fake::rest_project_field(12, "Size")})
                 .with_header("Link", fake::link_to(github_, "/orgs/acme/projectsV2/7/fields", "after", "c2", "next")));
  const Json fields = envelope("/list_project_fields", {{"organization", "acme"}, {"project_number", 7}});
  EXPECT_TRUE(fields["meta"].is_null());
  EXPECT_EQ(fields["data"]["data"].size(), 2u);
  // An option's name stays the nested object GitHub sent, with the text under "raw"; it is not
  // reduced to a string.
  EXPECT_EQ(fields["data"]["data"][1]["options"][0]["name"]["raw"], "High");
  EXPECT_EQ(fields["data"]["meta"].dump(),
            R"({"page":1,"limit":30,"total":2,"total_page":1,"has_next":true,"has_prev":false})");

  github_.on("GET", "/orgs/acme/projectsV2/7/items/9", FakeResponse::json(fake::rest_project_item(9)));
  const Json item = envelope("/get_project_item", {{"organization", "acme"}, {"project_number", 7}, {"item_id", 9}});
  // The single item passes through unchanged, unlike the items of the listing, which are rebuilt
  // from their GraphQL nodes.
  EXPECT_EQ(item["data"], fake::rest_project_item(9));
  EXPECT_TRUE(item["meta"].is_null());

  // With three items and two per page, page 2 skips (2 - 1) * 2 = 2 items and holds just the
  // third.
  github_.on("POST", "/graphql", FakeResponse::json(items_page(3)));
  const Json items =
      envelope("/list_project_items", {{"organization", "acme"}, {"number", 7}, {"per_page", 2}, {"page", 2}});
  ASSERT_EQ(items["data"].size(), 1u) << items.dump();
  // The field values show the conversions by type: the date gains a midnight time, the number
  // stays a floating 3.0, and the option_id appears on the single select alone.
  EXPECT_EQ(items["data"][0].dump(),
            R"({"id":"PVTI_3","type":"ISSUE","title":"","status":"In progress",)"
            R"("content":{"title":"Crash 3","body":"Steps","number":3,"state":"OPEN",)"
            R"("url":"https://github.com/acme/api/issues/3","labels":["bug"],"assignees":["octocat"],)"
            R"("milestone":"v1","repository":"api"},)"
            R"("field_values":[{"name":"Status","value":"In progress","field_type":"single_select",)"
            R"("option_id":"47fc9ee4"},{"name":"Notes","value":"needs review","field_type":"text"},)"
            R"({"name":"Due","value":"2024-06-30T00:00:00","field_type":"date"},)"
            R"({"name":"Estimate","value":3.0,"field_type":"number"}],)"
            R"("created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-02T11:30:00Z"})");
  EXPECT_EQ(items["meta"]["total"], 3);
  EXPECT_EQ(items["meta"]["has_prev"], true);

  // The summary counts the three items of the whole project, not the single one that the page
  // asked for above contained.
  const Json summary =
      envelope("/list_project_items", {{"organization", "acme"}, {"number", 7}, {"summarize", true}});
  EXPECT_EQ(summary["data"]["total_items"], 3) << summary.dump();
  EXPECT_TRUE(summary["data"]["summary_fields"].is_array()) << summary.dump();
  EXPECT_EQ(github_.requests_to("/graphql").size(), 1u) << "the second listing is answered from the cache";
}

// Pages are counted in memory without overflow: the largest page is an empty page past the end
// with the true meta (not items read from outside the list, nor a page that has a next one).
TEST_F(GithubProjectsRoutesTest, PagesFarPastTheEndAreEmpty) {
  // Page numbers arrive as signed 64-bit values, so the largest one a caller can send makes a
  // plain (page - 1) * limit overflow.
  constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
  github_.on("GET", "/orgs/acme/projectsV2", FakeResponse::json({fake::rest_project(1), fake::rest_project(2),
                                                                 fake::rest_project(3)}));
  github_.on("POST", "/graphql", FakeResponse::json(items_page(3)));
  const struct {
    const char* route;
    Json body;
  } cases[] = {
      {"/list_projects", {{"organization", "acme"}}},
      {"/list_project_items", {{"organization", "acme"}, {"number", 1}}},
  };
  for (const auto& c : cases) {
    // With a limit of 30, page kLargest / 30 + 2 is the first whose offset no longer fits:
    // (kLargest / 30 + 1) * 30 is already above the maximum. Page 2 is the ordinary case, with
    // offset 30 in a list of three.
    for (const std::int64_t page : {kLargest, kLargest / 30 + 2, std::int64_t{2}}) {
      Json body = c.body;
      body["page"] = page;
      const Json answer = envelope(c.route, body);
      // The data must be an empty array and not null, so that clients can iterate over it without
      // a special case.
      EXPECT_EQ(answer["data"], Json::array()) << c.route << " page " << page;
      // The page is echoed as it was asked for and is not pulled back to the last one, while total
      // and total_page still describe the real list.
      EXPECT_EQ(answer["meta"].dump(), R"({"page":)" + std::to_string(page) +
                                           R"(,"limit":30,"total":3,"total_page":1,"has_next":false,"has_prev":true})")
          << c.route;
    }
  }
}

// Project titles sort by their Unicode lower case, not by their bytes with only A-Z lowered.
TEST_F(GithubProjectsRoutesTest, TitlesSortByUnicodeLowerCase) {
  // In UTF-8, É is C3 89 and é is C3 A9, so without lowering it Éclair would come before éa. Once
  // both are lowered, "a" before "c" decides, and project 3 comes before project 1.
  github_.on("GET", "/orgs/acme/projectsV2",
             FakeResponse::json({fake::rest_project(1, "Éclair"), fake::rest_project(2, "zeta"),
                                 fake::rest_project(3, "éa"), fake::rest_project(4, "Ärger")}));
  const Json answer = envelope("/list_projects", {{"organization", "acme"}, {"order_by", "title"}, {"direction", "asc"}});
  std::vector<int> numbers;
  for (const auto& p : answer["data"]) numbers.push_back(p["number"]);
  // "zeta" < "ärger" < "éa" < "éclair" once lowered (A-Z only would give zeta, Ärger, Éclair, éa).
  EXPECT_EQ(numbers, (std::vector<int>{2, 4, 3, 1})) << answer.dump();
}

// Five of the six routes are MCP tools named after their handlers; a tool call reaches GitHub
// with the caller's integration and answers the route's envelope.
TEST_F(GithubProjectsRoutesTest, McpToolsOfTheGroup) {
  auto mcp = vaxo_server_plugins::handler::mcp::mount_mcp_plugins(
      *app_, {plugin_}, host_,
      std::make_shared<vaxo_server_plugins::handler::auth::ApiKeyAuthenticationSchema>(host_.client_aware_service));
  // The API key and the user token travel joined by a colon in one header. Accept names both JSON
  // and event streams, as MCP's streamable HTTP transport asks of its clients.
  const vaxo_web::Headers key = {{"X-Api-Key", api_key_ + ":" + user_token_},
                                 {"Accept", "application/json, text/event-stream"}};
  // Posts one JSON-RPC call and unwraps its result. A JSON-RPC error can also arrive with status
  // 200; it has no "result" member, so the caller would then see null.
  const auto rpc = [&](const std::string& method, const Json& params) {
    auto answer = client_->post("/github/mcp", Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}},
                                key);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.status == 200 ? answer.json_body()["result"] : Json();
  };
  std::vector<std::string> ours;
  const Json listed = rpc("tools/list", Json::object());
  for (const auto& tool : listed["tools"]) {
    const std::string name = tool["name"];
    if (name.find("project") != std::string::npos) ours.push_back(name);
    if (name == "github_get_project_item") {
      // The tool shows the handler's docstring word for word, including its indentation.
      EXPECT_EQ(tool["description"], GET_PROJECT_ITEM_DESCRIPTION);
    }
  }
  // The names are the handlers' names behind "github_", in the order of the route table and
  // without the excluded item listing.
  EXPECT_EQ(ours, (std::vector<std::string>{"github_add_project_item", "github_get_project_item",
                                            "github_update_project_item", "github_list_projects",
                                            "github_list_project_fields_route"}));

  github_.on("GET", "/orgs/acme/projectsV2/7/items/9", FakeResponse::json(fake::rest_project_item(9)));
  // The arguments are nested under "request" because that is the handler's parameter name. The
  // caller does not supply http_headers.
  const Json result = rpc("tools/call", {{"name", "github_get_project_item"},
                                         {"arguments", {{"request", {{"organization", "acme"},
                                                                     {"project_number", 7},
                                                                     {"item_id", 9}}}}}});
  EXPECT_EQ(result["structuredContent"]["data"]["node_id"], "PVTI_9") << result.dump();
  const auto calls = github_.requests_to("/orgs/acme/projectsV2/7/items/9");
  // Fatal, since the next line reads the first element.
  ASSERT_EQ(calls.size(), 1u);
  // GitHub must get the token of the stored integration and nothing of the X-Api-Key the tool call
  // came in with.
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer gho_user");
}

// Every filter of the item listing reaches the operation (the request's "type" as its type_).
TEST_F(GithubProjectsRoutesTest, ItemListingFiltersReachTheOperation) {
  github_.on("POST", "/graphql", FakeResponse::json(items_page(3)));
  // The three items share type, status "In progress", a creation time of 2024-05-01T10:00Z and an
  // update time of 2024-05-02T11:30Z, so a filter keeps either all three or none. The lower-case
  // "in progress" shows that status matching ignores case.
  const struct {
    Json filter;
    int total;
  } cases[] = {
      {Json::object(), 3},
      {{{"type", "issue"}}, 3},
      {{{"type", "pull_request"}}, 0},
      {{{"status", "in progress"}}, 3},
      {{{"status", "Done"}}, 0},
      {{{"created_at_from", "2024-05-01T09:00:00Z"}}, 3},
      {{{"created_at_from", "2024-06-01T00:00:00Z"}}, 0},
      {{{"created_at_to", "2024-04-30T00:00:00Z"}}, 0},
      {{{"updated_at_from", "2024-05-03T00:00:00Z"}}, 0},
      {{{"updated_at_to", "2024-05-03T00:00:00Z"}}, 3},
  };
  for (const auto& c : cases) {
    Json body = c.filter;
    body["organization"] = "acme";
    body["number"] = 7;
    const Json answer = envelope("/list_project_items", body);
    // The total is counted after filtering: a filter that matches nothing reports 0 and not the 3
    // items that were read.
    EXPECT_EQ(answer["meta"]["total"], c.total) << c.filter.dump();
    EXPECT_EQ(answer["data"].size(), static_cast<std::size_t>(c.total)) << c.filter.dump();
  }
  // The ten listings differ in their filters yet share one read, so the cache must hold the
  // unfiltered items.
  EXPECT_EQ(github_.requests_to("/graphql").size(), 1u) << "one walk, then the cached items";
  // A time that cannot be parsed is refused as a bad body; it is not treated as an absent filter.
  envelope("/list_project_items", {{"organization", "acme"}, {"number", 7}, {"created_at_from", "yesterday"}}, 422);
}

// The item read is cached per caller; force_new reads GitHub again.
TEST_F(GithubProjectsRoutesTest, ItemReadUsesTheCacheUnlessForcedNew) {
  const std::string path = "/orgs/acme/projectsV2/7/items/9";
  github_.on("GET", path, FakeResponse::json(fake::rest_project_item(9)));
  const Json body = {{"organization", "acme"}, {"project_number", 7}, {"item_id", 9}};
  envelope("/get_project_item", body);
  envelope("/get_project_item", body);
  // Two equal reads cost one request. The forced read below differs in force_new alone and brings
  // the count to two.
  EXPECT_EQ(github_.requests_to(path).size(), 1u);
  Json forced = body;
  forced["force_new"] = true;
  envelope("/get_project_item", forced);
  EXPECT_EQ(github_.requests_to(path).size(), 2u);
}

// Runs three phases on shared state, and their order matters. Bodies are refused while the
// integration still exists, so a 422 cannot come from a lacking credential; then the integration
// is deleted; then it is stored again so that calls reach GitHub and its errors can be seen.
TEST_F(GithubProjectsRoutesTest, RefusedBodiesMissingCredentialAndGithubErrors) {
  // Bodies the records refuse never reach a handler.
  const std::pair<const char*, Json> refused[] = {
      {"/update_project_item", {{"organization", "acme"}, {"project_number", 7}, {"item_id", 5}, {"fields", Json::array()}}},
      {"/update_project_item",
       {{"organization", "acme"}, {"project_number", 7}, {"item_id", 5}, {"fields", {{{"id", 1}, {"value", {1}}}}}}},
      {"/list_project_fields", {{"organization", "acme"}, {"project_number", 0}}},
      {"/list_projects", {{"organization", "acme"}, {"per_page", 101}}},
      {"/list_projects", {{"organization", "acme"}, {"order_by", "NUMBER"}}},
      {"/add_project_item",
       {{"organization", "acme"}, {"project_number", 7}, {"repository", "api"}, {"content_type", "issue"},
        {"content_number", 1}}},
      {"/get_project_item", {{"organization", "acme"}, {"project_number", 7}}},
  };
  // The refusals cover an empty field list, an array as a field value, project number 0, a page
  // size of 101, an upper-case order_by, a lower-case content_type and an item_id left out.
  for (const auto& [route, body] : refused) envelope(route, body, 422);
  EXPECT_EQ(github_.request_count(), 0u);

  // Without an integration every route fails before GitHub is asked.
  host_.third_party_integration_service->delete_integration(client_id_, user_id_, "github", "octo");
  // The order is relied on further down: entries 1, 3 and 4 are used again as the add, the update
  // and the project list.
  const std::pair<const char*, Json> valid[] = {
      {"/list_project_items", {{"organization", "acme"}, {"number", 7}}},
      {"/add_project_item",
       {{"organization", "acme"}, {"project_number", 7}, {"repository", "api"}, {"content_type", "Issue"},
        {"content_number", 1}}},
      {"/get_project_item", {{"organization", "acme"}, {"project_number", 7}, {"item_id", 5}}},
      {"/update_project_item",
       {{"organization", "acme"}, {"project_number", 7}, {"item_id", 5}, {"fields", {{{"id", 1}, {"value", 1}}}}}},
      {"/list_projects", {{"organization", "acme"}}},
      {"/list_project_fields", {{"organization", "acme"}, {"project_number", 7}}},
  };
  for (const auto& [route, body] : valid) {
    auto answer = call(route, body);
    EXPECT_EQ(answer.status, 404) << route << ": " << answer.body;
    EXPECT_NE(answer.body.find("No None account found on github"), std::string::npos) << answer.body;
  }
  EXPECT_EQ(github_.request_count(), 0u);

  // GitHub's errors reach the caller.
  store("octo", "gho_user");
  // The lookup succeeds but its answer has no "id". The add cannot go on without one, so the
  // caller gets 400 and no POST is sent.
  github_.on("GET", "/repos/acme/api/issues/1", FakeResponse::json({{"number", 1}}));
  auto not_found = call(valid[1].first, valid[1].second);
  EXPECT_EQ(not_found.status, 400) << not_found.body;
  EXPECT_NE(not_found.body.find("Issue or pull request not found"), std::string::npos) << not_found.body;
  EXPECT_TRUE(github_.requests_to("/orgs/acme/projectsV2/7/items").empty()) << "nothing added";

  // Two failures to compare: a 404 on the update keeps its status for the caller, while a 401 on
  // the project list does not.
  github_.on("PATCH", "/orgs/acme/projectsV2/7/items/5", FakeResponse::json({{"message", "Not Found"}}, 404));
  github_.on("GET", "/orgs/acme/projectsV2", FakeResponse::json({{"message", "Bad credentials"}}, 401));
  auto answer = call(valid[3].first, valid[3].second);
  EXPECT_EQ(answer.status, 404) << answer.body;
  EXPECT_EQ(answer.body, R"({"detail":"GitHub answered 404: Not Found"})");
  answer = call(valid[4].first, valid[4].second);
  // GitHub's 401 becomes 403 for the caller, while the detail text still names the 401 that GitHub
  // gave.
  EXPECT_EQ(answer.status, 403) << answer.body;
  EXPECT_EQ(answer.body, R"({"detail":"GitHub answered 401: Bad credentials"})");
}

// With a worker on Redis, a listing that is not cached answers the marker at once and the job's
// result reaches the callback receiver; a waiting caller gets the result.
class GithubProjectItemsRouteJobTest : public GithubProjectsRoutesTest {
 protected:
  void SetUp() override {
    vaxo_tasks::TaskQueueOptions options;
    options.wait_seconds = 30;
    auto made = vaxo_test::make_test_task_app(true, "gh20-projects-route", registry_, options);
    // The skip returns before the base SetUp has run and leaves made_ empty. GoogleTest still
    // calls TearDown afterwards, which is why TearDown tests the members of made_.
    if (!made) GTEST_SKIP() << "Redis not started (run scripts/test)";
    made_ = *made;
    // The task is registered before the worker starts, so the worker knows the job by the time one
    // is queued.
    vaxo_server_plugins::github::tasks::register_get_list_project_items_tasks(registry_);
    GithubProjectsRoutesTest::SetUp();
    // The base SetUp has already mounted the plug-in with its own cache. The Redis cache goes in
    // now, and the second mount lets the routes be built on it.
    host_.cache = made_.cache;
    mount();
    // The current app lives outside the fixture, so TearDown has to reset it; otherwise it would
    // still point at this test's app in the tests that follow.
    vaxo_tasks::set_current_app(made_.app);
    worker_ = vaxo_test::start_worker(*made_.app, 2);
  }
  void TearDown() override {
    // The worker stops first, so that no job is still running or writing keys while the app is
    // unset and the keys are deleted.
    worker_.reset();
    vaxo_tasks::set_current_app(nullptr);
    // An empty prefix means SetUp was skipped. Deleting by an empty prefix must not happen, since
    // it would not be limited to this test's keys.
    if (!made_.prefix.empty()) vaxo_test::delete_redis_keys(made_.redis_url, made_.prefix);
    // Without an app the base SetUp never ran, so its TearDown must not run either.
    if (made_.app) GithubProjectsRoutesTest::TearDown();
  }

  // Members are destroyed in reverse order of declaration: the worker goes first, then the app,
  // and the registry that was handed to the app goes last.
  vaxo_tasks::TaskRegistry registry_;
  vaxo_test::TestTaskApp made_;
  std::unique_ptr<vaxo_tasks::Worker> worker_;
};

// Shows the two ways to get the result of a queued listing. With a callback URL the marker comes
// back even though waiting is true; without one, the waiting caller is held until the job is done.
TEST_F(GithubProjectItemsRouteJobTest, MarkerAtOnceThenTheResultAtTheCallback) {
  github_.on("POST", "/graphql", FakeResponse::json(items_page(3)));
  // The fake GitHub also plays the callback receiver, so the delivery is recorded along with the
  // other requests.
  github_.on("POST", "/callback", FakeResponse::json({{"ok", true}}));
  const Json marker = envelope("/list_project_items", {{"organization", "acme"},
                                                       {"number", 7},
                                                       {"waiting", true},
                                                       {"callback_urls", {github_.url("/callback")}}});
  EXPECT_EQ(marker.dump(), R"({"data":{"is_processing":true},"meta":null})");
  // A bounded wait on the steady clock, polled every 20 ms. If the job never delivers, the ASSERT
  // in the loop ends the test after 15 seconds and keeps it from hanging.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (github_.requests_to("/callback").empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no callback";
    std::this_thread::sleep_for(20ms);
  }
  const Json delivered = github_.requests_to("/callback").at(0).json();
  // The callback gets the job's pair as an array, items at 0 and meta at 1, inside "data". The
  // route's own envelope puts the two side by side instead.
  EXPECT_EQ(delivered["data"][0].size(), 3u) << delivered.dump();
  EXPECT_EQ(delivered["data"][1]["total"], 3);

  // A forced listing with a waiting caller gets the job's pair.
  const Json waited =
      envelope("/list_project_items", {{"organization", "acme"}, {"number", 7}, {"force_new", true}, {"waiting", true}});
  // force_new makes this a fresh job, as the first one may have left its items in the cache. The
  // answer has the route's usual shape again.
  EXPECT_EQ(waited["data"].size(), 3u) << waited.dump();
  EXPECT_EQ(waited["meta"]["total"], 3);
}

}  // namespace
