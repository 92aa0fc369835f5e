// The project-item listing's processing step: status, type and date-text filters, pages and
// their meta, the value summary, and the body the callback URLs receive.
#include <gtest/gtest.h>

#include <chrono>

#include <string>
#include <vector>

#include "fake_github.h"
#include "vaxo_server_plugins/common/callback.h"
#include "vaxo_server_plugins/github/tasks/get_list_project_items_task.h"

namespace {

using vaxo_test::FakeResponse;
using vaxo_test::github::FakeGithub;
using vaxo_test::github::Json;
namespace tasks = vaxo_server_plugins::github::tasks;
using vaxo_server_plugins::github::entities::ProjectItem;

// The value is taken as Json so that a test can pass an integer, a fraction or null, which the
// summary has to turn into text.
Json number_value(const std::string& name, Json value) {
  return {{"name", name}, {"value", std::move(value)}, {"field_type", "number"}};
}
Json select_value(const std::string& name, const std::string& value) {
  return {{"name", name}, {"value", value}, {"field_type", "single_select"}, {"option_id", "o"}};
}

// An empty `updated` becomes 1 December 2024, which lies after the update range in the filter
// test, so that range picks out just the item that sets its own date.
ProjectItem make_item(int n, std::string status, std::string type, std::string created, std::string updated = "",
                      Json values = Json::array()) {
  return ProjectItem::from_dict({{"id", "I" + std::to_string(n)},
                                 {"type", std::move(type)},
                                 {"title", "T"},
                                 {"status", std::move(status)},
                                 {"field_values", std::move(values)},
                                 {"created_at", std::move(created)},
                                 {"updated_at", updated.empty() ? "2024-12-01T00:00:00Z" : updated}});
}

// Works on answers without `summarize`; there answer[0] is a list of item records, otherwise it is
// an object.
std::vector<std::string> answer_ids(const Json& answer) {
  std::vector<std::string> ids;
  for (const auto& item : answer[0]) ids.push_back(item["id"]);
  return ids;
}

TEST(GithubProjectItemsProcessTest, FiltersByStatusTypeAndDateText) {
  // The creation times lie on both sides of midnight on 4 November, and status and type come in
  // mixed case, one status with accented capitals that ASCII lower-casing would leave as they are.
  const std::vector<ProjectItem> items = {
      make_item(1, "Done", "ISSUE", "2024-11-03T23:59:59Z"),
      make_item(2, "", "PULL_REQUEST", "2024-11-04T00:00:00Z"),
      make_item(3, "ÉTÉ", "DRAFT_ISSUE", "2024-11-04T12:00:00Z", "2024-11-10T00:00:00Z"),
      make_item(4, "done", "Issue", "2024-11-05T00:00:00Z"),
  };
  using P = tasks::GetItemsFromProjectParameter;
  // Applies the given setter to a default parameter, so each row names just the filters it is
  // about.
  auto with = [](auto set) {
    P p;
    set(p);
    return p;
  };
  // Status is compared whole and without regard to case, so "Do" does not find "Done". An empty
  // status selects the items that have none, while an empty type does not filter. Dates are
  // compared as text: "2024-11-04" sorts before "2024-11-04T00:00:00Z", so as an upper bound it
  // leaves that whole day out and as a lower bound it takes the day in.
  const struct {
    const char* name;
    P parameter;
    std::vector<std::string> ids;
  } cases[] = {
      {"no filter", P{}, {"I1", "I2", "I3", "I4"}},
      {"status in other case", with([](P& p) { p.status = "DONE"; }), {"I1", "I4"}},
      {"status part", with([](P& p) { p.status = "Do"; }), {}},
      {"status full lower-casing", with([](P& p) { p.status = "été"; }), {"I3"}},
      {"empty status", with([](P& p) { p.status = ""; }), {"I2"}},
      {"type", with([](P& p) { p.type_ = "issue"; }), {"I1", "I4"}},
      {"empty type", with([](P& p) { p.type_ = ""; }), {"I1", "I2", "I3", "I4"}},
      {"bare date as upper bound", with([](P& p) { p.created_at_to = "2024-11-04"; }), {"I1"}},
      {"bare date as lower bound", with([](P& p) { p.created_at_from = "2024-11-04"; }), {"I2", "I3", "I4"}},
      {"full bounds inclusive", with([](P& p) {
         // Items 2 and 4 were created at exactly these two times, so both ends must count as
         // inside.
         p.created_at_from = "2024-11-04T00:00:00Z";
         p.created_at_to = "2024-11-05T00:00:00Z";
       }),
       {"I2", "I3", "I4"}},
      {"update range", with([](P& p) { p.updated_at_from = "2024-11-10"; p.updated_at_to = "2024-11-11"; }), {"I3"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_ids(tasks::process_items_from_project_request(items, c.parameter, 1, 30)), c.ids) << c.name;
  }

  // Map items: a missing value is dropped even without bounds.
  const Json maps = Json::array({{{"created_at", "2024-11-04T00:00:00Z"}}, {{"created_at", nullptr}}, Json::object()});
  // The null value and the absent one are both dropped, which leaves the one map that has a date.
  EXPECT_EQ(tasks::_filter_items_by_date(maps, "created_at", std::nullopt, std::nullopt).size(), 1u);
}

TEST(GithubProjectItemsProcessTest, PagesAndMeta) {
  std::vector<ProjectItem> items;
  for (int n = 1; n <= 45; ++n) items.push_back(make_item(n, "Todo", "ISSUE", "2024-01-01T00:00:00Z"));
  // Forty is an exact multiple of the page size of 20: it must give 2 pages, not 3, and page 2
  // must report no next page.
  const std::vector<ProjectItem> forty(items.begin(), items.begin() + 40);
  tasks::GetItemsFromProjectParameter none_left;
  none_left.status = "Done";
  tasks::GetItemsFromProjectParameter summary;
  summary.summarize = true;
  const struct {
    const std::vector<ProjectItem>* items;
    tasks::GetItemsFromProjectParameter parameter;
    // A page past the end is no error: page 4 of 3 gives an empty list, with the requested number
    // kept in the meta.
    std::int64_t page;
    std::size_t count;
    const char* meta;
  } cases[] = {
      {&items, {}, 1, 20, R"({"page":1,"limit":20,"total":45,"total_page":3,"has_next":true,"has_prev":false})"},
      {&items, {}, 3, 5, R"({"page":3,"limit":20,"total":45,"total_page":3,"has_next":false,"has_prev":true})"},
      {&items, {}, 4, 0, R"({"page":4,"limit":20,"total":45,"total_page":3,"has_next":false,"has_prev":true})"},
      {&forty, {}, 2, 20, R"({"page":2,"limit":20,"total":40,"total_page":2,"has_next":false,"has_prev":true})"},
      {&items, none_left, 2, 0, R"({"page":2,"limit":20,"total":0,"total_page":0,"has_next":false,"has_prev":true})"},
      {&items, summary, 2, 0, R"({"page":2,"limit":20,"total":45,"total_page":3,"has_next":true,"has_prev":true})"},
  };
  for (const auto& c : cases) {
    const Json answer = tasks::process_items_from_project_request(*c.items, c.parameter, c.page, 20);
    EXPECT_EQ(answer[1].dump(), c.meta);
    // A summary is an object with two members, so its size says nothing about items. Its meta is
    // still computed from the filtered list as if it were paged.
    if (!c.parameter.summarize) {
      EXPECT_EQ(answer[0].size(), c.count) << c.meta;
    }
  }
  const Json page3 = tasks::process_items_from_project_request(items, {}, 3, 20);
  // Page 3 skips 2 * 20 = 40 items, so it starts with the 41st, and that record is the item's full
  // dump.
  EXPECT_EQ(page3[0][0]["id"], "I41");
  EXPECT_EQ(page3[0][0], items[40].model_dump());
  // The filter runs before the summary: with no item left, the total is 0 and the field list is
  // empty, not absent.
  none_left.summarize = true;
  EXPECT_EQ(tasks::process_items_from_project_request(items, none_left, 1, 20)[0].dump(),
            R"({"total_items":0,"summary_fields":[]})");
}

TEST(GithubProjectItemsProcessTest, SummaryCountsValueTextsMostFrequentFirst) {
  // In UTC this moment is already 1 July (23:00 plus 5 hours); the summary must keep the date as
  // written, 2024-06-30.
  const Json date = {{"name", "Due"}, {"value", "2024-06-30T23:00:00-05:00"}, {"field_type", "date"}};
  // Numbers are counted by their text at two decimals: 3.0, 2.996 and 3 all become "3", -0.004
  // becomes "0" without a sign, and 2.98 stays apart. A null counts as "None", and 1e20 is written
  // out without an exponent. Item 7 has no values but still counts in total_items.
  const std::vector<ProjectItem> items = {
      make_item(1, "", "ISSUE", "x", "", {number_value("Estimate", 3.0), select_value("Size", "S"),
                                          select_value("Title", "T1"), date}),
      make_item(2, "", "ISSUE", "x", "", {number_value("Estimate", 2.996), select_value("Size", "M")}),
      make_item(3, "", "ISSUE", "x", "", {number_value("Estimate", 3), select_value("Size", "M"),
                                          select_value("Description", "d")}),
      make_item(4, "", "ISSUE", "x", "", {number_value("Estimate", 2.5), select_value("Size", "S")}),
      make_item(5, "", "ISSUE", "x", "", {number_value("Estimate", -0.004), number_value("Points", nullptr)}),
      make_item(6, "", "ISSUE", "x", "", {number_value("Estimate", 2.98), number_value("Points", 1e20)}),
      make_item(7, "", "ISSUE", "x"),
  };
  tasks::GetItemsFromProjectParameter parameter;
  parameter.summarize = true;
  const Json answer = tasks::process_items_from_project_request(items, parameter, 1, 30);
  // Comparing the dump checks order too: fields stand as first met, and values with equal counts,
  // such as S and M with 2 each, keep the order in which they appeared. Title and Description are
  // left out.
  EXPECT_EQ(answer[0].dump(),
            R"({"total_items":7,"summary_fields":[)"
            R"({"field_name":"Estimate","summaries":{"3":3,"2.5":1,"0":1,"2.98":1}},)"
            R"({"field_name":"Size","summaries":{"S":2,"M":2}},)"
            R"({"field_name":"Due","summaries":{"2024-06-30":1}},)"
            R"({"field_name":"Points","summaries":{"None":1,"100000000000000000000":1}}]})");
}

TEST(GithubProjectItemsProcessTest, CallbackGetsTheAnswerPairUnderData) {
  FakeGithub github;
  github.server.on("POST", "/callback", FakeResponse::json({{"ok", true}}));
  tasks::GetItemsFromProjectParameter parameter;
  parameter.callback_urls = std::vector<std::string>{github.server.url("/callback")};
  // The processing step both returns the pair and hands it to the callback sender, so the test can
  // compare the two.
  const Json answer =
      tasks::process_items_from_project_request({make_item(1, "Done", "ISSUE", "2024-01-01")}, parameter, 1, 30);
  ASSERT_EQ(answer.size(), 2u);
  // Delivery runs in the background; without this wait the request list could still be empty when
  // it is read.
  ASSERT_TRUE(vaxo_server_plugins::common::wait_for_background_callbacks(std::chrono::seconds(30)));  // deliveries go to the callback sender
  const auto posts = github.server.requests_to("/callback");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].json(), Json({{"data", answer}}));
}

}  // namespace
