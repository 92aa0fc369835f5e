// Cost of the data-model facility on a typical request: parse + validate + dump, and schema output.
// Then objects of 4 MiB of distinct keys from outside beside the same bytes as an array
// (bench/object_shapes.h), through what builds objects from them: a map validated (a remote
// tool's object argument), every key put in snake_case (vaxo_core's copy and an answer's
// conversion in place, keys with capitals). Compare each "/keys" row with its "/array" row
// (bytes_per_second): meant to be within twice.
#include <benchmark/benchmark.h>

#include "object_shapes.h"
#include "vaxo_core/json.h"
#include "vaxo_json/parse.h"
#include "vaxo_model/model.h"
#include "vaxo_server_plugins/handler/interface.h"

using namespace vaxo_model;

namespace {

enum class State { OPEN, CLOSED, ALL };
VAXO_ENUM(State, "Issue state.", {State::OPEN, "open"}, {State::CLOSED, "closed"}, {State::ALL, "all"});

struct Owner : Record {
  std::string login;
  std::optional<std::int64_t> id;
  VAXO_RECORD(Owner, Record, "Owner.", VAXO_FIELD(login, "Login").max_length(39), VAXO_FIELD(id, "Id"));
};

struct Req20 : Record {
  std::string owner, repo, query;
  std::int64_t page = 1, per_page = 30;
  State state = State::OPEN;
  std::optional<std::string> sort, direction, since, assignee, creator, mentioned, milestone;
  std::vector<std::string> labels;
  bool include_body = false;
  double min_score = 0;
  std::optional<Owner> author;
  std::vector<Owner> reviewers;
  std::optional<std::vector<std::string>> response_fields;
  Json extra;
  VAXO_RECORD(Req20, Record, "Search issues.", VAXO_FIELD(owner, "Owner").max_length(39),
              VAXO_FIELD(repo, "Repo").max_length(100), VAXO_FIELD(query, "Query").pattern("^[^\\n]*$"),
              VAXO_FIELD(page, "Page").default_value(1).ge(1), VAXO_FIELD(per_page, "Per page").default_value(30).ge(1).le(100),
              VAXO_FIELD(state, "State").default_value(State::OPEN), VAXO_FIELD(sort, "Sort"),
              VAXO_FIELD(direction, "Direction"), VAXO_FIELD(since, "Since"), VAXO_FIELD(assignee, "Assignee"),
              VAXO_FIELD(creator, "Creator"), VAXO_FIELD(mentioned, "Mentioned"), VAXO_FIELD(milestone, "Milestone"),
              VAXO_FIELD(labels, "Labels").default_value({}).max_items(20),
              VAXO_FIELD(include_body, "Include body").default_value(false),
              VAXO_FIELD(min_score, "Min score").default_value(0.0).ge(0), VAXO_FIELD(author, "Author"),
              VAXO_FIELD(reviewers, "Reviewers").default_value({}), VAXO_FIELD(response_fields, "Fields"),
              VAXO_FIELD(extra, "Extra").default_value(nullptr));
};

const Json& request_json() {
  static const Json j = Json::parse(R"({
    "owner": "octo", "repo": "hello-world", "query": "is:open bug", "page": 2, "per_page": 50,
    "state": "closed", "sort": "created", "direction": "desc", "since": "2024-01-01T00:00:00Z",
    "assignee": "alice", "creator": "bob", "mentioned": "carol", "milestone": "v1",
    "labels": ["bug", "p1", "ui"], "include_body": true, "min_score": 0.5,
    "author": {"login": "bob", "id": 42}, "reviewers": [{"login": "a"}, {"login": "b", "id": 3}],
    "response_fields": ["id", "title"], "extra": {"k": [1, 2, 3]}, "ignored": 1})");
  return j;
}

void BM_ParseValidateDump20Fields(benchmark::State& st) {
  const Json& in = request_json();
  for (auto _ : st) {
    auto r = parse<Req20>(in, "body");
    Json out = dump(r);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ParseValidateDump20Fields);

void BM_ParseOnly20Fields(benchmark::State& st) {
  const Json& in = request_json();
  for (auto _ : st) {
    auto r = parse<Req20>(in);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseOnly20Fields);

void BM_RuntimeRecordParseDump(benchmark::State& st) {
  auto owner = make_record_type("Owner", {{.name = "login", .type = TypeDesc::string()},
                                          {.name = "id", .type = TypeDesc::optional_of(TypeDesc::integer()), .required = false, .default_value = nullptr}});
  auto t = make_record_type("Req", {{.name = "owner", .type = TypeDesc::string()},
                                    {.name = "page", .type = TypeDesc::integer()},
                                    {.name = "labels", .type = TypeDesc::list_of(TypeDesc::string())},
                                    {.name = "author", .type = owner->type()}});
  Json in = {{"owner", "o"}, {"page", 1}, {"labels", {"a", "b"}}, {"author", {{"login", "x"}}}};
  for (auto _ : st) {
    Json out = t->parse(in).dump();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RuntimeRecordParseDump);

void BM_JsonSchemaNested(benchmark::State& st) {
  for (auto _ : st) {
    Json s = json_schema<Req20>();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_JsonSchemaNested);

const Json& outside(bool object) {
  static const Json keys = vaxo_json::parse(vaxo_bench::distinct_keys_text(true));
  static const Json array = vaxo_json::parse(vaxo_bench::distinct_keys_text(false));
  return object ? keys : array;
}

void outside_bytes(benchmark::State& st) {
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * vaxo_bench::kOutsideBytes));
}

// A map of any value (an object) or a list of any value (the array), validated.
void BM_ValidateOutside(benchmark::State& st, bool object) {
  const TypePtr type = object ? TypeDesc::map_of(TypeDesc::any()) : TypeDesc::list_of(TypeDesc::any());
  const Json& in = outside(object);
  for (auto _ : st) {
    ErrorList errors;
    ParseContext ctx(errors);
    bool ok = false;
    Json out = validate_value(*type, in, ctx, ok);
    benchmark::DoNotOptimize(out);
  }
  outside_bytes(st);
}
BENCHMARK_CAPTURE(BM_ValidateOutside, keys, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ValidateOutside, array, false)->Unit(benchmark::kMillisecond);

void BM_SnakeCaseCopy(benchmark::State& st, bool object) {
  const Json& in = outside(object);
  for (auto _ : st) {
    Json out = vaxo_core::convert_keys_to_snake_case(in);
    benchmark::DoNotOptimize(out);
  }
  outside_bytes(st);
}
BENCHMARK_CAPTURE(BM_SnakeCaseCopy, keys, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SnakeCaseCopy, array, false)->Unit(benchmark::kMillisecond);

// A handler's data made an answer (its keys in snake_case in place, the envelope), from a copy
// of the value (the copy is in both rows).
void BM_AnswerOfOutside(benchmark::State& st, bool object) {
  const Json& in = outside(object);
  for (auto _ : st) {
    auto answer = vaxo_server_plugins::handler::make_answer(HandlerResult::json(in), nullptr,
                                                            vaxo_server_plugins::handler::AnswerForm::Value);
    benchmark::DoNotOptimize(answer);
  }
  outside_bytes(st);
}
BENCHMARK_CAPTURE(BM_AnswerOfOutside, keys, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AnswerOfOutside, array, false)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
