#pragma once
// GitHub's Copilot billing endpoints on loopback, answering in the shapes of GitHub's REST
// reference: adding seats answers {"seats_created": n}, removing {"seats_cancelled": n}, the
// listing {"total_seats": n, "seats": [...]}.
#include <string>

#include "support/fake_server.h"

namespace vaxo_test::copilot {

struct FakeGithubCopilot {
  FakeGithubCopilot() {
    server.on("POST", "/orgs/", FakeResponse::json({{"seats_created", 2}}, 201), Match::prefix);
    server.on("DELETE", "/orgs/", FakeResponse::json({{"seats_cancelled", 1}}), Match::prefix);
    server.on("GET", "/orgs/",
              FakeResponse::json({{"total_seats", 1},
                                  {"seats",
                                   {{{"created_at", "2026-01-01T00:00:00Z"},
                                     {"assignee", {{"login", "octocat"}, {"id", 1}, {"type", "User"}}}}}}}),
              Match::prefix);
  }
  FakeServer server;
};

}  // namespace vaxo_test::copilot
