// GitHub REST records: users and collaborators, the REST answer record, commits, contributor
// statistics, issues, releases and the commit-search filter and cache key.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "vaxo_server_plugins/github/entities.h"
#include "vaxo_server_plugins/github/entities/response.h"
#include "vaxo_server_plugins/github/helper/common.h"

namespace {

using vaxo_core::Json;
namespace ent = vaxo_server_plugins::github::entities;

// Builds the expected timestamps. The fields are the clock reading at the given offset and are not
// converted to UTC: `at(2024, 3, 1, 1, 30, 0, 420)` keeps 01:30 on 1 March, although that moment
// is 18:30 on 29 February in UTC.
vaxo_core::DateTime at(int y, unsigned m, unsigned d, int h, int min, int s, std::optional<int> offset_minutes) {
  using namespace std::chrono;
  vaxo_core::DateTime t;
  // The date is not checked: 30 February 2024 would quietly become 1 March, so callers must pass
  // real calendar dates.
  t.wall = sys_days(year_month_day(year(y), month(m), day(d))) + hours(h) + minutes(min) + seconds(s);
  // No offset and an offset of 0 are different values: the first is written without a suffix
  // ("2024-03-31T12:00:00"), the second with "+00:00".
  if (offset_minutes) t.offset = minutes(*offset_minutes);
  return t;
}

TEST(GithubUserRecordsTest, FromDictKeepsDeclaredMembersUnchanged) {
  // An empty object is a valid user with defaults throughout, while a null in its place throws at
  // the end of this test.
  auto empty = ent::SimpleUser::from_dict(Json::object());
  EXPECT_EQ(ent::to_json(empty)["login"], "");
  EXPECT_EQ(empty.id, 0);
  EXPECT_EQ(empty.site_admin, false);
  EXPECT_TRUE(empty.gravatar_id.is_null());

  // Unknown keys dropped, nulls kept over defaults, values of other kinds stored as they came.
  auto user = ent::SimpleUser::from_dict(
      {{"login", nullptr}, {"plan", {{"name", "pro"}}}, {"id", "17"}, {"permissions", {{"pull", true}}}});
  EXPECT_TRUE(user.login.is_null());
  // The member holds whatever JSON came in, so the text "17" is not turned into the number 17.
  EXPECT_EQ(user.id, "17");
  Json dumped = ent::to_json(user);
  EXPECT_FALSE(dumped.contains("plan"));
  // Only four keys went in and "plan" was dropped, yet 22 come out: members missing from the input
  // are still written, so the size does not depend on what was sent.
  EXPECT_EQ(dumped.size(), 22u);

  EXPECT_THROW(ent::SimpleUser::from_dict(nullptr), std::invalid_argument);
}

TEST(GithubUserRecordsTest, CollaboratorAndPermissions) {
  // Leaving "permissions" out gives an unset optional, but sending it as null is an error, as the
  // last check of this test shows.
  auto plain = ent::Collaborator::from_dict({{"login", "dev"}});
  EXPECT_EQ(plain.role_name, "");
  EXPECT_FALSE(plain.permissions.has_value());

  auto full = ent::Collaborator::from_dict(
      {{"login", "dev"},
       {"role_name", "write"},
       {"permissions", {{"pull", true}, {"push", true}, {"admin", false}, {"triage", true}, {"maintain", false}}}});
  EXPECT_EQ(full.login, "dev");
  EXPECT_EQ(full.role_name, "write");
  ASSERT_TRUE(full.permissions);
  EXPECT_EQ(full.permissions->triage, true);
  Json dumped = ent::to_json(full);
  EXPECT_EQ(dumped.size(), 24u);
  EXPECT_EQ(dumped["permissions"]["maintain"], false);

  // The key has to be present, not its value: "admin" may be null, but leaving it out throws in
  // the next check but one. "triage" may be missing and then reads as null.
  auto three = ent::Permissions::from_dict({{"pull", true}, {"push", false}, {"admin", nullptr}});
  EXPECT_TRUE(three.triage.is_null());
  EXPECT_TRUE(three.admin.is_null());
  EXPECT_THROW(ent::Permissions::from_dict({{"pull", true}, {"push", true}}), std::invalid_argument);
  EXPECT_THROW(ent::Collaborator::from_dict({{"permissions", nullptr}}), std::invalid_argument);
}

TEST(GithubResponseRecordTest, PagesAreNeverShared) {
  ent::GithubAPIResponse a(Json("text"));
  ent::GithubAPIResponse b(nullptr, 204, Json::object());
  EXPECT_FALSE(a.status_code.has_value());
  // Written only after both records exist, so that a page map shared between them would show up in
  // `b`.
  a.pages["next"] = 2;
  EXPECT_TRUE(b.pages.empty());
  EXPECT_EQ(a.data, "text");
  // Page values may be of different kinds: a number such as 2 above, or a text cursor as here.
  ent::GithubAPIResponse c(Json::array(), 200, {{"next", "Y3Vyc29y"}});
  EXPECT_EQ(c.pages["next"], "Y3Vyc29y");
}

// The base commit that the tests below edit. It is parsed anew on each call, so one case's edits
// cannot reach the next. Its gaps are deliberate: no "stats", "files" or signature, a null linked
// committer, a git committer with only a date, a parent without "html_url", and an unknown "plan"
// key in the author.
Json commit_json() {
  return Json::parse(R"({
    "url": "https://api.github.com/repos/o/r/commits/abc", "sha": "abc", "node_id": "N1",
    "html_url": "https://github.com/o/r/commit/abc", "comments_url": "https://api.github.com/c",
    "commit": {
      "url": "https://api.github.com/git/abc", "message": "Fix", "comment_count": 0,
      "tree": {"sha": "t1", "url": "https://api.github.com/tree/t1"},
      "verification": {"verified": true, "reason": "valid", "verified_at": "2024-05-01T12:00:00Z"},
      "author": {"name": "Dev", "email": "dev@example.com", "date": "2024-05-01T10:00:00+02:00"},
      "committer": {"date": "2024-05-01T12:00:00Z"}
    },
    "author": {"login": "dev", "id": 7, "plan": "free"},
    "committer": null,
    "parents": [{"sha": "p1", "url": "https://api.github.com/p1"}]
  })");
}

TEST(GithubCommitRecordsTest, FromDictBuildsTheWholeCommit) {
  auto commit = ent::Commit::from_dict(commit_json());
  EXPECT_EQ(commit.sha, "abc");
  EXPECT_EQ(commit.commit.tree.sha, "t1");
  EXPECT_EQ(commit.commit.verification.verified_at, at(2024, 5, 1, 12, 0, 0, 0));
  EXPECT_TRUE(commit.commit.verification.signature.is_null());
  ASSERT_TRUE(commit.commit.author);
  // The offset is 120 minutes and the clock reading stays 10:00; the dump checked below must give
  // back the same "+02:00" text.
  EXPECT_EQ(commit.commit.author->date, at(2024, 5, 1, 10, 0, 0, 120));
  // A git identity may lack its name, which then reads as null, but not its date: the failure
  // cases below remove the date and expect an error.
  EXPECT_TRUE(commit.commit.committer->name.is_null());
  ASSERT_TRUE(commit.author);
  EXPECT_EQ(commit.author->login, "dev");
  EXPECT_FALSE(commit.committer);
  EXPECT_FALSE(commit.stats);
  EXPECT_FALSE(commit.files);
  EXPECT_TRUE(commit.parents.at(0).html_url.is_null());
  Json dumped = ent::to_json(commit);
  EXPECT_EQ(dumped["commit"]["author"]["date"], "2024-05-01T10:00:00+02:00");
  // An unset optional is dumped as a null under its key and not left out.
  EXPECT_TRUE(dumped["files"].is_null());

  Json with_files = commit_json();
  with_files["stats"] = {{"additions", 3}, {"deletions", 1}, {"total", 4}};
  with_files["files"] = Json::parse(R"([{"sha": "f", "filename": "b.txt", "status": "renamed", "additions": 0,
      "deletions": 0, "changes": 0, "blob_url": "u", "raw_url": "u", "contents_url": "u",
      "previous_filename": "a.txt"}])");
  auto changed = ent::Commit::from_dict(with_files);
  // The status text becomes an enum value on reading and turns back into "renamed" on dumping; a
  // text outside the enum is an error, see "moved" in the failure cases.
  EXPECT_EQ(changed.files->at(0).status, ent::FileStatus::RENAMED);
  EXPECT_EQ(changed.files->at(0).previous_filename, "a.txt");
  EXPECT_TRUE(changed.files->at(0).patch.is_null());
  EXPECT_EQ(ent::to_json(changed)["files"][0]["status"], "renamed");

  // An empty list stays a set value, distinct from the unset `files` of a commit that came without
  // the key.
  with_files["files"] = Json::array();
  EXPECT_TRUE(ent::Commit::from_dict(with_files).files->empty());
}

TEST(GithubCommitRecordsTest, FromDictFailures) {
  // One way to spoil a valid commit. `change` edits the JSON in place, and `fragment` must then
  // occur in the error's message.
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* fragment;  // expected in the message
  };
  // For a missing or wrongly typed member the fragment is the key in single quotes; for an
  // unreadable value it is the value itself. The message must therefore tell which part of the
  // input was wrong.
  const std::vector<Case> cases = {
      {"missing reason", [](Json& c) { c["commit"]["verification"].erase("reason"); }, "'reason'"},
      {"git author missing", [](Json& c) { c["commit"].erase("author"); }, "'author'"},
      {"git author without date", [](Json& c) { c["commit"]["author"].erase("date"); }, "'date'"},
      {"parents missing", [](Json& c) { c.erase("parents"); }, "'parents'"},
      {"commit as text", [](Json& c) { c["commit"] = "x"; }, "'commit'"},
      {"bad timestamp", [](Json& c) { c["commit"]["verification"]["verified_at"] = "yesterday"; }, "yesterday"},
      {"unknown status",
       [](Json& c) {
         // All the other keys this file entry needs are present, so only the status can be what
         // fails.
         c["files"] = Json::parse(R"([{"sha": "f", "filename": "a", "status": "moved", "additions": 0,
             "deletions": 0, "changes": 0, "blob_url": "u", "raw_url": "u", "contents_url": "u"}])");
       },
       "moved"},
  };
  for (const auto& c : cases) {
    Json data = commit_json();
    c.change(data);
    try {
      ent::Commit::from_dict(data);
      // Reached only when nothing was thrown. It records the failure without ending the loop, so
      // the remaining cases still run.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << c.name << ": " << e.what();
    }
  }
  // A null or empty git author, and an empty verified_at, are no failures.
  Json data = commit_json();
  // An empty object reads as no author, whereas removing the key altogether is one of the failures
  // above.
  data["commit"]["author"] = Json::object();
  // An empty text means the time is unset; a text that is not a timestamp, such as "yesterday",
  // throws.
  data["commit"]["verification"]["verified_at"] = "";
  auto commit = ent::Commit::from_dict(data);
  EXPECT_FALSE(commit.commit.author);
  EXPECT_FALSE(commit.commit.verification.verified_at);
}

TEST(GithubContributorRecordsTest, FromDict) {
  auto week = Json{{"c", 1}, {"w", 1700000000}, {"a", 10}, {"d", 2}};
  // The unknown "x" is ignored on the contributor itself, but a week is strict: the extra "e"
  // further down is an error.
  auto contributor = ent::Contributor::from_dict({{"author", Json::object()}, {"total", 5}, {"weeks", {week}}, {"x", 1}});
  EXPECT_FALSE(contributor.author);
  EXPECT_EQ(contributor.weeks.at(0).w, 1700000000);
  EXPECT_EQ(ent::Contributor::from_dict({{"author", {{"login", "dev"}}}, {"total", 0}, {"weeks", Json::array()}})
                .author->login,
            "dev");

  // Gives the error's text, or "no error" when the record was accepted. Only
  // `std::invalid_argument` is caught; another exception type would escape and fail the test.
  auto message_of = [](const Json& data) {
    try {
      ent::Contributor::from_dict(data);
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_NE(message_of(Json::object()).find("'weeks'"), std::string::npos);
  EXPECT_NE(message_of({{"weeks", Json::array()}}).find("'total'"), std::string::npos);
  Json no_c = week;
  no_c.erase("c");
  EXPECT_NE(message_of({{"total", 1}, {"weeks", {no_c}}}).find("'c'"), std::string::npos);
  Json extra = week;
  extra["e"] = 0;
  EXPECT_NE(message_of({{"total", 1}, {"weeks", {extra}}}).find("'e'"), std::string::npos);
  // Null weeks must fail, but the wording is left open: any message other than the lambda's own
  // "no error" passes.
  EXPECT_NE(message_of({{"total", 1}, {"weeks", nullptr}}), "no error");
}

// The base issue, with set and unset values side by side: filled labels and user against an empty
// assignee list, an empty milestone object and an empty "closed_at". "assignee" is missing
// altogether, and "reactions", the label's "extra" and "merged_at" are keys the records do not
// keep.
Json issue_json() {
  return Json::parse(R"({
    "id": 1, "node_id": "I1", "number": 7, "state": "open", "title": "Bug", "locked": false, "comments": 2,
    "created_at": "2011-04-10T20:09:31Z", "updated_at": "2011-04-11T20:09:31+02:00",
    "author_association": "OWNER", "url": "u", "repository_url": "u", "labels_url": "u",
    "comments_url": "u", "events_url": "u", "html_url": "u",
    "labels": [{"id": 3, "node_id": "L", "url": "u", "name": "bug", "color": "f00", "default": true, "extra": 1}],
    "user": {"login": "dev"}, "assignees": [], "milestone": {}, "closed_at": "",
    "pull_request": {"url": "a", "html_url": "b", "diff_url": "c", "patch_url": "d", "merged_at": null},
    "repository": {"id": 9, "name": "r", "owner": {"login": "o"}, "license": {"key": "mit"}},
    "reactions": {"total_count": 0}
  })");
}

TEST(GithubIssueRecordsTest, FromDictConvertsOnlySetValues) {
  // A null issue or milestone gives an empty optional, unlike a null label or user, which throws.
  EXPECT_FALSE(ent::Issue::from_dict(nullptr));
  EXPECT_FALSE(ent::Milestone::from_dict(nullptr));

  auto issue = *ent::Issue::from_dict(issue_json());
  // These members hold either the converted record or the JSON as it came. `std::get` throws on
  // the wrong alternative, so each such line checks the conversion as well as the value.
  EXPECT_EQ(std::get<vaxo_core::DateTime>(issue.created_at), at(2011, 4, 10, 20, 9, 31, 0));
  EXPECT_EQ(std::get<vaxo_core::DateTime>(issue.updated_at), at(2011, 4, 11, 20, 9, 31, 120));
  const auto& labels = std::get<std::vector<ent::Label>>(issue.labels);
  EXPECT_EQ(labels.at(0).is_default, true);
  EXPECT_EQ(std::get<ent::SimpleUser>(issue.user).login, "dev");
  // Unset values stay as they came: an empty list, an empty milestone object, an empty text.
  EXPECT_EQ(std::get<Json>(issue.assignees), Json::array());
  EXPECT_EQ(std::get<Json>(issue.milestone), Json::object());
  EXPECT_EQ(std::get<Json>(issue.closed_at), "");
  EXPECT_TRUE(std::get<Json>(issue.assignee).is_null());
  EXPECT_EQ(std::get<ent::PullRequest>(issue.pull_request).patch_url, "d");
  // The repository object stays GitHub's object with all its keys.
  EXPECT_EQ(std::get<Json>(issue.repository)["license"]["key"], "mit");

  Json dumped = ent::to_json(issue);
  EXPECT_EQ(dumped.size(), 32u);
  EXPECT_FALSE(dumped.contains("reactions"));
  // The dump is written from the parsed time, so GitHub's "Z" comes back as "+00:00" and not as
  // the original text.
  EXPECT_EQ(dumped["created_at"], "2011-04-10T20:09:31+00:00");
  EXPECT_EQ(dumped["labels"][0]["default"], true);
  EXPECT_FALSE(dumped["labels"][0].contains("extra"));
  // Five keys went in and four come out, because "merged_at" is dropped.
  EXPECT_EQ(dumped["pull_request"].size(), 4u);

  Json with_milestone = issue_json();
  with_milestone["milestone"] = Json::parse(R"({"id": 1, "node_id": "M", "number": 1, "state": "open",
      "title": "v1", "open_issues": 1, "closed_issues": 0, "created_at": "2024-01-01T00:00:00Z",
      "updated_at": "2024-01-02T00:00:00Z", "url": "u", "html_url": "u", "labels_url": "u",
      "due_on": null, "creator": {"login": "pm"}})");
  // With its members filled, the milestone is converted, and so is its creator, while the null
  // "due_on" inside it stays plain JSON.
  auto milestone = std::get<ent::Milestone>(ent::Issue::from_dict(with_milestone)->milestone);
  EXPECT_EQ(std::get<ent::SimpleUser>(milestone.creator).login, "pm");
  EXPECT_TRUE(std::get<Json>(milestone.due_on).is_null());

  Json no_labels = issue_json();
  no_labels.erase("labels");
  no_labels.erase("title");
  try {
    ent::Issue::from_dict(no_labels);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    // All missing keys are reported in one message, and not in the order of removal: "labels" was
    // erased first but is listed after "title".
    EXPECT_NE(std::string(e.what()).find("'title', 'labels'"), std::string::npos) << e.what();
  }
  Json null_label = issue_json();
  null_label["labels"] = Json::array({nullptr});
  EXPECT_THROW(ent::Issue::from_dict(null_label), std::invalid_argument);
  EXPECT_THROW(ent::Label::from_dict(nullptr), std::invalid_argument);
}

// A complete user for the release's author, where the checks are stricter than for `SimpleUser`: a
// null "gravatar_id" is refused there. The unknown "plan" must do no harm.
Json uploader_json() {
  Json u = Json::object();
  for (const char* k : {"login", "node_id", "avatar_url", "gravatar_id", "url", "html_url", "followers_url",
                        "following_url", "gists_url", "starred_url", "subscriptions_url", "organizations_url",
                        "repos_url", "events_url", "received_events_url", "type"})
    u[k] = "x";
  u["id"] = 1;
  u["site_admin"] = false;
  u["plan"] = "extra";
  return u;
}

// A valid draft release. Several members are null but present, which matters because some of them
// may be null but not missing. The release's own "updated_at" is no timestamp, so reading it as
// one would fail.
Json release_json() {
  Json r = Json::parse(R"({"url": "u", "html_url": "u", "assets_url": "u", "upload_url": "u",
      "tarball_url": null, "zipball_url": null, "id": 1, "node_id": "R", "tag_name": "v1",
      "target_commitish": "main", "name": null, "body": null, "draft": true, "prerelease": false,
      "created_at": "2024-05-01T12:00:00Z", "published_at": null, "updated_at": "ignored",
      "assets": [{"url": "u", "browser_download_url": "u", "id": 2, "node_id": "A", "name": "a.zip",
        "label": null, "state": "uploaded", "content_type": "application/zip", "size": 10, "download_count": 0,
        "created_at": "2024-05-01T12:00:00Z", "updated_at": "2024-05-01T12:00:00+02:00", "uploader": null}]})");
  r["author"] = uploader_json();
  return r;
}

TEST(GithubReleaseRecordsTest, FromDictValidates) {
  auto release = ent::Release::from_dict(release_json());
  EXPECT_EQ(release.created_at, at(2024, 5, 1, 12, 0, 0, 0));
  EXPECT_FALSE(release.reactions);
  EXPECT_FALSE(release.published_at);
  EXPECT_EQ(release.assets.at(0).updated_at, at(2024, 5, 1, 12, 0, 0, 120));
  EXPECT_FALSE(release.body_html);

  Json with_reactions = release_json();
  // GitHub's keys "+1" and "-1" fill `plus_one` and `minus_one`. The field names themselves are
  // not accepted as keys, as the first invalid case below shows.
  with_reactions["reactions"] = {{"url", "u"}, {"total_count", 3}, {"+1", 2}, {"-1", 1}, {"laugh", 0},
                                 {"confused", 0}, {"heart", 0}, {"hooray", 0}, {"eyes", 0}, {"rocket", 0}};
  auto reacted = ent::Release::from_dict(with_reactions);
  EXPECT_EQ(reacted.reactions->plus_one, 2);
  EXPECT_EQ(reacted.reactions->minus_one, 1);

  // Each entry breaks one rule of the valid release. "published_at" and the asset's "label" are
  // null in the base, so those two cases show that dropping the key is an error where null is not.
  const std::vector<std::pair<const char*, std::function<void(Json&)>>> invalid = {
      {"reactions under field names",
       [](Json& r) {
         r["reactions"] = {{"url", "u"}, {"total_count", 0}, {"plus_one", 0}, {"minus_one", 0}, {"laugh", 0},
                           {"confused", 0}, {"heart", 0}, {"hooray", 0}, {"eyes", 0}, {"rocket", 0}};
       }},
      {"draft without published_at", [](Json& r) { r.erase("published_at"); }},
      {"asset without label", [](Json& r) { r["assets"][0].erase("label"); }},
      {"author gravatar null", [](Json& r) { r["author"]["gravatar_id"] = nullptr; }},
      {"no assets", [](Json& r) { r.erase("assets"); }},
      {"size as words", [](Json& r) { r["assets"][0]["size"] = "ten"; }},
  };
  for (const auto& [name, change] : invalid) {
    Json data = release_json();
    change(data);
    EXPECT_THROW(ent::Release::from_dict(data), vaxo_model::ValidationError) << name;
  }
  EXPECT_THROW(ent::Release::from_dict(Json::array()), std::invalid_argument);
}

TEST(GithubCommitSearchContextTest, CacheKey) {
  ent::CommitSearchContext plain{"org/repo"};
  EXPECT_EQ(plain.cache_key(), "github::pr_commits::org/repo");
  // An empty author counts as no author and adds nothing to the key.
  plain.filters.author = "";
  EXPECT_EQ(plain.cache_key(), "github::pr_commits::org/repo");

  ent::CommitSearchContext full{"org/repo", {"dev1", at(2024, 3, 1, 1, 30, 0, 7 * 60), at(2024, 3, 31, 23, 0, 0, std::nullopt),
                                             std::vector<std::string>{"sha"}}};
  // The since date is the calendar date of its own offset (29 February in UTC).
  EXPECT_EQ(full.cache_key(), "github::pr_commits::org/repo::author:dev1::since:2024-03-01::until:2024-03-31");
  ent::CommitSearchContext other_time = full;
  // Moves the end from 23:00 to 01:00 on the same day and, below, drops the field list. Neither is
  // part of the key, so both searches share one cache entry.
  other_time.filters.until_date = at(2024, 3, 31, 1, 0, 0, std::nullopt);
  other_time.filters.fields.reset();
  EXPECT_EQ(other_time.cache_key(), full.cache_key());

  ent::CommitSearchContext until_only{"org/repo", {std::nullopt, std::nullopt, at(2024, 3, 31, 0, 0, 0, 0), std::nullopt}};
  EXPECT_EQ(until_only.cache_key(), "github::pr_commits::org/repo::until:2024-03-31");

  // Separators inside caller texts never make two searches share a key.
  ent::CommitSearchContext forged{"org/repo", {"x::since:2024-03-01", std::nullopt, std::nullopt, std::nullopt}};
  ent::CommitSearchContext honest{"org/repo", {"x", at(2024, 3, 1, 0, 0, 0, 0), std::nullopt, std::nullopt}};
  // Unescaped, both keys would end in "author:x::since:2024-03-01". Escaping the colons in the
  // caller's text keeps them apart.
  EXPECT_NE(forged.cache_key(), honest.cache_key());
  EXPECT_EQ(ent::CommitSearchContext{"o/a_b"}.cache_key(), "github::pr_commits::o/a%5Fb");
  // The percent sign is escaped too: "%3A" becomes "%253A" while a real colon becomes "%3A", so a
  // text that already looks escaped cannot match one that needed escaping. The slash of a
  // repository name is kept, as the line above shows.
  EXPECT_EQ(ent::escape_cache_key_part("a%3A:_"), "a%253A%3A%5F");

  ent::CommitSearchContext a{"r"}, b{"r"};
  a.processed_commits.push_back({{"sha", "1"}});
  a.commit_sha_set.insert("1");
  EXPECT_TRUE(b.processed_commits.empty());
  EXPECT_TRUE(b.commit_sha_set.empty());
}

TEST(GithubCommitSearchContextTest, SearchFiltersCrossTheQueueAsJson) {
  // Nothing set, everything set, and a field list that is set but empty; the last must not come
  // back as unset.
  const std::vector<ent::SearchFilters> filters = {
      {},
      {"dev", at(2024, 3, 1, 1, 30, 0, 7 * 60), at(2024, 3, 31, 12, 0, 0, std::nullopt), std::vector<std::string>{"sha"}},
      {std::nullopt, at(2024, 3, 1, 0, 0, 0, 0), std::nullopt, std::vector<std::string>{}},
  };
  for (const auto& f : filters) {
    // Through JSON text, as the task queue carries it.
    Json crossed = Json::parse(f.to_json().dump());
    auto rebuilt = ent::SearchFilters::from_json(crossed);
    EXPECT_EQ(rebuilt, f) << crossed.dump();
    EXPECT_EQ((ent::CommitSearchContext{"o/r", rebuilt}.cache_key()), (ent::CommitSearchContext{"o/r", f}.cache_key()));
  }
  EXPECT_EQ(filters[1].to_json()["since_date"], "2024-03-01T01:30:00+07:00");
  EXPECT_EQ(filters[1].to_json()["until_date"], "2024-03-31T12:00:00");
  // Missing keys are read as unset filters, but an unknown key such as "branch" is refused by
  // name.
  EXPECT_FALSE(ent::SearchFilters::from_json({{"author", "dev"}}).fields);
  try {
    ent::SearchFilters::from_json({{"author", "dev"}, {"branch", "main"}});
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("'branch'"), std::string::npos);
  }
}

TEST(GithubCommitSearchContextTest, PRCommitConfigAcceptsANullContext) {
  ent::PRCommitConfig config(nullptr, nullptr, "o/r", std::nullopt, nullptr);
  EXPECT_FALSE(config.context);
  EXPECT_EQ(config.repository, "o/r");
  // Checked at compile time, so breaking either rule stops the build: a config cannot exist
  // without its constructor arguments, nor be overwritten by assigning another one.
  static_assert(!std::is_default_constructible_v<ent::PRCommitConfig>);
  static_assert(!std::is_copy_assignable_v<ent::PRCommitConfig>);
}

TEST(GithubDateReadingTest, ParseDateIsLenient) {
  using vaxo_server_plugins::github::helper::parse_date;
  // No case below contains this date, so a result equal to it can only mean that the value was not
  // readable.
  const auto fallback = at(2000, 1, 1, 0, 0, 0, 0);
  struct Case {
    Json value;
    std::optional<vaxo_core::DateTime> expected;
  };
  // A date alone means midnight without an offset, and a space may stand for the "T". Day-first
  // order, a day that does not exist (30 February), a number and null all give the fallback
  // instead of throwing.
  const std::vector<Case> cases = {
      {"2024-11-04T00:00:00Z", at(2024, 11, 4, 0, 0, 0, 0)},
      {"2024-11-04T00:00:00", at(2024, 11, 4, 0, 0, 0, std::nullopt)},
      {"2024-11-04T10:00:00+02:00", at(2024, 11, 4, 10, 0, 0, 120)},
      {"2024-11-04 10:00:00", at(2024, 11, 4, 10, 0, 0, std::nullopt)},
      {"2024-11-04", at(2024, 11, 4, 0, 0, 0, std::nullopt)},
      {"04/11/2024", fallback},
      {"2024-02-30", fallback},
      {5, fallback},
      {nullptr, fallback},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_date(c.value, fallback), c.expected) << c.value.dump();
  // Without a fallback, an unreadable text gives an empty result.
  EXPECT_FALSE(parse_date(Json("garbage")));
}

}  // namespace
