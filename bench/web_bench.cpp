// The HTTP framework's own cost per request.
//
//   bench_web_bench                      Google Benchmark: the in-process pipeline (routing,
//                                        middleware, dependencies, JSON dump) of small routes
//   bench_web_bench --serve PORT         serves the same application on 127.0.0.1:PORT (0: any;
//                                        the port is printed) until SIGINT/SIGTERM, for wrk
//   bench_web_bench --hold-idle N PORT   opens N keep-alive connections (one request each), then
//                                        holds them idle until killed; prints "holding N"
// bench/web/wrk.sh drives the last two.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "vaxo_core/exceptions.h"
#include "vaxo_web/app.h"
#include "vaxo_web/server.h"

using namespace vaxo_web;
using json = nlohmann::ordered_json;

namespace {

// An application shaped like the host's: many plug-in routes, a mount, two middleware and an
// API-key dependency on each route.
std::shared_ptr<App> make_app() {
  // The table is large on purpose: 8 plug-ins with 30 fixed POST routes and one GET route with a
  // parameter make 248 routes, before the mount and /hello.
  auto app = std::make_shared<App>("bench", "1");
  // The two middleware cover both directions: this one writes request state before calling next,
  // the second changes the response after next returns.
  app->add_middleware([](Request& r, const Next& next) {
    r.state.set("request_id", 1);
    return next(r);
  });
  app->add_middleware([](Request& r, const Next& next) {
    auto res = next(r);
    res.set_header("x-served-by", "vaxo");
    return res;
  });
  RouteOptions opts;
  // A missing header and a wrong key end in the same exception. BM_AuthFailure measures this path.
  opts.dependencies.push_back([](Request& r) {
    auto key = r.header("x-api-key");
    if (!key || *key != "bench-key") throw vaxo_core::UnauthorizedException("Invalid API key.");
  });
  const char* plugins[] = {"github", "google_drive", "google_docs", "gmail", "sql", "twitter", "cursor", "pelora"};
  for (const char* p : plugins) {
    std::string base = std::string("/connectors/") + p;
    for (int i = 0; i < 30; ++i) app->post(base + "/op_" + std::to_string(i), [](Request&) { return Response::json({{"ok", true}}); }, opts);
    app->get(base + "/items/{item_id}", [](Request& r) {
      return Response::json({{"data", {{"id", r.path_param("item_id")}, {"name", "item"}, {"tags", {"a", "b"}}}}, {"meta", nullptr}});
    }, opts);
  }
  auto mcp = std::make_shared<App>();
  mcp->post("/mcp", [](Request&) { return Response::json({{"jsonrpc", "2.0"}}); });
  app->mount("/github", mcp);
  // Registered without opts, so it needs no API key. hold_idle depends on that, since its request
  // carries only a Host header.
  app->get("/hello", [](Request&) { return Response::json({{"data", {{"hello", "world"}}}, {"meta", nullptr}}); });
  return app;
}

// The request is built anew in each iteration, because middleware writes into its state. Its
// construction is therefore part of the reported time, here and in the benchmarks below.
void BM_SmallJsonRoute(benchmark::State& state) {
  auto app = make_app();
  for (auto _ : state) {
    Request req("GET", "/connectors/sql/items/42?x=1", {{"host", "bench"}, {"x-api-key", "bench-key"}, {"accept", "*/*"}});
    Response res = app->handle(req);
    benchmark::DoNotOptimize(res.body.data());
  }
}
BENCHMARK(BM_SmallJsonRoute);

// The target is the 247th plug-in route to be registered (7 plug-ins of 31 routes, then the 30th
// of the last one), so a look-up that slows down with the position in the table shows here.
void BM_StaticRouteLastOfMany(benchmark::State& state) {
  auto app = make_app();
  for (auto _ : state) {
    Request req("POST", "/connectors/pelora/op_29", {{"host", "bench"}, {"x-api-key", "bench-key"}}, "{}");
    Response res = app->handle(req);
    benchmark::DoNotOptimize(res.body.data());
  }
}
BENCHMARK(BM_StaticRouteLastOfMany);

// No route fits this path, so the time is that of a failed look-up and the error answer, without a
// plug-in handler.
void BM_NotFound(benchmark::State& state) {
  auto app = make_app();
  for (auto _ : state) {
    Request req("GET", "/nothing/here", {{"host", "bench"}});
    Response res = app->handle(req);
    benchmark::DoNotOptimize(res.body.data());
  }
}
BENCHMARK(BM_NotFound);

// The route matches and its dependency then throws, so the cost of raising an exception and
// turning it into a response is included.
void BM_AuthFailure(benchmark::State& state) {
  auto app = make_app();
  for (auto _ : state) {
    Request req("GET", "/connectors/sql/items/42", {{"host", "bench"}, {"x-api-key", "wrong"}});
    Response res = app->handle(req);
    benchmark::DoNotOptimize(res.body.data());
  }
}
BENCHMARK(BM_AuthFailure);

void BM_ParallelSmallJsonRoute(benchmark::State& state) {
  // Static, so the four threads share one application and contention inside handle becomes
  // visible. The language guarantees that only one thread builds it.
  static std::shared_ptr<App> app = make_app();
  for (auto _ : state) {
    Request req("GET", "/connectors/sql/items/42", {{"host", "bench"}, {"x-api-key", "bench-key"}});
    Response res = app->handle(req);
    benchmark::DoNotOptimize(res.body.data());
  }
}
BENCHMARK(BM_ParallelSmallJsonRoute)->Threads(4)->UseRealTime();

int serve(unsigned short port) {
  ServerOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  Server server(make_app(), o);
  server.start();
  // Printed after start(), when port() gives the real port even if 0 was asked for. endl flushes,
  // so a script reading through a pipe sees the line at once.
  std::cout << "port " << server.port() << std::endl;
  server.run_until_signal();
  return 0;
}

// Opens the connections one after another and waits for an answer on each before the next.
// "holding N" therefore means that all N were served, not merely accepted by the kernel.
int hold_idle(int count, unsigned short port) {
  std::vector<int> fds;
  // HTTP/1.1 keeps a connection open unless told otherwise, so no Connection header is needed.
  const std::string req = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The fd test comes first so that connect is not tried on a failed socket. With a large count,
    // the process's limit on open files is the likely cause of such a failure.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::cerr << "connect " << i << " failed: " << std::strerror(errno) << "\n";
      return 1;
    }
    // With MSG_NOSIGNAL a connection closed by the server gives an error here instead of a SIGPIPE
    // that kills the process.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0) return 1;
    char buf[4096];
    // Any byte proves that the server answered, so one read is enough. Zero means that the server
    // closed the connection.
    if (::recv(fd, buf, sizeof buf, 0) <= 0) {
      std::cerr << "no answer on connection " << i << "\n";
      return 1;
    }
    fds.push_back(fd);
  }
  std::cout << "holding " << fds.size() << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

// The two server modes are picked by the first argument and bypass Google Benchmark; anything else
// goes to its own flag parser.
int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--serve") return serve(static_cast<unsigned short>(std::stoi(argv[2])));
  if (argc >= 4 && std::string(argv[1]) == "--hold-idle")
    return hold_idle(std::stoi(argv[2]), static_cast<unsigned short>(std::stoi(argv[3])));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
