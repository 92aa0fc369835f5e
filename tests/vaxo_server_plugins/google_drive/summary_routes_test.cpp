// POST "/summarize_folder_files_by_type" and "/summarize_total_files_by_type" through the Drive
// plug-in as `vaxo serve` mounts it, with no worker: the jobs run in the request on the host's
// cache, against the 250-file tree of summary_fixture.h.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "summary_fixture.h"
#include "support/task_worker.h"
#include "vaxo_server_plugins/common/callback.h"
#include "vaxo_server_plugins/google/plugin_fixture.h"
#include "vaxo_server_plugins/google_drive/plugin.h"
#include "vaxo_server_plugins/google_drive/tasks/tasks.h"

namespace {

using vaxo_test::google_drive::each_category;
using vaxo_test::google_drive::Json;
namespace drive = vaxo_server_plugins::google_drive;

class GoogleDriveSummaryRoutesTest
    : public vaxo_test::google::GooglePluginFixtureOf<drive::GoogleDriveApiPlugin> {
 protected:
  void SetUp() override {
    GooglePluginFixtureOf::SetUp();
    for (const char* setting : {"GOOGLE_TOKEN_URI", "GOOGLE_OAUTH2_API_BASE_URL", "GOOGLE_DRIVE_API_BASE_URL"}) {
      config_->set_override(setting, tree_.config()->get_string(setting));
    }
    store("ana@example.com",
          R"({"access_token": "drive-token", "refresh_token": "1//r", "expiry": "2099-01-01T00:00:00"})",
          "google_drive");
    drive::tasks::register_tasks(registry_);
    app_tasks_ = vaxo_test::make_test_task_app(false, "d22-summary", registry_)->app;
    app_tasks_->cache_service = host_.cache;  // the jobs meet the routes in the host's cache
    app_tasks_->config_service = config_;
    vaxo_tasks::set_current_app(app_tasks_);
  }
  void TearDown() override {
    vaxo_tasks::set_current_app(nullptr);
    GooglePluginFixtureOf::TearDown();
  }
  vaxo_web::Response post(const std::string& path, const Json& body) {
    return client_->post("/connectors/google_drive" + path, body, headers_);
  }

  vaxo_test::google_drive::SummaryDrive tree_;
  vaxo_tasks::TaskRegistry registry_;
  std::shared_ptr<vaxo_tasks::TaskApp> app_tasks_;
};

TEST_F(GoogleDriveSummaryRoutesTest, RoutesAnswerTheFrontEndsResultAsData) {
  auto answer = post("/summarize_total_files_by_type", Json::object());
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json_body()["data"]["total_my_drive_files"], each_category(50));
  EXPECT_TRUE(answer.json_body()["meta"].is_null()) << answer.body;

  answer = post("/summarize_folder_files_by_type", Json{{"folder_id", "S1"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json_body()["data"], Json({{"folder_id", "S1"}, {"summary", each_category(9)}}));

  // The envelope's response_fields still apply; a body without folder_id is refused.
  answer = post("/summarize_folder_files_by_type", Json{{"folder_id", "S2"}, {"response_fields", {"summary"}}});
  EXPECT_EQ(answer.json_body()["data"], Json({{"summary", each_category(3)}})) << answer.body;
  EXPECT_EQ(post("/summarize_folder_files_by_type", Json{{"waiting", true}}).status, 422);
}

TEST_F(GoogleDriveSummaryRoutesTest, CallbackUrlsAreCheckedAndNeverHoldTheRequest) {
  const std::string hook = tree_.drive.server.url("/hook");
  std::vector<std::string> eleven(11, hook);
  for (const Json& urls : {Json(eleven), Json::array({"file:///etc/passwd"}), Json::array({"gopher://127.0.0.1/x"}),
                           Json::array({"http://user:pw@127.0.0.1/hook"})}) {
    SCOPED_TRACE(urls.dump());
    EXPECT_EQ(post("/summarize_folder_files_by_type", Json{{"folder_id", "S2"}, {"callback_urls", urls}}).status, 422);
  }
  EXPECT_TRUE(tree_.drive.server.requests_to("/hook").empty());

  // A receiver that accepts and never answers holds no request, cached answer or not.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::listen(silent, 64);
  socklen_t size = sizeof address;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size);
  const std::string hang = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/hang";
  for (int round = 0; round < 2; ++round) {  // the job runs in the request, then the answer is cached
    const auto start = std::chrono::steady_clock::now();
    auto answer = post("/summarize_folder_files_by_type",
                       Json{{"folder_id", "S2"}, {"callback_urls", {hang, hang, hang, hang}}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << round;  // 130 s before
  }
  ::close(silent);
  // One client's eight dead deliveries share that client's two sender threads, each making five
  // attempts (7.5 s of back-off, plus connect time-outs for those begun before the close): about
  // 30 s when idle, so the bound leaves room for a loaded machine.
  EXPECT_TRUE(vaxo_server_plugins::common::wait_for_background_callbacks(std::chrono::seconds(180)));
}

TEST_F(GoogleDriveSummaryRoutesTest, SummaryRoutesStandNinthAndTenthOfTheFileRoutes) {
  std::vector<std::string> paths;
  for (const auto& entry : plugin_->router->get_routes()) paths.push_back(entry.path);
  const auto at = std::find(paths.begin(), paths.end(), "/delete_file");
  ASSERT_NE(at, paths.end());
  ASSERT_GE(paths.end() - at, 4);
  EXPECT_EQ(*(at + 1), "/summarize_folder_files_by_type");
  EXPECT_EQ(*(at + 2), "/summarize_total_files_by_type");
  EXPECT_EQ(*(at + 3), "/list_recent_files_from_yesterday");
}

}  // namespace
