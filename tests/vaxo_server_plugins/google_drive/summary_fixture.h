#pragma once
// The Drive that the file-type summary tests count: a nested tree of 250 files on the fake
// Drive, the account's user information, and a files.list of its own that pages the tree 100 at
// a time (or by pageSize) and can be told to fail one listing.
//
// My Drive ("root") holds folder T; T holds SA (5 files), 200 files, S1, E (empty) and one
// trashed file; S1 holds 30 files and S2; S2 holds 15 files. File n of the 250 (in that order)
// has type kTypes[n % 5], one of each category, so every category counts 50 in T's tree, 9 in
// S1's, 3 in S2's and 1 in SA's. Outside My Drive: 3 PDFs under a folder shared with the
// account, 2 CSV files without parents and a PNG whose first parent is outside My Drive.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_drive.h"

namespace vaxo_test::google_drive {

inline constexpr const char* kEmail = "ana@example.com";

// One of each category, in the order the walk meets them first.
inline const std::vector<std::string> kTypes = {
    "application/pdf",                               // documents
    "application/vnd.google-apps.spreadsheet",       // spreadsheets
    "application/vnd.ms-powerpoint",                 // presentations
    "application/vnd.google-apps.form",              // forms_and_templates
    "application/vnd.google-apps.shortcut",          // others (a shortcut is not followed)
};

// {"documents": n, "spreadsheets": n, "presentations": n, "forms_and_templates": n, "others": n}
inline Json each_category(int n) {
  return Json{{"documents", n}, {"spreadsheets", n}, {"presentations", n}, {"forms_and_templates", n}, {"others", n}};
}

class SummaryDrive {
 public:
  SummaryDrive() {
    int n = 0;
    auto folder = [&](const std::string& id, const std::string& parent) {
      files_.push_back(FakeDrive::file(id, id, kFolderType, parent, "2026-12-01T10:00:00.000Z"));
    };
    auto files_in = [&](const std::string& parent, int count) {
      for (int i = 0; i < count; ++i, ++n) {
        files_.push_back(FakeDrive::file("f" + std::to_string(n), "file " + std::to_string(n), kTypes[n % 5], parent,
                                         "2026-12-01T10:00:00.000Z"));
      }
    };
    folder("T", "root");
    folder("SA", "T");
    files_in("SA", 5);
    files_in("T", 200);
    folder("S1", "T");
    folder("E", "T");
    Json trashed = FakeDrive::file("trashed-1", "old", "application/pdf", "T", "2026-12-01T10:00:00.000Z");
    trashed["trashed"] = true;
    files_.push_back(trashed);
    files_in("S1", 30);
    folder("S2", "S1");
    files_in("S2", 15);
    for (int i = 0; i < 3; ++i) {
      files_.push_back(FakeDrive::file("shared-pdf-" + std::to_string(i), "shared", "application/pdf", "shared-folder",
                                       "2026-12-01T10:00:00.000Z"));
    }
    for (int i = 0; i < 2; ++i) {
      Json orphan = FakeDrive::file("orphan-" + std::to_string(i), "orphan", "text/csv", "x", "2026-12-01T10:00:00.000Z");
      orphan.erase("parents");
      files_.push_back(orphan);
    }
    Json two_parents = FakeDrive::file("two-parents", "both", "image/png", "shared-folder", "2026-12-01T10:00:00.000Z");
    two_parents["parents"] = Json::array({"shared-folder", "root"});
    files_.push_back(two_parents);

    drive.server.on("GET", "/oauth2/v2/userinfo", FakeResponse::json({{"id", "1"}, {"email", kEmail}}));
    drive.server.on("GET", "/drive/v3/files", [this](const RecordedRequest& r) { return list(r); });
  }

  FakeDrive drive;

  // Settings for the fake Drive and its user information.
  std::shared_ptr<vaxo_core::ConfigService> config() const {
    auto settings = drive.config();
    settings->set_override("GOOGLE_OAUTH2_API_BASE_URL", drive.server.url("/oauth2/v2"));
    return settings;
  }
  std::unique_ptr<vaxo_server_plugins::google::auth::GoogleCredentials> credentials() const {
    return drive.credentials("drive-token", config());
  }

  // The listing whose "q" contains `q_part` answers Drive's `status` error from its page
  // `page_token` on ("" for its first page); status 0 drops the connection instead.
  void fail_listing(std::string q_part, std::string page_token = "", int status = 403) {
    std::lock_guard lock(mutex_);
    failure_ = Failure{std::move(q_part), std::move(page_token), status};
  }
  // Every listing answers only after `delay`.
  void slow_listings(std::chrono::milliseconds delay) { delay_ = delay; }

  // files.list requests received, and those whose "q" contains `q_part`.
  std::vector<RecordedRequest> listings(const std::string& q_part = "") const {
    std::vector<RecordedRequest> out;
    for (auto& r : drive.calls("GET", "/drive/v3/files")) {
      if (r.query.count("q") && r.query.at("q").find(q_part) != std::string::npos) out.push_back(std::move(r));
    }
    return out;
  }

 private:
  struct Failure {
    std::string q_part, page_token;
    int status;
  };

  FakeResponse list(const RecordedRequest& r) {
    const std::string q = r.query.count("q") ? r.query.at("q") : "";
    const std::string token = r.query.count("pageToken") ? r.query.at("pageToken") : "";
    FakeResponse answer = [&] {
      {
        std::lock_guard lock(mutex_);
        if (failure_ && q.find(failure_->q_part) != std::string::npos && token >= failure_->page_token) {
          if (failure_->status == 0) return FakeResponse::dropped();
          return drive_error(failure_->status, "The user does not have sufficient permissions for this file.",
                             "insufficientFilePermissions");
        }
      }
      std::vector<Json> hits;
      for (const auto& f : files_) {
        if (FakeDrive::matches(f, q)) hits.push_back(f);
      }
      const std::size_t size = r.query.count("pageSize") ? std::stoul(r.query.at("pageSize")) : 100;
      const std::size_t offset = token.empty() ? 0 : std::stoul(token.substr(5));
      Json page = {{"kind", "drive#fileList"}, {"incompleteSearch", false}};
      if (offset + size < hits.size()) page["nextPageToken"] = "page-" + std::to_string(offset + size);
      Json listed = Json::array();
      for (std::size_t i = offset; i < hits.size() && i < offset + size; ++i) listed.push_back(hits[i]);
      page["files"] = std::move(listed);
      return FakeResponse::json(page);
    }();
    return answer.with_delay(delay_.load());
  }

  std::vector<Json> files_;
  mutable std::mutex mutex_;
  std::optional<Failure> failure_;
  std::atomic<std::chrono::milliseconds> delay_{std::chrono::milliseconds(0)};
};

}  // namespace vaxo_test::google_drive
