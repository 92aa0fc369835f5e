// The answer envelope, the answer wrapper and the route catalogue of the HTTP handler contract.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/fake_server.h"
#include "vaxo_server_plugins/common/callback.h"
#include "vaxo_server_plugins/common/callback_sender.h"
#include "vaxo_server_plugins/common/filter/errors.h"
#include "vaxo_server_plugins/handler/handler.h"
#include "vaxo_server_plugins/handler/response/api.h"

namespace {

using namespace vaxo_server_plugins::handler;
using response::ApiResponse;
using response::PaginationMeta;
using vaxo_model::Json;

Json J(const char* text) { return Json::parse(text); }

// The query defaults to "", so a request may carry only the filter fields that it takes over from
// BaseRequestModel.
struct ItemsRequest : BaseRequestModel {
  std::string query;
  VAXO_RECORD(ItemsRequest, BaseRequestModel, "Items request.", VAXO_FIELD(query, "What to look for").default_value(""));
};

// A binding that mounts nothing, with the generic schema extraction.
class JsonSchemaExtractor : public BaseSchemaExtractor {
 public:
  Json get_type_schema(const vaxo_model::TypeDesc& type) override { return vaxo_model::json_schema(type); }
  Json get_param_constraints(const vaxo_model::ParamInfo&) override { return Json::object(); }
};

class FakeHttpHandler : public HttpHandler {
 public:
  using HttpHandler::HttpHandler;
  // Counts the requests, so that the catalogue test can check that one extractor serves all routes
  // of a plugin and that none is made when there is no router.
  std::shared_ptr<SchemaExtractor> get_schema_extractor() override {
    ++extractor_requests;
    return std::make_shared<JsonSchemaExtractor>();
  }
  // Only records what it was asked to mount, so a test can check the prefix and the identity of
  // the router.
  void handle_routing(const std::string& prefix, const std::shared_ptr<Router>& router) override {
    mounted.emplace_back(prefix, router);
  }
  int extractor_requests = 0;
  std::vector<std::pair<std::string, std::shared_ptr<Router>>> mounted;
};

// Its name serves twice: as the prefix passed to handle_routing and as the middle part of each
// path in the catalogue.
class SqlPlugin : public Plugin {
 public:
  using Plugin::Plugin;
  std::string name() const override { return "sql"; }
  std::string version() const override { return "1.0"; }
  std::string description() const override { return "SQL"; }
};

// ---------------------------------------------------------------- envelope

TEST(ApiResponse, DumpsAndSchema) {
  // An envelope without meta still dumps the key with null, so clients can rely on both keys being
  // there.
  EXPECT_EQ(vaxo_model::dump(ApiResponse(Json::array())), J(R"({"data": [], "meta": null})"));
  EXPECT_EQ(vaxo_model::dump(ApiResponse(nullptr)), J(R"({"data": null, "meta": null})"));
  EXPECT_EQ(vaxo_model::dump(ApiResponse::of(Json{1}, PaginationMeta(2, 10, 35))),
            J(R"({"data": [1], "meta": {"page": 2, "limit": 10, "total": 35}})"));
  // The envelope converts no key names by itself: "nextCursor" stays as it is. Conversion to
  // snake_case happens in the wrapper, and for the data alone.
  EXPECT_EQ(vaxo_model::dump(ApiResponse(Json(1), J(R"({"nextCursor": "x"})"))),
            J(R"({"data": 1, "meta": {"nextCursor": "x"}})"));
  EXPECT_EQ(PaginationMeta(1, 20, 0), (PaginationMeta{1, 20, 0}));
  EXPECT_THROW(vaxo_model::parse<ApiResponse>(J(R"({"meta": 1})")), vaxo_model::ValidationError);

  auto type = response::api_response_type<std::vector<std::string>, PaginationMeta>();
  EXPECT_EQ(type->name(), "ApiResponse[list[str], PaginationMeta]");
  Json schema = type->json_schema();
  EXPECT_EQ(schema["required"], J(R"(["data"])"));
  EXPECT_EQ(schema["properties"]["data"]["type"], "array");
  // Checked before the value is read, because operator[] on a Json that is not const adds a
  // missing key as null, and a missing default would then look like a null one.
  EXPECT_TRUE(schema["properties"]["meta"].contains("default"));
  EXPECT_TRUE(schema["properties"]["meta"]["default"].is_null());
  // The parametrised type validates its fields.
  EXPECT_NO_THROW(type->parse(J(R"({"data": ["a"]})")));
  EXPECT_THROW(type->parse(J(R"({"data": [1], "meta": {"page": "x"}})")), vaxo_model::ValidationError);
}

// ---------------------------------------------------------------- wrapper result kinds

template <class F>
vaxo_web::Response call(F f, Json args = Json::object()) {
  // Wraps the callable as a route and runs it once, the way a binding would. Exceptions are not
  // caught here, so tests see what the wrapper lets through.
  auto handler = vaxo_model::route("h", "", {}, std::move(f));
  return (*HttpHandler::_wrap_response(handler))(args);
}

TEST(WrapResponse, ResultKinds) {
  // Redirect and streaming responses pass through untouched.
  auto redirect = call([] { return vaxo_web::Response::redirect("https://example.com/cb", 302); });
  EXPECT_EQ(redirect.kind, vaxo_web::ResponseKind::Redirect);
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.header("location"), "https://example.com/cb");
  // The writer callback is not run by this test; only the kind of the response is checked.
  auto stream = call([] { return vaxo_web::Response::streaming([](vaxo_web::ChunkWriter& w) { w.write("x"); }); });
  EXPECT_TRUE(stream.is_streaming());

  struct Case {
    const char* name;
    // The handlers below return different types, so each row hides its own behind a function that
    // yields the finished response.
    std::function<vaxo_web::Response()> run;
    int status;
    const char* body;
  };
  // Three rules run through the rows. Data keys become snake_case ("userId" to "user_id") while
  // meta keys keep their spelling. A plain response keeps its status. Only a C++ pair is read as
  // data and meta; a JSON list of two items is just data.
  const Case cases[] = {
      {"plain response keeps its status",
       [] { return call([] { return vaxo_web::Response::json(J(R"({"userId": 1})"), 202); }); }, 202,
       R"({"data": {"user_id": 1}, "meta": null})"},
      {"text response gives its bytes", [] { return call([] { return vaxo_web::Response::text("hello", 201); }); },
       201, R"({"data": "hello", "meta": null})"},
      {"response paired with meta answers 200",
       [] {
         // The inner 202 is lost here: once a response is paired with meta, its body is used as
         // data and the envelope answers 200.
         return call([] { return std::make_pair(vaxo_web::Response::json(J(R"({"a": 1})"), 202), J(R"({"m": 2})")); });
       },
       200, R"({"data": {"a": 1}, "meta": {"m": 2}})"},
      {"(data, meta): only the data is converted",
       [] { return call([] { return std::make_pair(J(R"([{"createdAt": 1}])"), J(R"({"totalCount": 3})")); }); },
       200, R"({"data": [{"created_at": 1}], "meta": {"totalCount": 3}})"},
      {"typed pair meta", [] { return call([] { return std::make_pair(J("[1]"), PaginationMeta(1, 2, 3)); }); }, 200,
       R"({"data": [1], "meta": {"page": 1, "limit": 2, "total": 3}})"},
      {"api response", [] { return call([] { return ApiResponse(J(R"({"aB": 1})"), J(R"({"cD": 2})")); }); }, 200,
       R"({"data": {"a_b": 1}, "meta": {"cD": 2}})"},
      {"a list of two is data", [] { return call([] { return J(R"([{"a": 1}, {"b": 2}])"); }); }, 200,
       R"({"data": [{"a": 1}, {"b": 2}], "meta": null})"},
      {"a record is dumped", [] { return call([] { return PaginationMeta(1, 2, 3); }); }, 200,
       R"({"data": {"page": 1, "limit": 2, "total": 3}, "meta": null})"},
      {"nothing", [] { return call([] {}); }, 200, R"({"data": null, "meta": null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = c.run();
    // Whatever the handler returned, the answer is JSON; even the plain text "hello" ends up as a
    // JSON string under "data".
    EXPECT_EQ(response.kind, vaxo_web::ResponseKind::Json);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.json_body(), J(c.body));
  }
}

TEST(WrapResponse, ErrorsReachTheCaller) {
  // The return type is spelled out because a body that only throws would otherwise make this a
  // handler returning void. The exception must keep its type and not be turned into an envelope.
  EXPECT_THROW(call([]() -> Json { throw vaxo_core::NotFoundException("gone"); }), vaxo_core::NotFoundException);
}

// A route marked constant_answer is built once for HTTP, even when many callers come first;
// a failed first build is not kept; in-process callers wanting the value, and answers that are
// no JSON, are built at every call.
TEST(WrapResponse, ConstantAnswerIsBuiltOnce) {
  // Atomic because the handler may be entered from several threads at once.
  std::atomic<int> calls{0};
  std::atomic<bool> fail{true};
  auto handler = constant_answer(vaxo_model::route("schemes", "", {}, [&]() -> Json {
    ++calls;
    // exchange returns the old value and clears the flag in one step, so exactly the first call
    // fails.
    if (fail.exchange(false)) throw vaxo_core::ServiceUnavailableError("not yet");
    return J(R"({"supportedAuthTypes": [{"type": "custom", "config": {"anyOf": []}}]})");
  }));
  auto wrapped = HttpHandler::_wrap_response(handler);
  // Brings calls to 1 and leaves nothing stored, so the threads below start without a finished
  // answer.
  EXPECT_THROW((*wrapped)(Json::object()), vaxo_core::ServiceUnavailableError);

  // Sized before the threads start: each one writes its own element, so no lock is needed and the
  // vector does not move its storage.
  std::vector<vaxo_web::Response> answers(8);
  {
    std::vector<std::thread> threads;
    // The index is captured by value, since the loop changes its own variable while the threads
    // run.
    for (std::size_t i = 0; i < answers.size(); ++i)
      threads.emplace_back([&, i] { answers[i] = (*wrapped)(Json::object()); });
    // All writes are finished once the threads are joined; the answers may be read only after
    // that.
    for (auto& t : threads) t.join();
  }
  // One failed build plus one good build, whose answer all eight threads share.
  EXPECT_EQ(calls, 2);
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("content-type"), "application/json");
    // Compared as text, so the compact form and the key order count too. The conversion reaches
    // nested keys: "anyOf" inside "config" becomes "any_of".
    EXPECT_EQ(a.body, R"({"data":{"supported_auth_types":[{"type":"custom","config":{"any_of":[]}}]},"meta":null})");
  }

  vaxo_model::ObjectTable none;
  // Asking for the value runs the handler again although an HTTP answer is already stored, hence
  // the third call.
  auto value = (*wrapped)(Json::object(), none, AnswerForm::Value);
  EXPECT_EQ(calls, 3);
  ASSERT_TRUE(value.json_content);
  // Both forms must carry the same envelope, so the stored text is parsed and compared with the
  // value.
  EXPECT_EQ(*value.json_content, J(answers[0].body.c_str()));

  int redirects = 0;
  auto redirect = HttpHandler::_wrap_response(constant_answer(vaxo_model::route("go", "", {}, [&] {
    ++redirects;
    return vaxo_web::Response::redirect("https://example.com/cb", 307);
  })));
  // A redirect is not a JSON answer and is not stored, so two requests run the handler twice in
  // spite of the mark.
  for (int i = 0; i < 2; ++i) EXPECT_EQ((*redirect)(Json::object()).status, 307);
  EXPECT_EQ(redirects, 2);
}

TEST(WrapResponse, PresentsTheHandler) {
  // The wrapper takes over name, description, parameters and flags when it is made. The order of
  // the two marks matters: exclude_from_mcp is set before wrapping and is copied, public_ comes
  // after it and is not.
  auto handler = vaxo_model::route("list_items", "List the items.", {"request"}, [](const ItemsRequest&) { return 1; });
  exclude_from_mcp(handler);
  auto wrapped = HttpHandler::_wrap_response(handler);
  public_(handler);  // a flag set later is not copied
  EXPECT_EQ(wrapped->name(), "list_items");
  EXPECT_EQ(wrapped->description(), "List the items.");
  EXPECT_EQ(wrapped->parameters().size(), 1u);
  EXPECT_TRUE(wrapped->exclude_from_mcp());
  EXPECT_FALSE(wrapped->is_public());
  // The original stays reachable through the wrapper, so code that needs its current flags can
  // still read them there.
  EXPECT_EQ(wrapped->handler(), handler);
}

// ---------------------------------------------------------------- response filters and fields

const char* kItems = R"([
  {"id": 1, "Name": "a", "creatorName": "johndoe", "status": "open"},
  {"id": 2, "Name": "b", "creatorName": "john", "status": "closed"},
  {"id": 3, "Name": "c", "creatorName": "johndoe", "status": "closed"}
])";

// Runs the items route with the request as a JSON argument and, if given, a table of pre-built
// records. Without a table an empty one is passed.
vaxo_web::Response call_items(const Json& request, vaxo_model::ObjectTable* objects = nullptr) {
  auto handler = vaxo_model::route("items", "", {"request"}, [](const ItemsRequest& r) {
    // Checked inside the handler, so it shows which request actually arrived there: the JSON one
    // or the pre-built one.
    EXPECT_EQ(r.query, "q");
    return std::make_pair(J(kItems), J(R"({"totalCount": 3})"));
  });
  auto wrapped = HttpHandler::_wrap_response(handler);
  vaxo_model::ObjectTable none;
  return (*wrapped)(Json{{"request", request}}, objects ? *objects : none);
}

TEST(WrapResponse, FiltersThenFieldsOnSnakeCaseData) {
  struct Case {
    const char* request;
    // Null stands for the full list with converted keys, that is, for a request that filters
    // nothing.
    const char* data;
  };
  // Unset, null and empty lists all leave the data alone. "JohnDoe" matches items 1 and 3 because
  // string filters ignore case by default, and the fields then cut both down to their id; done the
  // other way round, creator_name would be gone before the test. "creatorName" matches nothing, as
  // the keys are already converted when the filter runs.
  const Case cases[] = {
      {R"({"query": "q"})", nullptr},
      {R"({"query": "q", "response_fields": null, "response_filters": null})", nullptr},
      {R"({"query": "q", "response_fields": [], "response_filters": []})", nullptr},
      // The filter tests a field that the fields then leave out; both name snake_case keys.
      {R"({"query": "q", "response_fields": ["id"],
           "response_filters": [{"type": "string", "field_name": "creator_name", "value": "JohnDoe"}]})",
       R"([{"id": 1}, {"id": 3}])"},
      {R"({"query": "q", "response_filters": [{"type": "string", "field_name": "creatorName", "value": "johndoe"}]})",
       "[]"},
      {R"({"query": "q", "response_fields": ["name", "status"]})",
       R"([{"name": "a", "status": "open"}, {"name": "b", "status": "closed"}, {"name": "c", "status": "closed"}])"},
  };
  // The expected conversion of kItems: "Name" becomes "name" and "creatorName" becomes
  // "creator_name", while values stay untouched.
  Json converted = J(R"([
    {"id": 1, "name": "a", "creator_name": "johndoe", "status": "open"},
    {"id": 2, "name": "b", "creator_name": "john", "status": "closed"},
    {"id": 3, "name": "c", "creator_name": "johndoe", "status": "closed"}])");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto body = call_items(J(c.request)).json_body();
    EXPECT_EQ(body["data"], c.data ? J(c.data) : converted);
    // The meta is passed on as the handler gave it and not counted anew: totalCount stays 3 even
    // when the filter leaves two items or none.
    EXPECT_EQ(body["meta"], J(R"({"totalCount": 3})"));
  }
}

TEST(WrapResponse, PrebuiltRecordIsUsed) {
  vaxo_model::ObjectTable objects;
  // The table is keyed by parameter name, so "request" has to match the name given to the route.
  objects.emplace("request", ItemsRequest::record_type()->parse(J(R"({"query": "q", "response_fields": ["id"]})")));
  // The JSON argument is ignored for a pre-built record.
  auto body = call_items(J(R"({"query": "other", "response_fields": ["name"]})"), &objects).json_body();
  // Only ids come back, as the pre-built record asks, and not the names that the JSON argument
  // asks for.
  EXPECT_EQ(body["data"], J(R"([{"id": 1}, {"id": 2}, {"id": 3}])"));
}

TEST(WrapResponse, InvalidRequestAndWrongKindFilterFail) {
  // Refused while the request is parsed, before the handler gets a record.
  EXPECT_THROW(call_items(J(R"({"query": 5})")), vaxo_model::ValidationError);
  // The tag is valid, but a string filter also needs field_name and value.
  EXPECT_THROW(call_items(J(R"({"query": "q", "response_filters": [{"type": "string"}]})")),
               vaxo_model::ValidationError);
  try {
    // This filter is a valid record, so it passes parsing. It fails later, against the data, when
    // a number filter meets the text "open" in the first item; the error still counts as the
    // client's, with status 400.
    call_items(J(R"({"query": "q", "response_filters": [{"type": "number", "field_name": "status", "value": 1}]})"));
    FAIL();
  } catch (const vaxo_server_plugins::common::filter::FilterValueError& e) {
    EXPECT_STREQ(e.what(), "Field value open is not a number");
    EXPECT_EQ(e.status_code(), 400);
  }
}

// Every call runs as the client its headers name, for the callbacks it hands over: the key's
// caller id (never the key), from the exposed headers or the raw ones, and none without headers.
TEST(WrapResponse, CallsRunAsTheirClientForCallbacks) {
  namespace common = vaxo_server_plugins::common;
  // Answers with the caller seen while the handler runs, which makes the identity set by the
  // wrapper visible to the test.
  auto handler = vaxo_model::route("h", "", {"http_headers"}, [](const ExposedDefaultHeaders&) {
    return Json(common::current_callback_caller());
  });
  auto raw_handler = vaxo_model::route("h", "", {"headers"}, [](const HttpHeaders&) {
    return Json(common::current_callback_caller());
  });
  // Places the headers in the object table under the name of the route's first parameter. std::any
  // lets the same helper carry the shared exposed record or the raw HttpHeaders.
  const auto caller_of = [](const RouteHandlerPtr& route, std::any headers) {
    vaxo_model::ObjectTable objects;
    objects.emplace(route->parameters().at(0).name, std::move(headers));
    return (*HttpHandler::_wrap_response(route))(Json::object(), objects).json_body()["data"].get<std::string>();
  };
  const auto exposed = [](const char* key) {
    return std::make_shared<const ExposedDefaultHeaders>(ExposedDefaultHeaders::from_headers(
        std::vector<std::pair<std::string, std::string>>{{"X-Api-Key", key}}));
  };
  const std::string one = caller_of(handler, exposed("vx_one"));
  EXPECT_EQ(one, common::callback_caller_of_key("vx_one"));
  // The id is derived from the key but must not contain it, so passing the id along does not
  // reveal the key.
  EXPECT_EQ(one.find("vx_one"), std::string::npos);
  EXPECT_NE(caller_of(handler, exposed("vx_two")), one);
  // Both header forms have to give one id, or the same client would be counted as two.
  EXPECT_EQ(caller_of(raw_handler, HttpHeaders({{"x-api-key", "vx_one"}})), one);
  EXPECT_EQ(call([] { return Json(common::current_callback_caller()); }).json_body()["data"], "");
  EXPECT_EQ(common::current_callback_caller(), "");  // nothing stays on the thread
}

struct NotifyRequest : BaseRequestModel {
  std::optional<std::vector<std::string>> callback_urls;
  VAXO_RECORD(NotifyRequest, BaseRequestModel, "Notify request.", VAXO_FIELD(callback_urls, "Where to deliver"));
};

// A call whose request names callback URLs takes room for them in the callback sender, as its
// client and user, before its work runs: past that room it is refused 429 without running, and
// another user of the same client is not.
TEST(WrapResponse, CallsTakeRoomForTheirCallbacksBeforeTheirWork) {
  namespace common = vaxo_server_plugins::common;
  // Receives the callbacks and remembers them, so the deliveries can be counted at the end.
  vaxo_test::FakeServer receiver;
  receiver.on("POST", "/cb", vaxo_test::FakeResponse::json({{"ok", true}}));
  // Counts the handler runs, which separates a refusal before the work from a failure during it.
  std::atomic<int> ran{0};
  auto handler = vaxo_model::route("notify", "", {"request", "http_headers"},
                                   [&](const NotifyRequest& request, const ExposedDefaultHeaders&) {
                                     ++ran;
                                     common::CallbackOptions options;
                                     // The answer does not wait for the deliveries, so the test
                                     // has to wait for them itself before it counts.
                                     options.background = true;
                                     // with_callbacks returns a callable that is run at once. The
                                     // second part of the pair holds the URLs to deliver to; it
                                     // can be dereferenced here because call_as fills in
                                     // callback_urls each time.
                                     return common::with_callbacks(
                                         [&] { return std::make_pair(Json("sent"), Json(*request.callback_urls)); },
                                         options)();
                                   });
  const auto wrapped = HttpHandler::_wrap_response(handler);
  // The API key is the same for each call and only the Authorization token changes, so the calls
  // differ in user but not in client.
  const auto call_as = [&](const char* token) {
    vaxo_model::ObjectTable objects;
    objects.emplace("http_headers", std::make_shared<const ExposedDefaultHeaders>(ExposedDefaultHeaders::from_headers(
                                        std::vector<std::pair<std::string, std::string>>{
                                            {"X-Api-Key", "vx_room"}, {"Authorization", token}})));
    return (*wrapped)(Json{{"request", {{"callback_urls", {receiver.url("/cb")}}}}}, objects);
  };
  const std::string client = common::callback_caller_of_key("vx_room");
  // Must be the sender that the wrapped calls use, or room taken here would not count against
  // them.
  common::CallbackSender& sender = common::callback_sender();
  {
    // The user's whole room is taken (as by its requests still in progress).
    const std::size_t room = std::max(common::MAX_CALLBACK_URLS, sender.options().caller_queue / 2);
    // Holds the room until the end of the block. It needs a name: a temporary would give the room
    // back at the end of its own statement.
    const common::CallbackReservation full(sender, client, common::callback_user_of_token("Bearer one"), room);
    try {
      call_as("Bearer one");
      // ADD_FAILURE records the problem and goes on, whereas FAIL would leave the test and skip
      // the checks that follow.
      ADD_FAILURE() << "not refused";
    } catch (const common::CallbackQueueFullError& e) {
      EXPECT_EQ(e.status_code(), 429);
      EXPECT_EQ(e.retry_after(), std::optional<std::string>("30"));
    }
    // The refusal came before the work, so the handler has not run.
    EXPECT_EQ(ran.load(), 0);
    // The client's queue still has room for a second user while the first one's share is used up.
    EXPECT_EQ(call_as("Bearer two").json_body()["data"], "sent");
    EXPECT_EQ(ran.load(), 1);
  }
  EXPECT_EQ(call_as("Bearer one").json_body()["data"], "sent");  // its room is back
  // Waits before counting, and also before receiver goes out of scope, since a delivery could
  // otherwise arrive at a server that is gone.
  ASSERT_TRUE(common::wait_for_background_callbacks(std::chrono::seconds(30)));
  // One delivery for each of the two accepted calls; the refused one sends nothing.
  EXPECT_EQ(receiver.requests_to("/cb").size(), 2u);
}

// ---------------------------------------------------------------- contract

TEST(HttpHandler, InjectionsRedirectAndInitialize) {
  auto injections = HttpHandler::create_injections();
  ASSERT_EQ(injections.size(), 1u);
  // The factory is found by the type Router. It makes a new router at each call, so plugins built
  // from it do not share a route table.
  auto& factory = injections.at(typeid(Router));
  auto r1 = std::any_cast<std::shared_ptr<Router>>(factory());
  auto r2 = std::any_cast<std::shared_ptr<Router>>(factory());
  EXPECT_NE(r1, r2);
  EXPECT_TRUE(r1->get_routes().empty());

  FakeHttpHandler handler;
  EXPECT_EQ(handler.base_api_prefix, "/api");
  EXPECT_EQ(handler.authentication_schema, nullptr);
  auto redirect = handler.redirect("https://example.com");
  // 302 is the status when none is given; the call below passes 307 instead.
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.header("location"), "https://example.com");
  EXPECT_EQ(handler.redirect("/x", 307).status, 307);

  SqlPlugin plugin(r1);
  // Without a handler there is nothing to mount on, and the call returns quietly.
  HttpHandler::initialize_plugin(nullptr, plugin);
  HttpHandler::initialize_plugin(&handler, plugin);
  ASSERT_EQ(handler.mounted.size(), 1u);
  // The prefix is the bare plugin name, without the handler's base_api_prefix.
  EXPECT_EQ(handler.mounted[0].first, "sql");
  EXPECT_EQ(handler.mounted[0].second, r1);
}

TEST(HttpHandler, RouteCatalogue) {
  // Built without an argument, the plugin brings its own router, unlike the one made with nullptr
  // at the end of this test.
  SqlPlugin plugin;
  plugin.router->get("/items")(vaxo_model::route("list", "List items.", {"request"}, [](const ItemsRequest&) {
    return std::make_pair(std::vector<std::string>{}, PaginationMeta{});
  }));
  // The default given to "limit" is what makes it optional in the catalogue.
  plugin.router->post("/query")(
      vaxo_model::route("query", "", {"request", vaxo_model::ParamSpec("limit", 10)},
                        [](const ItemsRequest&, std::int64_t) { return std::string(); }));
  plugin.router->post("/ping")(vaxo_model::route("ping", "Ping.", {}, [] {}));

  // The path is the prefix, the plugin name and the plugin path joined as they stand:
  // "/connectors/", "sql" and "/query" give "/connectors/sql/query".
  for (const char* prefix : {"/api", "/connectors/"}) {
    FakeHttpHandler handler(prefix);
    Json routes = handler.get_plugin_routes(plugin);
    // One extractor is fetched for the call and used for all three routes.
    EXPECT_EQ(handler.extractor_requests, 1);
    ASSERT_EQ(routes.size(), 3u);
    EXPECT_EQ(routes[1]["path"], std::string(prefix) + "sql/query");
    EXPECT_EQ(routes[1]["plugin_path"], "/query");
  }

  FakeHttpHandler handler;
  Json routes = handler.get_plugin_routes(plugin);
  const Json request_schema = vaxo_model::json_schema<ItemsRequest>();
  Json expected = Json::array();
  // A handler that returns a pair is described as an object with data and meta, each with its own
  // schema. The GET route lists its record among the parameters but has no request_body.
  expected.push_back({{"method", "GET"},
                      {"plugin_path", "/items"},
                      {"path", "/apisql/items"},
                      {"docstring", "List items."},
                      {"parameters", {{"request", {{"name", "request"}, {"required", true}, {"schema", request_schema}}}}},
                      {"response",
                       {{"type", "object"},
                        {"properties",
                         {{"data", vaxo_model::json_schema<std::vector<std::string>>()},
                          {"meta", vaxo_model::json_schema<PaginationMeta>()}}}}}});
  // The empty description is replaced by a fixed text. On this POST route the record appears both
  // as a parameter and as request_body, while "limit" is listed as a parameter only. A result that
  // is no pair is described by its own schema, without an envelope.
  expected.push_back(
      {{"method", "POST"},
       {"plugin_path", "/query"},
       {"path", "/apisql/query"},
       {"docstring", "No description available"},
       {"parameters",
        {{"request", {{"name", "request"}, {"required", true}, {"schema", request_schema}}},
         {"limit", {{"name", "limit"}, {"required", false}, {"schema", vaxo_model::json_schema<std::int64_t>()}}}}},
       {"request_body", request_schema},
       {"response", vaxo_model::json_schema<std::string>()}});
  // This POST route takes no record, so it has no request_body key at all, and a handler returning
  // nothing is described by the null type.
  expected.push_back({{"method", "POST"},
                      {"plugin_path", "/ping"},
                      {"path", "/apisql/ping"},
                      {"docstring", "Ping."},
                      {"parameters", Json::object()},
                      {"response", J(R"({"type": "null"})")}});
  EXPECT_EQ(routes, expected) << routes.dump(2);

  // A plugin without a router gives an empty list, and the handler does not even ask for an
  // extractor.
  SqlPlugin empty(nullptr);
  FakeHttpHandler fresh;
  EXPECT_EQ(fresh.get_plugin_routes(empty), Json::array());
  EXPECT_EQ(fresh.extractor_requests, 0);
}

}  // namespace
