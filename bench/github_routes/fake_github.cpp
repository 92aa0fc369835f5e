// GitHub's REST and OAuth hosts as bench/github_routes/run.sh needs them, on 127.0.0.1:
//   GET  /repos/{owner}/{repo}/languages   a fixed language map (the call the route makes)
//   POST /login/oauth/access_token         a token, for the OAuth2 callback that stores the
//   GET  /user                             integration, and its login
// Usage: bench_fake_github [PORT]   (0 or none: any free port; prints "port N", serves until
// SIGINT/SIGTERM). Same HTTP server as `vaxo serve`, with its default threads.
#include <iostream>
#include <memory>
#include <string>

#include "vaxo_web/app.h"
#include "vaxo_web/server.h"

using namespace vaxo_web;
using json = nlohmann::ordered_json;

int main(int argc, char** argv) {
  const unsigned short port = argc > 1 ? static_cast<unsigned short>(std::stoi(argv[1])) : 0;
  auto app = std::make_shared<App>();
  // In the shape of GitHub's docs for "List repository languages".
  const json languages = {{"C++", 1204551}, {"CMake", 38211}, {"Shell", 9120}, {"Python", 2210}};
  app->get("/repos/{owner}/{repo}/languages", [languages](Request&) { return Response::json(languages); });
  app->post("/login/oauth/access_token", [](Request&) {
    return Response::json({{"access_token", "gho_bench"}, {"token_type", "bearer"}, {"scope", "repo"}});
  });
  app->get("/user", [](Request&) { return Response::json({{"login", "bench-user"}, {"id", 1}}); });

  ServerOptions options;
  options.host = "127.0.0.1";
  options.port = port;
  Server server(app, options);
  server.start();
  std::cout << "port " << server.port() << std::endl;
  server.run_until_signal();
  return 0;
}
