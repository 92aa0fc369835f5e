// GitHub GraphQL records and fragments: the record base, labels, milestones and repositories,
// projects and project items, project details and their stored form, the issue and pull-request
// records, the fragment texts, and the Project entities built from GraphQL nodes.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "support/log_capture.h"
#include "vaxo_core/logging.h"
#include "vaxo_server_plugins/github/entities/project.h"
#include "vaxo_server_plugins/github/gql/fragments/issue.h"
#include "vaxo_server_plugins/github/gql/fragments/issue_project_details.h"
#include "vaxo_server_plugins/github/gql/fragments/pull_request.h"
#include "vaxo_server_plugins/github/gql/fragments/pull_request_project_details.h"
#include "vaxo_server_plugins/github/gql/project_details.h"

namespace {

using vaxo_core::Json;
namespace fr = vaxo_server_plugins::github::gql::fragments;
namespace gp = vaxo_server_plugins::github::gql::project;
namespace ent = vaxo_server_plugins::github::entities;
using vaxo_server_plugins::github::gql::project_details::GQLProjectDetails;
using vaxo_model::ValidationError;

using vaxo_test::LogCapture;

// Builds the expected value the record tests compare with. The wall part holds the clock reading
// as written and is not shifted by the offset: 12:00 with 420 minutes stays 12:00 at +07:00. An
// offset of nullopt stays unset (a time without zone), which differs from 0, an explicit UTC.
vaxo_core::DateTime at(int y, unsigned m, unsigned d, int h, int min, std::optional<int> offset_minutes) {
  using namespace std::chrono;
  vaxo_core::DateTime t;
  t.wall = sys_days(year_month_day(year(y), month(m), day(d))) + hours(h) + minutes(min);
  if (offset_minutes) t.offset = minutes(*offset_minutes);
  return t;
}

// Derives id, number and title from n, so a test can tell which nodes were kept and in what order:
// n = 2 gives "P2", 2 and "Board 2".
Json project_node(int n) {
  return {{"id", "P" + std::to_string(n)}, {"number", n}, {"title", "Board " + std::to_string(n)}, {"url", "u"}};
}

// Ten field value nodes of which six can be read. The empty object, the null, the text whose field
// has no name and the Iteration node, which has no known value key, are dropped; the rest keep
// their order, so Status is at index 0, Points at 4 and Kind at 5.
Json item_node() {
  return Json::parse(R"({"id": "IT1", "type": "ISSUE", "createdAt": "2024-11-04T00:00:00Z",
    "updatedAt": "2024-11-05T08:00:00Z", "fieldValues": {"nodes": [
      {"name": "Done", "optionId": "o1", "field": {"name": "Status"}},
      {"text": "Title text", "field": {"name": "Title"}},
      {"date": "2024-11-04", "field": {"name": "Due"}},
      {"date": "2024-11-04T09:00:00Z", "field": {"name": "Start"}},
      {"number": 3, "field": {"name": "Points"}},
      {}, null, {"text": "x", "field": {}}, {"field": {"name": "Iteration"}, "title": "Sprint"},
      {"name": "Both", "optionId": "o2", "text": "t", "field": {"name": "Kind"}}
    ]}})");
}

TEST(GithubGqlBaseTest, UnsetNodesGiveNull) {
  // Each of these empty JSON values counts as "no node": from_dict gives an empty result instead
  // of refusing it for lack of the required keys.
  for (const Json& unset : {Json(nullptr), Json::object(), Json(false), Json(0), Json(""), Json::array()}) {
    EXPECT_FALSE(fr::GQLIssue::from_dict(unset)) << unset.dump();
    EXPECT_FALSE(fr::GQLPullRequest::from_dict(unset)) << unset.dump();
    EXPECT_FALSE(fr::GQLLabel::from_dict(unset)) << unset.dump();
    EXPECT_FALSE(GQLProjectDetails::from_dict(unset)) << unset.dump();
    EXPECT_FALSE(gp::GQLProjectItemBasic::from_dict(unset)) << unset.dump();
  }
}

TEST(GithubGqlLeafRecordsTest, LabelMilestoneRepository) {
  auto label = fr::GQLLabel::from_dict({{"id", "L"}, {"name", "bug"}, {"color", "f00"}});
  // A missing isDefault reads as false and a missing description as unset.
  EXPECT_FALSE(label->is_default);
  EXPECT_FALSE(label->description);
  EXPECT_TRUE(fr::GQLLabel::from_dict({{"id", "L"}, {"name", "b"}, {"color", "f"}, {"isDefault", true}})->is_default);
  // The default stands in for a missing key only; a null that is really present is refused.
  EXPECT_THROW(fr::GQLLabel::from_dict({{"id", "L"}, {"name", "b"}, {"color", "f"}, {"isDefault", nullptr}}),
               ValidationError);
  EXPECT_THROW(fr::GQLLabel::from_dict({{"id", "L"}, {"name", "b"}}), ValidationError);

  Json milestone = {{"id", "M"}, {"number", 1}, {"title", "v1"}, {"description", nullptr}, {"closed", false},
                    {"state", "ANY TEXT"}, {"createdAt", "2024-03-01T12:00:00Z"},
                    {"closedAt", "2024-03-01T12:00:00+07:00"}, {"dueOn", ""}};
  // A null description is accepted: GitHub sends it for milestones without one.
  auto m = fr::GQLMilestone::from_dict(milestone);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->description);
  // The state is kept as free text and not checked against a list of known states.
  EXPECT_EQ(m->state, "ANY TEXT");
  // createdAt and closedAt show the same clock time with different offsets, so this pair fails if
  // the offset is lost or the time is converted on reading.
  EXPECT_EQ(m->created_at, at(2024, 3, 1, 12, 0, 0));
  EXPECT_EQ(m->closed_at, at(2024, 3, 1, 12, 0, 7 * 60));
  // A missing updatedAt and an empty dueOn both end up unset.
  EXPECT_FALSE(m->updated_at);
  EXPECT_FALSE(m->due_on);
  // Text that is present but not a readable date is an error, unlike the empty string above.
  milestone["closedAt"] = "01/03/2024";
  EXPECT_THROW(fr::GQLMilestone::from_dict(milestone), ValidationError);

  // The nested owner object is flattened to its login.
  EXPECT_EQ(fr::GQLRepository::from_dict({{"name", "r"}, {"owner", {{"login", "o"}}}})->owner, "o");
  // An owner object without a login fails validation, while an owner that is null or missing
  // leaves no object to read and raises invalid_argument instead. Callers that catch one type have
  // to keep the two cases apart.
  EXPECT_THROW(fr::GQLRepository::from_dict({{"name", "r"}, {"owner", Json::object()}}), ValidationError);
  EXPECT_THROW(fr::GQLRepository::from_dict({{"name", "r"}, {"owner", nullptr}}), std::invalid_argument);
  EXPECT_THROW(fr::GQLRepository::from_dict({{"name", "r"}}), std::invalid_argument);
}

TEST(GithubGqlProjectTest, ProjectItemValuesKeepTheirKinds) {
  auto item = gp::GQLProjectItemBasic::from_dict(item_node());
  ASSERT_TRUE(item);
  EXPECT_EQ(item->created_at, at(2024, 11, 4, 0, 0, 0));
  ASSERT_EQ(item->field_values.size(), 6u);
  const auto& status = std::get<gp::GQLProjectItemFieldSingleSelectValue>(item->field_values[0]);
  EXPECT_EQ(status.name, "Status");
  EXPECT_EQ(status.value, "Done");
  EXPECT_EQ(status.option_id, "o1");
  // A plain date becomes midnight without an offset, whereas the next value, written with Z, gets
  // offset 0.
  EXPECT_EQ(std::get<gp::GQLProjectItemFieldDateValue>(item->field_values[2]).value, at(2024, 11, 4, 0, 0, std::nullopt));
  EXPECT_EQ(std::get<gp::GQLProjectItemFieldDateValue>(item->field_values[3]).value, at(2024, 11, 4, 9, 0, 0));
  const auto& points = std::get<gp::GQLProjectItemFieldNumberValue>(item->field_values[4]);
  // The JSON integer 3 is held as a floating-point number.
  EXPECT_EQ(points.value, 3.0);
  // optionId is tested first.
  EXPECT_TRUE(std::holds_alternative<gp::GQLProjectItemFieldSingleSelectValue>(item->field_values[5].as_variant()));

  Json dumped = vaxo_model::dump(*item);
  EXPECT_EQ(dumped["field_values"][0], Json::parse(R"({"name": "Status", "value": "Done",
      "field_type": "single_select", "option_id": "o1"})"));
  // No offset is written for a value that has none, so reading the text back does not turn it into
  // UTC.
  EXPECT_EQ(dumped["field_values"][2]["value"], "2024-11-04T00:00:00");
  // The number has to leave as 3.0, not 3, so its JSON type is the same whichever way GitHub wrote
  // it.
  EXPECT_TRUE(dumped["field_values"][4]["value"].is_number_float());
  // Going through text proves that field_type is enough to choose the right kind of value again.
  EXPECT_EQ(vaxo_model::parse<gp::GQLProjectItemBasic>(Json::parse(dumped.dump())), *item);

  // The presence of optionId decides the kind, not its content: with null the node is still taken
  // as a single select and then refused, not skipped like the unreadable nodes.
  Json bad = item_node();
  bad["fieldValues"]["nodes"][0]["optionId"] = nullptr;
  EXPECT_THROW(gp::GQLProjectItemBasic::from_dict(bad), ValidationError);
  EXPECT_THROW(vaxo_model::parse<gp::GQLProjectItemFieldTextValue>({{"name", "n"}, {"field_type", "date"}}),
               ValidationError);
  // A null node list counts as an empty one.
  Json no_values = item_node();
  no_values["fieldValues"]["nodes"] = nullptr;
  EXPECT_TRUE(gp::GQLProjectItemBasic::from_dict(no_values)->field_values.empty());
  // updatedAt is the key whose absence matters here; pull_node has an item that also lacks
  // fieldValues and is accepted.
  EXPECT_THROW(gp::GQLProjectItemBasic::from_dict({{"id", "I"}, {"type", "ISSUE"}, {"createdAt", "2024-01-01T00:00:00Z"}}),
               ValidationError);
}

TEST(GithubGqlProjectDetailsTest, NullWithoutItemsOrProjects) {
  // With neither connection in the node, or with both of them empty, there are no details at all,
  // so callers see null and not a record with two empty lists.
  EXPECT_FALSE(GQLProjectDetails::from_dict({{"number", 3}}));
  EXPECT_FALSE(GQLProjectDetails::from_dict(
      {{"projectItems", {{"nodes", Json::array()}}}, {"projectsV2", {{"nodes", Json::array()}}}}));
  // Null in place of the whole connection is an error; only the nodes inside a connection may be
  // null, as the next case shows.
  EXPECT_THROW(GQLProjectDetails::from_dict({{"projectItems", nullptr}}), std::invalid_argument);

  // Of the four project nodes the null and the empty object are skipped, which leaves projects 1
  // and 2 in their order.
  auto details = GQLProjectDetails::from_dict(
      {{"projectItems", {{"nodes", nullptr}}},
       {"projectsV2", {{"nodes", {nullptr, project_node(1), Json::object(), project_node(2)}}}}});
  ASSERT_TRUE(details);
  EXPECT_TRUE(details->project_items.empty());
  ASSERT_EQ(details->projects.size(), 2u);
  EXPECT_EQ(details->projects[1].number, 2);

  // Two default-built records must not share their lists: adding to one leaves the other empty.
  GQLProjectDetails a, b;
  a.projects.push_back(details->projects[0]);
  EXPECT_TRUE(b.projects.empty());
}

TEST(GithubGqlProjectDetailsTest, StoredFormRebuildsEqual) {
  Json node = {{"projectItems", {{"nodes", {item_node()}}}}, {"projectsV2", {{"nodes", {project_node(4)}}}}};
  auto details = GQLProjectDetails::from_dict(node);
  ASSERT_TRUE(details);
  // Stored as JSON text in the host cache and read back.
  std::string stored = details->to_json().dump();
  auto rebuilt = GQLProjectDetails::from_json(Json::parse(stored));
  EXPECT_EQ(rebuilt, *details);
  Json form = Json::parse(stored);
  // The stored form uses the record's own key names, not the projectItems and projectsV2 of the
  // GraphQL node, so it has to be read with from_json and not with from_dict.
  EXPECT_EQ(form.begin().key(), "project_items");
  // The Z of the node comes back as +00:00, the same offset in another spelling.
  EXPECT_EQ(form["project_items"][0]["created_at"], "2024-11-04T00:00:00+00:00");
  EXPECT_EQ(form["project_items"][0]["field_values"][4]["field_type"], "number");
}

// The issue and pull-request records read the same node to equal details. The number is required,
// the details are optional, and keys such as title are ignored.
TEST(GithubGqlProjectDetailsTest, NumberAndDetailsTwins) {
  Json node = {{"number", 7}, {"title", "ignored"}, {"projectsV2", {{"nodes", {project_node(1)}}}}};
  auto issue = fr::GQLIssueProjectDetails::from_dict(node);
  auto pull = fr::GQLPullRequestProjectDetails::from_dict(node);
  EXPECT_EQ(issue->number, 7);
  EXPECT_EQ(issue->project_details, pull->project_details);
  EXPECT_FALSE(fr::GQLIssueProjectDetails::from_dict({{"number", 7}})->project_details);
  EXPECT_THROW(fr::GQLIssueProjectDetails::from_dict({{"projectsV2", {{"nodes", {project_node(1)}}}}}), ValidationError);
}

// An issue that mixes set values with several ways of being unset: null (closedAt), empty text
// (the author's login), an empty object (milestone), a list holding only an empty object (the
// closing pull requests) and an empty list (projectItems).
Json issue_node() {
  Json node = Json::parse(R"({
    "id": "I_1", "number": 12, "url": "https://github.com/o/r/issues/12",
    "assignees": {"nodes": [{"login": "a"}, {"login": "b"}]},
    "body": "text", "state": "OPEN", "closedAt": null, "parent": {"url": "https://github.com/o/r/issues/1"},
    "author": {"login": ""}, "createdAt": "2024-05-02T08:30:00Z", "updatedAt": "2024-05-02T08:30:00+07:00",
    "title": "Bug", "comments": {"totalCount": 0},
    "labels": {"nodes": [{"id": "L1", "name": "bug", "color": "f00"}, null, {"id": "L2", "name": "ui", "color": "0f0"}]},
    "closedByPullRequestsReferences": {"nodes": [{}]},
    "milestone": {},
    "projectItems": {"nodes": []},
    "projectsV2": {"nodes": [{"id": "P", "number": 1, "title": "Board", "url": "u"}]},
    "repository": {"name": "r", "owner": {"login": "o"}}
  })");
  return node;
}

TEST(GithubGqlIssueTest, MappingAndRecord) {
  auto issue = fr::GQLIssue::from_dict(issue_node());
  ASSERT_TRUE(issue);
  EXPECT_EQ(issue->assignees, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(issue->parent_url, "https://github.com/o/r/issues/1");
  // The parent node carries only a url, so the number stays unset and is not worked out from the
  // url.
  EXPECT_FALSE(issue->parent_number);
  // An empty login means there is no author.
  EXPECT_FALSE(issue->author);
  // A count of 0 is a real value and is kept; a node without comments is refused further down.
  EXPECT_EQ(issue->comments, 0);
  EXPECT_FALSE(issue->closed_at);
  EXPECT_EQ(issue->created_at, at(2024, 5, 2, 8, 30, 0));
  EXPECT_EQ(issue->updated_at, at(2024, 5, 2, 8, 30, 7 * 60));
  ASSERT_TRUE(issue->labels);
  // The null between the two labels is dropped, so three nodes give two labels and "ui" moves up
  // to index 1.
  EXPECT_EQ(issue->labels->size(), 2u);
  EXPECT_EQ((*issue->labels)[1].name, "ui");
  EXPECT_FALSE(issue->closed_by);
  EXPECT_FALSE(issue->milestone);
  ASSERT_TRUE(issue->project_details);
  EXPECT_EQ(issue->project_details->projects.at(0).title, "Board");
  EXPECT_EQ(issue->repository->owner, "o");

  // The mapping leaves unset keys out instead of writing null, so the record falls back to its own
  // defaults for them.
  Json mapped = fr::GQLIssue::mapping(issue_node());
  EXPECT_FALSE(mapped.contains("closed_at"));
  EXPECT_FALSE(mapped.contains("author"));

  // Lists without usable content differ by field: assignees become an empty vector, while labels
  // become unset.
  Json none = issue_node();
  none.erase("assignees");
  none["labels"]["nodes"] = {nullptr};
  none["closedByPullRequestsReferences"]["nodes"] = Json::array();
  auto bare = fr::GQLIssue::from_dict(none);
  EXPECT_EQ(bare->assignees, std::vector<std::string>{});
  EXPECT_FALSE(bare->labels);

  // Each entry breaks one thing in an otherwise valid node. An assignee or label that is present
  // but incomplete makes the whole issue fail; it is not dropped like a null label.
  const std::vector<std::pair<const char*, std::function<void(Json&)>>> refused = {
      {"no createdAt", [](Json& n) { n.erase("createdAt"); }},
      {"no comments", [](Json& n) { n.erase("comments"); }},
      {"assignee without login", [](Json& n) { n["assignees"]["nodes"] = {Json::object()}; }},
      {"label without color", [](Json& n) { n["labels"]["nodes"] = {{{"id", "L"}, {"name", "x"}}}; }},
  };
  for (const auto& [name, change] : refused) {
    // A fresh node for every case keeps the changes from adding up.
    Json node = issue_node();
    change(node);
    EXPECT_THROW(fr::GQLIssue::from_dict(node), ValidationError) << name;
  }
  // Missing assignees were accepted above, but an explicit null connection is an error of the
  // other type.
  Json null_assignees = issue_node();
  null_assignees["assignees"] = nullptr;
  EXPECT_THROW(fr::GQLIssue::from_dict(null_assignees), std::invalid_argument);
}

// A pull request with gaps in its lists: null and empty entries among the assignees and closing
// issues, an empty mergedAt although the state is MERGED, a project item without fieldValues and
// no projectsV2 at all.
Json pull_node() {
  return Json::parse(R"({
    "assignees": {"nodes": [null, {"login": "a"}, {"login": null}]}, "author": {"login": "dev"},
    "body": "b", "bodyHTML": "<p>b</p>", "bodyText": "b", "closed": true, "isDraft": false,
    "closedAt": "2024-05-02T08:30:00Z", "createdAt": "2024-05-01T08:30:00Z", "updatedAt": "2024-05-02T08:30:00Z",
    "mergedAt": "", "number": 5, "title": "Fix", "url": "u", "state": "MERGED",
    "labels": {"nodes": []},
    "closingIssuesReferences": {"nodes": [null, {"id": "I", "title": "Bug", "parent": null,
        "projectsV2": {"nodes": [{"id": "P", "number": 1, "title": "Board", "url": "u"}]}}, {}]},
    "projectItems": {"nodes": [{"id": "IT", "type": "PULL_REQUEST", "createdAt": "2024-05-01T00:00:00Z",
        "updatedAt": "2024-05-01T00:00:00Z"}]},
    "repository": {"name": "r", "owner": {"login": "o"}},
    "comments": {"totalCount": 0}
  })");
}

TEST(GithubGqlPullRequestTest, CompleteRecordExtendsTheSimpleMapping) {
  auto pull = fr::GQLPullRequest::from_dict(pull_node());
  ASSERT_TRUE(pull);
  // Both the null node and the assignee whose login is null are dropped, leaving one of three.
  EXPECT_EQ(pull->assignees, std::vector<std::string>{"a"});
  EXPECT_EQ(pull->author, "dev");
  EXPECT_EQ(pull->draft, false);
  // mergedAt is read by itself: the empty text leaves it unset, whatever the state says.
  EXPECT_FALSE(pull->merged_at);
  EXPECT_FALSE(pull->labels);
  EXPECT_EQ(pull->state, "MERGED");
  // Only the entry with content remains, and it brings its own nested project details.
  ASSERT_EQ(pull->closing_issues_references.size(), 1u);
  EXPECT_FALSE(pull->closing_issues_references[0].parent_url);
  EXPECT_EQ(pull->closing_issues_references[0].project_details->projects.size(), 1u);
  // One non-empty list is enough for details to exist; the missing projectsV2 just gives an empty
  // project list.
  ASSERT_TRUE(pull->project_details);
  EXPECT_EQ(pull->project_details->project_items.size(), 1u);
  EXPECT_TRUE(pull->project_details->projects.empty());
  EXPECT_EQ(pull->comments, 0);
  EXPECT_EQ(pull->repository->name, "r");

  Json simple = fr::GQLPullRequestSimple::mapping(pull_node());
  Json full = fr::GQLPullRequest::mapping(pull_node());
  // Whatever the simple mapping yields must be in the complete one with the same value. A key
  // missing from the complete mapping reads as null here and so does not equal a set value.
  for (const auto& [key, value] : simple.items()) EXPECT_EQ(full[key], value) << key;
  EXPECT_TRUE(full.contains("comments"));

  // The simple form: no comments needed, draft null without isDraft.
  Json node = pull_node();
  node.erase("comments");
  node.erase("isDraft");
  auto as_simple = fr::GQLPullRequestSimple::from_dict(node);
  EXPECT_FALSE(as_simple->draft);
  // At least one of the two erased keys is required by the complete record.
  EXPECT_THROW(fr::GQLPullRequest::from_dict(node), ValidationError);

  Json absent = pull_node();
  absent.erase("closingIssuesReferences");
  absent["repository"] = Json::object();
  // A missing connection is left out of the mapping and becomes an empty list in the record; null,
  // tested last, raises an error instead.
  EXPECT_FALSE(fr::GQLPullRequest::mapping(absent).contains("closing_issues_references"));
  auto without = fr::GQLPullRequest::from_dict(absent);
  EXPECT_TRUE(without->closing_issues_references.empty());
  EXPECT_FALSE(without->repository);
  absent["closingIssuesReferences"] = nullptr;
  EXPECT_THROW(fr::GQLPullRequest::from_dict(absent), std::invalid_argument);
}

// Every named spread of a fragment, and its own name.
std::set<std::string> spreads_of(std::string_view text) {
  std::set<std::string> out;
  // The regex iterator keeps iterators into this string, so the copy has to live until the loop
  // ends.
  std::string s(text);
  // Letters must follow the three dots directly, so an inline "... on Issue" does not match
  // because of its space. The set also folds repeated spreads into one.
  std::regex spread(R"(\.\.\.([A-Za-z]+))");
  for (auto it = std::sregex_iterator(s.begin(), s.end(), spread); it != std::sregex_iterator(); ++it)
    out.insert((*it)[1]);
  return out;
}

TEST(GithubGqlFragmentsTest, TextsAreLaidOutAndComplete) {
  // The full and the contentless item texts define the same fragment name. GraphQL wants fragment
  // names to be unique in a document, so a query can include only one of the two.
  const std::vector<std::pair<std::string_view, const char*>> fragments = {
      {fr::LABEL_FRAGMENT, "LabelFragment on Label"},
      {fr::MILESTONE_FRAGMENT, "MilestoneFragment on Milestone"},
      {fr::REPOSITORY_FRAGMENT, "RepositoryFragment on Repository"},
      {gp::PROJECT_FRAGMENT, "ProjectFragment on ProjectV2"},
      {gp::PROJECT_ITEM_FRAGMENT, "ProjectItemFragment on ProjectV2Item"},
      {gp::CONTENTLESS_PROJECT_ITEM_FRAGMENT, "ProjectItemFragment on ProjectV2Item"},
      {fr::ISSUE_PROJECT_DETAILS_FRAGMENT, "IssueProjectDetails on Issue"},
      {fr::PULL_REQUEST_PROJECT_DETAILS_FRAGMENT, "PullRequestProjectDetails on PullRequest"},
      {fr::ISSUE_SIMPLE_FRAGMENT, "IssueSimpleFragment on Issue"},
      {fr::PULL_REQUEST_SIMPLE_FRAGMENT, "PullRequestSimpleFragment on PullRequest"},
      {fr::ISSUE_FRAGMENT, "Issue on Issue"},
      {fr::PULL_REQUEST_FRAGMENT, "PullRequestFragment on PullRequest"},
  };
  for (const auto& [text, head] : fragments) {
    // The length adds the line break (1), the indent (4), "fragment " (9), the head and " {" (2).
    // For "LabelFragment on Label", 22 characters, that is 38.
    EXPECT_EQ(text.substr(0, 1 + 4 + 9 + std::string_view(head).size() + 2),
              std::string("\n    fragment ") + head + " {") << head;
    EXPECT_TRUE(text.ends_with("\n    }\n")) << head;
    // Braces balance, and every line is indented by a multiple of four spaces.
    int depth = 0;
    for (char c : text) depth += c == '{' ? 1 : c == '}' ? -1 : 0;
    EXPECT_EQ(depth, 0) << head;
    std::string s(text);
    // Matches a line whose indent leaves one to three spaces after whole groups of four: 6 spaces
    // match, 8 do not.
    std::regex bad_indent(R"(\n(    )* {1,3}\S)");
    EXPECT_FALSE(std::regex_search(s, bad_indent)) << head;
  }
  EXPECT_EQ(fr::REPOSITORY_FRAGMENT,
            "\n    fragment RepositoryFragment on Repository {\n        name\n        owner {\n            login\n"
            "        }\n    }\n");
  // The contentless item text is the full one up to the end of the field values.
  std::string_view contentless = gp::CONTENTLESS_PROJECT_ITEM_FRAGMENT;
  // Cuts off the closing brace line, so what is left can be a prefix of the longer text.
  std::string_view head = contentless.substr(0, contentless.size() - std::string_view("    }\n").size());
  EXPECT_TRUE(gp::PROJECT_ITEM_FRAGMENT.starts_with(head));
  // 17 characters are the eight spaces of indent plus "content {".
  EXPECT_EQ(gp::PROJECT_ITEM_FRAGMENT.substr(head.size(), 17), "        content {");
  EXPECT_EQ(gp::CONTENTLESS_PROJECT_ITEM_FRAGMENT.find("content"), std::string_view::npos);

  // A query has to carry the definition of every fragment it spreads, so these sets tell what must
  // be sent along. The complete issue and pull-request fragments each spread the other's simple
  // form; GraphQL forbids cycles, so they must not spread each other.
  EXPECT_EQ(spreads_of(fr::ISSUE_FRAGMENT), (std::set<std::string>{"LabelFragment", "PullRequestSimpleFragment",
                                                                    "MilestoneFragment", "ProjectItemFragment",
                                                                    "ProjectFragment", "RepositoryFragment"}));
  EXPECT_EQ(spreads_of(fr::PULL_REQUEST_FRAGMENT),
            (std::set<std::string>{"LabelFragment", "IssueSimpleFragment", "ProjectItemFragment", "ProjectFragment",
                                   "RepositoryFragment"}));
  EXPECT_EQ(spreads_of(fr::PULL_REQUEST_SIMPLE_FRAGMENT), (std::set<std::string>{"LabelFragment", "ProjectFragment"}));
  // The complete pull-request fragment repeats the simple one's selections in order.
  std::string simple(fr::PULL_REQUEST_SIMPLE_FRAGMENT), full(fr::PULL_REQUEST_FRAGMENT);
  // Starts at the first brace because the fragment names before it differ, and stops before the
  // given marker. If the marker were not found, the rest of the text would be taken.
  auto body = [](const std::string& t, const char* until) { return t.substr(t.find('{'), t.find(until) - t.find('{')); };
  EXPECT_EQ(body(simple, "        projectsV2"), body(full, "        closingIssuesReferences"));
}

TEST(GithubProjectEntitiesTest, ContentFromGraphqlAndBack) {
  // Without a node the body is null, but a node that merely lacks a body gives an empty string, as
  // the next case shows.
  EXPECT_EQ(vaxo_model::dump(ent::Content::from_github(nullptr)),
            Json::parse(R"({"title": "", "body": null, "number": null, "state": null, "url": null, "labels": [],
                "assignees": [], "milestone": null, "repository": null})"));
  auto title_only = ent::Content::from_github({{"title", "T"}});
  EXPECT_EQ(title_only.body, "");
  EXPECT_FALSE(title_only.state);

  struct Case {
    Json node;
    std::optional<std::string> state;
  };
  // issueState wins over prState, an empty issueState falls through to prState, and a plain state
  // key is not read.
  const std::vector<Case> states = {
      {{{"title", "t"}, {"issueState", "CLOSED"}}, "CLOSED"},
      {{{"title", "t"}, {"prState", "MERGED"}}, "MERGED"},
      {{{"title", "t"}, {"issueState", "OPEN"}, {"prState", "MERGED"}}, "OPEN"},
      {{{"title", "t"}, {"issueState", ""}, {"prState", "OPEN"}}, "OPEN"},
      {{{"title", "t"}, {"state", "OPEN"}}, std::nullopt},
  };
  for (const auto& c : states) {
    auto content = ent::Content::from_github(c.node);
    EXPECT_EQ(content.state, c.state) << c.node.dump();
    EXPECT_EQ(ent::Content::from_dict(vaxo_model::dump(content)), content);
  }

  auto issue = ent::Content::from_github(Json::parse(R"({"title": "Bug", "body": "b", "number": 4, "url": "u",
      "labels": {"nodes": [{"name": "x"}, {"name": "x"}]}, "assignees": {"nodes": [{"login": "dev"}]},
      "milestone": {"due": 1}, "repository": {"name": "api"}})"));
  // Repeated labels are kept, in order.
  EXPECT_EQ(issue.labels, (std::vector<std::string>{"x", "x"}));
  // A milestone object without a title counts as none.
  EXPECT_FALSE(issue.milestone);
  EXPECT_EQ(issue.repository, "api");
  EXPECT_EQ(ent::Content::from_dict(vaxo_model::dump(issue)), issue);

  // Content is stricter about its lists than the GraphQL records: null nodes and a label without a
  // name raise invalid_argument too, where GQLProjectDetails takes null nodes as an empty list.
  EXPECT_THROW(ent::Content::from_github({{"title", "t"}, {"labels", nullptr}}), std::invalid_argument);
  EXPECT_THROW(ent::Content::from_github({{"title", "t"}, {"labels", {{"nodes", nullptr}}}}), std::invalid_argument);
  EXPECT_THROW(ent::Content::from_github({{"title", "t"}, {"labels", {{"nodes", {Json::object()}}}}}),
               std::invalid_argument);
  // A null title is refused, while a missing one becomes empty text, as the last case here shows.
  EXPECT_THROW(ent::Content::from_github({{"title", nullptr}}), ValidationError);
  EXPECT_THROW(ent::Content::from_dict({{"title", nullptr}}), ValidationError);
  auto empty = ent::Content::from_dict(Json::object());
  EXPECT_EQ(empty.title, "");
  EXPECT_EQ(empty.body, "");
}

TEST(GithubProjectEntitiesTest, ProjectItemRoundTripKeepsKinds) {
  Json node = item_node();
  // These two are kept besides the six readable values of item_node, which makes eight. The
  // unreadable date stays in the list at index 6 with an unset value.
  node["fieldValues"]["nodes"].push_back({{"date", "not a date"}, {"field", {{"name", "Broken"}}}});
  node["fieldValues"]["nodes"].push_back({{"text", "Status text"}, {"field", {{"name", "Status"}}}});
  node["content"] = {{"title", "Bug"}, {"issueState", "OPEN"}};
  auto item = ent::ProjectItem::from_github(node);
  // The title comes from the text field named Title, not from the content, whose title is "Bug".
  EXPECT_EQ(item.title, "Title text");
  EXPECT_EQ(item.status, "Done");  // a text field named Status does not set it
  // The entity keeps the timestamp as the text GitHub sent, unlike the parsed value in
  // GQLProjectItemBasic.
  EXPECT_EQ(item.created_at, "2024-11-04T00:00:00Z");
  EXPECT_EQ(item.content.state, "OPEN");
  ASSERT_EQ(item.field_values.size(), 8u);
  EXPECT_FALSE(std::get<gp::GQLProjectItemFieldDateValue>(item.field_values[6]).value);

  Json dumped = item.model_dump();
  EXPECT_EQ(dumped, item.model_dump({}));
  EXPECT_EQ(dumped["field_values"][2]["value"], "2024-11-04T00:00:00");
  EXPECT_EQ(dumped["field_values"][3]["value"], "2024-11-04T09:00:00+00:00");
  EXPECT_TRUE(dumped["field_values"][4]["value"].is_number_float());
  // field_values is dumped even when the exclusion names it; content does obey.
  std::set<std::string, std::less<>> exclude{"field_values", "content"};
  Json partial = item.model_dump({.exclude = &exclude});
  EXPECT_TRUE(partial.contains("field_values"));
  EXPECT_FALSE(partial.contains("content"));

  // Cached as the JSON text of the dump and rebuilt: same texts, values of the same kinds.
  auto rebuilt = ent::ProjectItem::from_dict(Json::parse(dumped.dump()));
  EXPECT_EQ(rebuilt, item);

  Json cached = dumped;
  // Seven cached entries of which two survive: Points, whose text "3.5" is converted to a number,
  // and Note. Bad, Odd and Kindless are dropped with a warning, the nameless entry and the null
  // without one.
  cached["field_values"] = Json::parse(R"([
      {"name": "Points", "value": "3.5", "field_type": "number"},
      {"name": "Bad", "value": "three", "field_type": "number"},
      {"name": "Odd", "value": 1, "field_type": "iteration"},
      {"name": "Kindless", "value": 1},
      {"name": "", "value": "x", "field_type": "text"},
      null,
      {"name": "Note", "value": "n", "field_type": "text"}])");
  cached.erase("content");
  LogCapture log("vaxo_server_plugins.github.entities.project");
  auto lenient = ent::ProjectItem::from_dict(cached);
  // Comparing the whole captured text also proves that the silent drops log nothing.
  EXPECT_EQ(log.text(),
            "Failed to convert number value for field: Bad. Value: three\n"
            "Unsupported field type: iteration for field: Odd\n"
            "Unsupported field type: None for field: Kindless\n");
  ASSERT_EQ(lenient.field_values.size(), 2u);
  EXPECT_EQ(std::get<gp::GQLProjectItemFieldNumberValue>(lenient.field_values[0]).value, 3.5);
  EXPECT_EQ(gp::field_value_name(lenient.field_values[1]), "Note");
  EXPECT_EQ(lenient.content.title, "");
  // A known kind with a missing part, here option_id, makes the whole item fail; only unknown
  // kinds and unreadable numbers are skipped.
  cached["field_values"] = Json::parse(R"([{"name": "S", "value": "x", "field_type": "single_select"}])");
  EXPECT_THROW(ent::ProjectItem::from_dict(cached), ValidationError);

  auto bare = ent::ProjectItem::from_github({{"id", "I"}});
  EXPECT_EQ(bare.title, "");
  EXPECT_EQ(bare.model_dump()["field_values"], Json::array());
}

TEST(GithubProjectEntitiesTest, ProjectListPages) {
  Json projects = Json::array();
  for (int i = 1; i <= 25; ++i)
    projects.push_back({{"number", i}, {"title", "P" + std::to_string(i)}, {"owner", {{"login", "org"}}},
                        {"state", "open"}, {"created_at", "c"}, {"updated_at", "u"}});
  struct Case {
    std::int64_t per_page, page;
    std::size_t size;
    std::int64_t first, total_page;
    bool has_next, has_prev;
  };
  // With 25 projects and 10 per page there are 3 pages, and page 3 holds the last 5, from number
  // 21. Page 4 is empty but still has a previous page. A page size of 0 gives no data, one page in
  // total and has_next true.
  const std::vector<Case> cases = {
      {10, 1, 10, 1, 3, true, false}, {10, 3, 5, 21, 3, false, true}, {10, 4, 0, 0, 3, false, true},
      {0, 1, 0, 0, 1, true, false},   {30, 1, 25, 1, 1, false, false},
  };
  for (const auto& c : cases) {
    auto page = ent::ProjectListResponse::from_dict(projects, c.per_page, c.page);
    ASSERT_EQ(page.data.size(), c.size) << c.per_page << "/" << c.page;
    // An empty page has no front element, so the 0 given as first in those rows is never compared.
    if (c.size) {
      EXPECT_EQ(page.data.front().number, c.first);
    }
    EXPECT_EQ(page.meta.total, 25);
    EXPECT_EQ(page.meta.total_page, c.total_page);
    EXPECT_EQ(page.meta.has_next, c.has_next);
    EXPECT_EQ(page.meta.has_prev, c.has_prev);
    EXPECT_EQ(page.meta.limit, c.per_page);
  }
  // Pages below 1 never read outside the list.
  EXPECT_TRUE(ent::ProjectListResponse::from_dict(projects, 10, -3).data.empty());

  // An empty input list gives no previous page even for page 2. In the next case the list has
  // entries but none is usable: the total is 0 as well, yet has_prev is true.
  auto empty = ent::ProjectListResponse::from_dict(Json::array(), 10, 2);
  EXPECT_EQ(empty.meta.total_page, 0);
  EXPECT_FALSE(empty.meta.has_prev);
  auto skipped = ent::ProjectListResponse::from_dict(
      Json::parse(R"([null, {}, {"title": "no number"}, {"number": null, "title": "t"}])"), 10, 2);
  EXPECT_EQ(skipped.meta.total, 0);
  EXPECT_TRUE(skipped.meta.has_prev);

  // Number 0 and an empty title are valid values; it is a null or missing number that gets an
  // entry skipped. The owner and creator are read from a login inside an object, so a plain string
  // or an object without login gives empty text.
  auto odd = ent::ProjectListResponse::from_dict(
      Json::parse(R"([{"number": 0, "title": "", "owner": "org", "creator": {"name": "x"}}])"), 10);
  ASSERT_EQ(odd.data.size(), 1u);
  EXPECT_EQ(odd.data[0].owner, "");
  EXPECT_EQ(odd.data[0].creator, "");
  EXPECT_FALSE(odd.data[0].is_public);
  EXPECT_FALSE(odd.data[0].description);
  // The member is_public is written under the key "public".
  EXPECT_EQ(vaxo_model::dump(odd.data[0])["public"], false);
  EXPECT_THROW(ent::ProjectListResponse::from_dict(Json::parse(R"([{"number": 1, "title": "t", "state": null}])"), 10),
               ValidationError);
  // Null and empty objects in the list are skipped, but an entry of another type is an error.
  EXPECT_THROW(ent::ProjectListResponse::from_dict(Json::parse(R"([1])"), 10), std::invalid_argument);
}

}  // namespace
