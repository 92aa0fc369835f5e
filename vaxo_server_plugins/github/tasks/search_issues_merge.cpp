// The merge job of the issue search: the creation window with its early stop, the output fields,
// the order, the per-person summaries and the answer {"data", "meta"} for the caller and the
// callback URLs, written as text while the fetch results are read (see AnswerWriter).
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "vaxo_core/time_limit.h"
#include "vaxo_json/key_index.h"
#include "vaxo_json/object_builder.h"
#include "vaxo_json/parallel.h"
#include "vaxo_json/scan.h"
#include "vaxo_server_plugins/common/callback.h"
#include "vaxo_server_plugins/github/gql/project_details.h"
#include "vaxo_server_plugins/github/helper/common.h"
#include "vaxo_server_plugins/github/tasks/arguments.h"
#include "vaxo_server_plugins/github/tasks/search_issues_task.h"

namespace vaxo_server_plugins::github::tasks {

using vaxo_core::DateTime;

namespace {

constexpr std::size_t kSummaryLength = 5;
constexpr std::size_t kProgressEvery = 50;

std::optional<DateTime> as_utc_if_naive(std::optional<DateTime> value) {
  if (value && !value->is_aware()) value->offset = std::chrono::seconds{0};
  return value;
}

std::optional<std::string> optional_text(const Json& parameters, const char* key) {
  const auto it = parameters.find(key);
  if (it == parameters.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(std::string("The search parameter \"") + key + "\" must be text");
  return it->get<std::string>();
}

std::optional<DateTime> optional_datetime(const Json& parameters, const char* key) {
  auto text = optional_text(parameters, key);
  if (!text) return std::nullopt;
  return vaxo_core::parse_iso8601(*text);
}

std::vector<std::string> field_names(const Json& fields) {
  if (!fields.is_array()) throw std::invalid_argument("Job argument must be a list: fields");
  std::vector<std::string> names;
  names.reserve(fields.size());
  for (const Json& field : fields) {
    if (!field.is_string()) throw std::invalid_argument("Job argument must be a list of texts: fields");
    names.push_back(field.get<std::string>());
  }
  return names;
}

bool has_field(const std::vector<std::string>& fields, std::string_view name) {
  return std::find(fields.begin(), fields.end(), name) != fields.end();
}

// The output map of one record (see _extract_issue_data).
Json extract_issue_data(const Json& issue, const Json& project_details, const std::vector<std::string>& fields) {
  const Json* details = nullptr;
  if (const auto number = issue.find("number"); number != issue.end() && number->is_number_integer()) {
    const auto entry = project_details.find(std::to_string(number->get<long long>()));
    if (entry != project_details.end()) details = &*entry;
  }
  Json out = vaxo_core::object_with_capacity(fields.size());
  for (const auto& field : fields) {
    if (out.contains(field)) continue;
    if (field == "labels" || field == "assignees") {
      const auto it = issue.find(field);
      out[field] = it == issue.end() ? Json::array() : *it;
    } else if (field == "project_details") {
      out[field] = details != nullptr ? *details : Json(nullptr);
    } else if (vaxo_model::enum_from_text<IssueFields>(field)) {
      const auto it = issue.find(field);
      out[field] = it == issue.end() ? Json(nullptr) : *it;
    } else {
      out[field] = nullptr;
    }
  }
  return out;
}

// The window of _filter_issue over one repository's records: `for_each(visit)` calls
// visit(record) for the records in list order until it returns false; each record inside the
// window (up to the early stop) goes to keep(record), whose failures are logged and passed over
// (the time limit and ReadingsDiffer excepted). `quiet`: nothing is logged (a second reading of
// records whose first reading logged it all).
// The fetch results read a second time did not give what the first reading gave.
struct ReadingsDiffer : std::runtime_error {
  ReadingsDiffer() : std::runtime_error("The search's fetch results changed while the merge read them") {}
};

template <class ForEach, class Keep>
void for_each_in_window(const std::string& repository, const std::optional<DateTime>& since,
                        const std::optional<DateTime>& until, ForEach&& for_each, Keep&& keep, bool quiet = false) {
  vaxo_core::check_soft_time_limit();
  const auto [since_filter, until_filter] = search_issues_task::_prepare_date_filters(since, until);
  const bool check_until = until_filter.has_value();
  std::size_t number = 0;
  for_each([&](const Json& issue) {
    ++number;
    if (!quiet && number % kProgressEvery == 0) spdlog::info("Checking {} issues from repo {} so far", number, repository);
    if (search_issues_task::_should_break_early(issue, check_until, until_filter)) {
      if (!quiet) spdlog::info("Breaking early after {} issues (reached until date)", number);
      return false;
    }
    if (!search_issues_task::_passes_date_filters(issue, since_filter, until_filter)) return true;
    try {
      keep(issue);
    } catch (const vaxo_core::SoftTimeLimitExceeded&) {
      throw;
    } catch (const ReadingsDiffer&) {
      throw;
    } catch (const std::exception& e) {
      vaxo_core::check_soft_time_limit();
      if (!quiet) spdlog::error("Error processing issue {}: {}", issue.dump(), e.what());
    }
    return true;
  });
}

// The records of a list value, for for_each_in_window.
auto records_of(const Json& issues) {
  return [&issues](auto&& visit) {
    for (const Json& issue : issues) {
      if (!visit(issue)) break;
    }
  };
}

// Appends the kept output issues of one repository's records to `kept` (see _filter_issue).
void filter_issues_into(Json& kept, const Json& issues, const std::string& repository,
                        const std::vector<std::string>& fields, const Json& project_details,
                        const std::optional<DateTime>& since, const std::optional<DateTime>& until) {
  if (!issues.is_array()) throw std::invalid_argument("A fetch result's issues are no list");
  for_each_in_window(repository, since, until, records_of(issues),
                     [&](const Json& issue) { kept.push_back(extract_issue_data(issue, project_details, fields)); });
}

// ---- the job: the answer written while the fetch results are read ------------------------------
//
// The job reads the fetch results one repository at a time and each repository's records one at
// a time (a fetch result that comes as text is read element by element, never whole), and keeps
// per kept issue only its output map, already written as text, and where its sort key lies in
// that text. The summaries are counted as the issues come. At the end the issues are put in
// order and the answer's text is written from those pieces: the same bytes as the answer's value
// written by the copying steps above (_filter_issue, _sort_search_issues,
// _create_search_issue_return_result) and a JSON writer.

constexpr auto kWriteErrors = Json::error_handler_t::replace;

void write_json(const Json& value, std::string& out) { vaxo_json::dump(value, out, kWriteErrors); }

std::string json_text(const Json& value) {
  std::string out;
  write_json(value, out);
  return out;
}

using helper::as_text;
using helper::is_empty_value;

// The repository's Project details as the answer writes them: per issue number the JSON text of
// its record, checked and in its own form ("null" for a null entry). The records are read and
// checked on the process's helper threads; a failure is the first one in the map's order, as when
// they are checked one after the other, and is thrown as the conversion of the copying steps
// throws it.
using ProjectDetailsTexts = std::unordered_map<std::string, std::string>;

std::string project_details_text(const Json& details) {
  if (details.is_null()) return "null";
  return json_text(gql::project_details::GQLProjectDetails::from_json(details).to_json());
}

// `convert(i)` gives entry i's text; the entries' numbers are `numbers`, in the map's order.
template <class Convert>
ProjectDetailsTexts converted_in_parallel(const std::vector<std::string_view>& numbers, Convert&& convert) {
  constexpr std::size_t kPerThread = 64;  // records worth a thread
  std::vector<std::string> texts(numbers.size());
  vaxo_json::run_on_threads(numbers.size(), (numbers.size() + kPerThread - 1) / kPerThread,
                            [&](std::size_t i) { texts[i] = convert(i); });
  ProjectDetailsTexts by_number;
  by_number.reserve(numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    by_number.insert_or_assign(std::string(numbers[i]), std::move(texts[i]));
  }
  return by_number;
}

ProjectDetailsTexts project_details_texts(const Json& project_details) {
  if (!project_details.is_object()) throw std::invalid_argument("A fetch result's Project details are no map");
  const auto& entries = project_details.get_ref<const Json::object_t&>();
  std::vector<std::string_view> numbers;
  numbers.reserve(entries.size());
  for (const auto& [number, details] : entries) numbers.push_back(number);
  return converted_in_parallel(numbers, [&entries](std::size_t i) { return project_details_text(entries.begin()[i].second); });
}

// The same from the map's text (well-formed): each entry read on its own, a number written
// twice keeping its first place and its last value, as a whole reading gives them.
ProjectDetailsTexts project_details_texts(std::string_view text) {
  const auto members = vaxo_json::object_members(text);
  if (!members) throw std::invalid_argument("A fetch result's Project details are no map");
  std::vector<std::string> keys;
  std::vector<std::string_view> values;
  std::unordered_map<std::string, std::size_t> places;
  for (const auto& [written_key, value] : *members) {
    std::string key = written_key.find('\\') == std::string_view::npos
                          ? std::string(written_key)
                          : vaxo_json::parse("\"" + std::string(written_key) + "\"").get<std::string>();
    const auto [at, added] = places.try_emplace(key, keys.size());
    if (added) {
      keys.push_back(std::move(key));
      values.push_back(value);
    } else {
      values[at->second] = value;
    }
  }
  const std::vector<std::string_view> numbers(keys.begin(), keys.end());
  return converted_in_parallel(numbers, [&values](std::size_t i) { return project_details_text(vaxo_json::parse(values[i])); });
}

// A search parameter's text as the order uses it; none for anything else (checked later, where
// the copying steps read it).
std::optional<std::string> text_or_none(const Json& parameters, const char* key) {
  const auto it = parameters.find(key);
  if (it == parameters.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Until the issues' order is known, the writer keeps either every kept issue's text (one reading
// of the fetch results), or, on `two_readings`, only its sort key and the size of its text: once
// the first reading is done (`second_reading`) the answer is laid out with each issue's place in
// it, and a second reading of the same results writes each issue's text straight into its place
// (`answer_of_second_reading`). So the kept texts never sit beside the answer, which is written
// once, and the same bytes come out either way.
class AnswerWriter {
 public:
  AnswerWriter(const std::vector<std::string>& fields, const std::optional<std::string>& sort,
               const std::optional<std::string>& direction, bool summarize, bool two_readings = false)
      : descending_(direction && *direction == "desc"), summarize_(summarize), two_readings_(two_readings && !summarize) {
    const std::string sort_field = sort && *sort == "updated" ? "updated_at" : "created_at";
    for (const auto& name : fields) {
      if (std::any_of(fields_.begin(), fields_.end(), [&name](const Field& f) { return f.name == name; })) continue;
      Field field{name, json_text(Json(name)) + ":", Kind::Unknown};
      if (name == "labels" || name == "assignees") {
        field.kind = Kind::List;
      } else if (name == "project_details") {
        field.kind = Kind::ProjectDetails;
      } else if (vaxo_model::enum_from_text<IssueFields>(name)) {
        field.kind = Kind::Record;
      }
      if (name == sort_field) sort_at_ = fields_.size();
      fields_.push_back(std::move(field));
    }
    creators_.on = has_field(fields, "creator");
    assignees_.on = has_field(fields, "assignee");
    with_repositories_ = has_field(fields, "repository");
  }

  // Adds the output issue of one record that passed the window. Throws what writing it throws,
  // before anything of it is kept.
  void add(const Json& issue, const ProjectDetailsTexts& project_details) {
    const std::string* details = nullptr;
    if (const auto number = issue.find("number"); number != issue.end() && number->is_number_integer()) {
      const auto entry = project_details.find(std::to_string(number->get<long long>()));
      if (entry != project_details.end()) details = &entry->second;
    }
    scratch_.clear();
    std::optional<std::string_view> raw_key;
    const std::optional<std::size_t> key_at = write_output_issue(issue, details, scratch_, raw_key);
    if (second_) {
      // The text goes to the place the first reading laid out for it.
      if (next_ >= kept_.size() || kept_[next_].size != scratch_.size()) throw ReadingsDiffer();
      std::memcpy(text_.data() + places_[next_], scratch_.data(), scratch_.size());
      ++next_;
      return;
    }
    const Key key = raw_key ? Key{true, key_at ? std::string_view(scratch_).substr(*key_at, raw_key->size()) : *raw_key}
                            : Key{};
    if (creators_.on || assignees_.on) {
      std::optional<std::uint32_t> repository;
      if (with_repositories_) {
        const auto it = issue.find("repository");
        repository = repository_id(it == issue.end() ? Json(nullptr) : *it);
      }
      count_person(creators_, issue, "creator", repository, key, count_);
      count_person(assignees_, issue, "assignee", repository, key, count_);
    }
    Kept kept;
    kept.seq = count_++;
    if (two_readings_) {
      kept.size = scratch_.size();
      if (raw_key) {
        kept.key_at = Kept::KeyAt::Owned;
        kept.key_offset = keys_.size();
        kept.key_size = raw_key->size();
        keys_.append(*raw_key);
      }
      kept_.push_back(kept);
      return;
    }
    if (!summarize_) {
      store_piece(kept);
      set_key(kept, key_at, raw_key, owned_keys_.size());
      kept_.push_back(kept);
      return;
    }
    // Only the first issues in order are answered: the new one takes the place of the last of
    // them when it comes before it (it comes later in merged order, so never on a tie).
    std::size_t slot = kept_.size();
    if (slot == kSummaryLength) {
      slot = 0;
      for (std::size_t i = 1; i < kept_.size(); ++i) {
        if (before(key_of(kept_[slot]), kept_[slot].seq, key_of(kept_[i]), kept_[i].seq)) slot = i;
      }
      if (!comes_first(key, key_of(kept_[slot]))) return;
    } else {
      kept_.emplace_back();
      candidates_.emplace_back();
      owned_keys_.emplace_back();
    }
    candidates_[slot] = scratch_;
    kept.block = static_cast<std::uint32_t>(slot);
    kept.size = scratch_.size();
    set_key(kept, key_at, raw_key, slot);
    kept_[slot] = kept;
  }

  bool two_readings() const { return two_readings_; }

  // The kept issues' indexes in the answer's order (stable: equal keys keep their reading order).
  std::vector<std::size_t> answer_order() const {
    std::vector<std::size_t> order(kept_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
      return before(key_of(kept_[a]), kept_[a].seq, key_of(kept_[b]), kept_[b].seq);
    });
    return order;
  }

  // After the first of two readings: lays the answer out (its order, the meta, every issue's
  // place) and takes the issues of the second reading, which come as they came the first time.
  void second_reading(Json repositories, Json errors) {
    const std::vector<std::size_t> order = answer_order();
    const std::string meta_text = json_text(meta_of(std::move(repositories), std::move(errors)));
    constexpr std::string_view kHead = R"({"data":[)";
    constexpr std::string_view kMiddle = R"(],"meta":)";
    const std::size_t commas = order.empty() ? 0 : order.size() - 1;
    std::size_t size = kHead.size() + kMiddle.size() + meta_text.size() + 1 + commas;
    for (const auto& kept : kept_) size += kept.size;
    // Every byte but the issues' texts is written here; those fill the gaps left for them.
    text_.reserve(size + vaxo_tasks::kResultTextRoom);
    text_.resize(size);
    places_.assign(kept_.size(), 0);
    std::size_t at = 0;
    std::memcpy(text_.data(), kHead.data(), kHead.size());
    at += kHead.size();
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i != 0) text_[at++] = ',';
      places_[order[i]] = at;
      at += kept_[order[i]].size;
    }
    std::memcpy(text_.data() + at, kMiddle.data(), kMiddle.size());
    at += kMiddle.size();
    std::memcpy(text_.data() + at, meta_text.data(), meta_text.size());
    at += meta_text.size();
    text_[at++] = '}';
    if (at != size) throw std::logic_error("The answer's layout does not add up");
    std::string().swap(keys_);
    second_ = true;
    next_ = 0;
  }

  // The answer, once the second reading has written every issue.
  std::string answer_of_second_reading() {
    if (next_ != kept_.size()) throw ReadingsDiffer();
    std::vector<Kept>().swap(kept_);
    std::vector<std::size_t>().swap(places_);
    return std::move(text_);
  }

  // The answer's text, {"data", "meta"}, with room for a worker's record around it.
  std::string answer(Json repositories, Json errors) {
    const std::vector<std::size_t> order = answer_order();
    const std::string meta_text = json_text(meta_of(std::move(repositories), std::move(errors)));
    constexpr std::string_view kHead = R"({"data":[)";
    constexpr std::string_view kMiddle = R"(],"meta":)";
    std::size_t size = kHead.size() + kMiddle.size() + meta_text.size() + 1 + order.size();
    for (const auto& kept : kept_) size += kept.size;
    std::string text;
    text.reserve(size + vaxo_tasks::kResultTextRoom);
    text.append(kHead);
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i != 0) text.push_back(',');
      text.append(piece_of(kept_[order[i]]));
    }
    text.append(kMiddle).append(meta_text).push_back('}');
    std::vector<Kept>().swap(kept_);
    std::vector<Block>().swap(blocks_);
    std::vector<std::string>().swap(candidates_);
    std::vector<std::string>().swap(owned_keys_);
    return text;
  }

 private:
  Json meta_of(Json repositories, Json errors) {
    Json meta = vaxo_core::object_with_capacity(5);
    meta["repositories"] = std::move(repositories);
    meta["total"] = count_;
    meta["creator_summary"] = creators_.on ? summary(creators_) : Json(nullptr);
    meta["assignee_summary"] = assignees_.on ? summary(assignees_) : Json(nullptr);
    meta["errors"] = std::move(errors);
    return meta;
  }

  enum class Kind { Record, List, ProjectDetails, Unknown };
  struct Field {
    std::string name;
    std::string key_text;  // the key as written, and ":"
    Kind kind;
  };
  // An issue's sort key: its text under the sort field, none when it has no text there.
  struct Key {
    bool set = false;
    std::string_view text;
  };
  // Where a kept issue's output map text lies (a block's bytes, or with `summarize` its
  // candidate text), and its sort key: bytes of that text (when their JSON text holds no
  // escape), else an owned copy.
  struct Kept {
    std::size_t seq = 0;  // place in merged order
    std::uint32_t block = 0;
    enum class KeyAt : unsigned char { None, Piece, Owned } key_at = KeyAt::None;
    std::size_t offset = 0, size = 0;
    std::size_t key_offset = 0, key_size = 0;  // in the piece, or owned_keys_[key_offset]
  };
  // The texts of the kept issues, one after another in blocks: a few large allocations rather
  // than one per issue (a text longer than half a block gets a block of its own).
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0, capacity = 0;
  };
  static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
  struct Tally {
    std::string person;
    std::int64_t count = 0;
    std::set<std::uint32_t> repositories;
    // Where the person first comes in the sorted issues: that issue's key and merged place,
    // and the place in its list of persons.
    bool key_set = false;
    std::string key;
    std::size_t seq = 0;
    std::size_t inner = 0;
  };
  struct Summary {
    bool on = false;
    std::vector<Tally> tallies;
    std::unordered_map<std::string, std::size_t> index;
  };

  void store_piece(Kept& kept) {
    if (blocks_.empty() || blocks_.back().capacity - blocks_.back().size < scratch_.size()) {
      const std::size_t capacity = scratch_.size() > kBlockBytes / 2 ? scratch_.size() : kBlockBytes;
      blocks_.push_back(Block{std::make_unique_for_overwrite<char[]>(capacity), 0, capacity});
    }
    Block& block = blocks_.back();
    std::memcpy(block.bytes.get() + block.size, scratch_.data(), scratch_.size());
    kept.block = static_cast<std::uint32_t>(blocks_.size() - 1);
    kept.offset = block.size;
    kept.size = scratch_.size();
    block.size += scratch_.size();
  }

  void set_key(Kept& kept, std::optional<std::size_t> key_at, std::optional<std::string_view> raw_key,
               std::size_t owned_slot) {
    if (!raw_key) return;
    if (key_at) {
      kept.key_at = Kept::KeyAt::Piece;
      kept.key_offset = *key_at;
      kept.key_size = raw_key->size();
      return;
    }
    kept.key_at = Kept::KeyAt::Owned;
    kept.key_offset = owned_slot;
    if (owned_slot == owned_keys_.size()) {
      owned_keys_.emplace_back(*raw_key);
    } else {
      owned_keys_[owned_slot] = std::string(*raw_key);
    }
  }

  std::string_view piece_of(const Kept& kept) const {
    if (summarize_) return candidates_[kept.block];
    return std::string_view(blocks_[kept.block].bytes.get() + kept.offset, kept.size);
  }
  Key key_of(const Kept& kept) const {
    switch (kept.key_at) {
      case Kept::KeyAt::Piece: return {true, piece_of(kept).substr(kept.key_offset, kept.key_size)};
      case Kept::KeyAt::Owned:
        if (two_readings_) return {true, std::string_view(keys_).substr(kept.key_offset, kept.key_size)};
        return {true, owned_keys_[kept.key_offset]};
      default: return {};
    }
  }
  // The order of _sort_search_issues: by key, an issue without one lowest, descending for
  // "desc"; `comes_first` is strict, ties keep merged order.
  bool lower(const Key& a, const Key& b) const { return b.set && (!a.set || a.text < b.text); }
  bool comes_first(const Key& a, const Key& b) const { return descending_ ? lower(b, a) : lower(a, b); }
  bool before(const Key& a, std::size_t a_seq, const Key& b, std::size_t b_seq) const {
    if (comes_first(a, b)) return true;
    if (comes_first(b, a)) return false;
    return a_seq < b_seq;
  }

  // Writes the output map of the record into `piece`. `raw_key` is set to the record's text
  // under the sort field when it has one, and the result is where that text lies in `piece`
  // when it is written there as it is (no escape), else none.
  std::optional<std::size_t> write_output_issue(const Json& issue, const std::string* details, std::string& piece,
                                                std::optional<std::string_view>& raw_key) const {
    std::optional<std::size_t> key_at;
    piece.push_back('{');
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const Field& field = fields_[i];
      if (i != 0) piece.push_back(',');
      piece.append(field.key_text);
      const std::size_t value_at = piece.size();
      const Json* value = nullptr;
      switch (field.kind) {
        case Kind::List:
        case Kind::Record: {
          const auto it = issue.find(field.name);
          if (it != issue.end()) {
            value = &*it;
            write_json(*it, piece);
          } else {
            piece.append(field.kind == Kind::List ? "[]" : "null");
          }
          break;
        }
        case Kind::ProjectDetails:
          piece.append(details != nullptr ? *details : std::string("null"));
          break;
        case Kind::Unknown:
          piece.append("null");
          break;
      }
      if (i == sort_at_ && value != nullptr && value->is_string()) {
        const std::string& raw = value->get_ref<const std::string&>();
        raw_key = raw;
        const std::string_view written = std::string_view(piece).substr(value_at);
        if (written.size() == raw.size() + 2 && written.substr(1, raw.size()) == raw) key_at = value_at + 1;
      }
    }
    piece.push_back('}');
    return key_at;
  }

  std::uint32_t repository_id(const Json& value) {
    std::string text = as_text(value);
    const auto [it, added] = repository_ids_.try_emplace(text, static_cast<std::uint32_t>(repository_names_.size()));
    if (added) repository_names_.push_back(std::move(text));
    return it->second;
  }

  // Counts the issue's persons under `name` as count_items does over the sorted issues: a list
  // counts each element, anything else once; empty values are skipped.
  void count_person(Summary& summary, const Json& issue, const char* name, std::optional<std::uint32_t> repository,
                    const Key& key, std::size_t seq) {
    if (!summary.on) return;
    const auto it = issue.find(name);
    const Json& entry = it == issue.end() ? kNull : *it;
    if (is_empty_value(entry)) return;
    const auto count_one = [&](const Json& value, std::size_t inner) {
      std::string person = as_text(value);
      const auto [at, added] = summary.index.try_emplace(person, summary.tallies.size());
      if (added) {
        summary.tallies.push_back(Tally{std::move(person), 0, {}, key.set, std::string(key.text), seq, inner});
      }
      Tally& tally = summary.tallies[at->second];
      if (!added && tally.seq != seq && comes_first(key, Key{tally.key_set, tally.key})) {
        tally.key_set = key.set;
        tally.key = std::string(key.text);
        tally.seq = seq;
        tally.inner = inner;
      }
      ++tally.count;
      if (repository) tally.repositories.insert(*repository);
    };
    if (entry.is_array()) {
      std::size_t inner = 0;
      for (const auto& value : entry) count_one(value, inner++);
    } else {
      count_one(entry, 0);
    }
  }

  Json summary(Summary& of) const {
    std::vector<Tally>& tallies = of.tallies;
    std::sort(tallies.begin(), tallies.end(), [this](const Tally& a, const Tally& b) {
      if (a.seq != b.seq) return before(Key{a.key_set, a.key}, a.seq, Key{b.key_set, b.key}, b.seq);
      return a.inner < b.inner;
    });
    std::stable_sort(tallies.begin(), tallies.end(), [](const Tally& a, const Tally& b) { return a.count > b.count; });
    vaxo_json::ObjectBuilder result(tallies.size());
    for (auto& tally : tallies) {
      std::vector<std::string_view> names;
      names.reserve(tally.repositories.size());
      for (const auto id : tally.repositories) names.push_back(repository_names_[id]);
      std::sort(names.begin(), names.end());
      Json repositories = Json::array();
      for (const auto name : names) repositories.push_back(std::string(name));
      result.set(tally.person, Json{{"total_items", tally.count}, {"repositories", std::move(repositories)}});
    }
    return result.take();
  }

  inline static const Json kNull = nullptr;

  std::vector<Field> fields_;
  std::size_t sort_at_ = static_cast<std::size_t>(-1);
  bool descending_;
  bool summarize_;
  bool with_repositories_ = false;
  std::size_t count_ = 0;
  std::string scratch_;  // the output map being written
  std::vector<Kept> kept_;
  std::vector<Block> blocks_;
  std::vector<std::string> candidates_;  // with `summarize`: the texts of the first issues so far
  std::vector<std::string> owned_keys_;
  // On two readings: the kept issues' sort keys one after another, then the answer being filled
  // and each issue's place in it (by merged order), and the next issue of the second reading.
  bool two_readings_ = false;
  bool second_ = false;
  std::string keys_;
  std::string text_;
  std::vector<std::size_t> places_;
  std::size_t next_ = 0;
  Summary creators_, assignees_;
  std::unordered_map<std::string, std::uint32_t> repository_ids_;
  std::vector<std::string> repository_names_;
};

// What a fetch result holds besides its issues, as read from its text: kept for a repository
// named at several places, whose one fetch is handed over at each (its parts' texts are compared,
// so a result that differs is read again).
struct ResultHead {
  std::string details_text, error_text;
  Json repository;
  ProjectDetailsTexts details;
  Json error;
};

struct MergeState {
  AnswerWriter& writer;
  Json& repositories;
  Json& errors;
  const std::optional<DateTime>& since;
  const std::optional<DateTime>& until;
  bool quiet = false;  // the second of two readings
  // The repository as the search named it at the result's place, when it is spelled otherwise
  // than the repository its shared fetch ran for (equal but for letter case): the result and its
  // records are answered under this spelling, as that place's own fetch would have answered.
  const std::string* spelling = nullptr;
  // The heads of the results read so far, by their repository's text.
  std::unordered_map<std::string, ResultHead, vaxo_json::KeyedTextHash> heads = {};
  const std::string* last_key = nullptr;  // the head read last (a name repeated in a row)
  ResultHead* last_head = nullptr;
};

// The records' visitor of one fetch result: each record as it is, or under the place's spelling.
template <class Keep>
auto respelled(const MergeState& state, const Json& fetched_repository, Keep&& keep) {
  const bool respell = state.spelling != nullptr && fetched_repository != *state.spelling;
  return [&state, respell, keep](const Json& issue) {
    if (!respell || !issue.is_object() || !issue.contains("repository")) return keep(issue);
    Json copy = issue;
    copy["repository"] = *state.spelling;
    keep(copy);
  };
}

// The repository a fetch result is answered under.
Json answered_repository(const MergeState& state, const Json& fetched_repository) {
  return state.spelling != nullptr ? Json(*state.spelling) : fetched_repository;
}

void keep_error(const Json& error, Json& errors) {
  if (error.is_string() && !error.get_ref<const std::string&>().empty()) errors.push_back(error);
}

// One fetch result given as a value.
void merge_fetch_result(const Json& result, MergeState& state) {
  if (!result.is_array() || result.size() != 4) throw std::invalid_argument("A fetch result must hold 4 elements");
  const Json& repository = result[0];
  if (!repository.is_string()) throw std::invalid_argument("A fetch result's repository is no text");
  const ProjectDetailsTexts project_details = project_details_texts(result[2]);
  const Json answered = answered_repository(state, repository);
  state.repositories.push_back(answered);
  const Json& issues = result[1];
  if (!issues.is_array()) throw std::invalid_argument("A fetch result's issues are no list");
  for_each_in_window(answered.get_ref<const std::string&>(), state.since, state.until, records_of(issues),
                     respelled(state, repository, [&](const Json& issue) { state.writer.add(issue, project_details); }),
                     state.quiet);
  keep_error(result[3], state.errors);
}

// One fetch result given as its JSON text, read element by element: a text that does not read
// as JSON (malformed, too deep) is no fetch result, as when it is read whole.
void merge_fetch_result_text(std::string_view text, bool checked, MergeState& state) {
  if (!checked && !vaxo_json::accepts(text)) {
    throw std::invalid_argument("A fetch result must hold 4 elements");
  }
  text = vaxo_json::without_byte_order_mark(text);  // the parser skips it there
  std::array<std::string_view, 4> parts;
  std::size_t count = 0;
  const bool array = vaxo_json::for_each_element(text, [&](std::string_view element) {
    if (count < parts.size()) parts[count] = element;
    return ++count <= parts.size();
  });
  if (!array || count != parts.size()) throw std::invalid_argument("A fetch result must hold 4 elements");
  if (state.last_key == nullptr || *state.last_key != parts[0]) {
    const auto place = state.heads.try_emplace(std::string(parts[0])).first;
    state.last_key = &place->first;
    state.last_head = &place->second;
  }
  ResultHead& head = *state.last_head;
  if (head.repository.is_null() || head.details_text != parts[2] || head.error_text != parts[3]) {
    head = ResultHead{};
    head.repository = vaxo_json::parse(parts[0]);
    if (!head.repository.is_string()) throw std::invalid_argument("A fetch result's repository is no text");
    head.details = project_details_texts(parts[2]);
    head.error = vaxo_json::parse(parts[3]);
    head.details_text.assign(parts[2]);
    head.error_text.assign(parts[3]);
  }
  const Json& repository = head.repository;
  const ProjectDetailsTexts& project_details = head.details;
  const Json answered = answered_repository(state, repository);
  state.repositories.push_back(answered);
  if (parts[1].front() != '[') throw std::invalid_argument("A fetch result's issues are no list");
  for_each_in_window(
      answered.get_ref<const std::string&>(), state.since, state.until,
      [list = parts[1]](auto&& visit) {
        vaxo_json::for_each_element(list, [&visit](std::string_view record) { return visit(vaxo_json::parse(record)); });
      },
      respelled(state, repository, [&](const Json& issue) { state.writer.add(issue, project_details); }),
      state.quiet);
  keep_error(head.error, state.errors);
}

// The body behind the callback delivery: (answer's text, callback URLs). The fetch results come
// from `members` when the runner hands them over one at a time, else from the arguments.
std::pair<common::JsonText, Json> merge_search_issues(const Json& args, vaxo_tasks::MemberResults* members) {
  const Json* results = nullptr;
  if (members == nullptr) {
    results = &required_job_argument(args, 0, "results");
    if (!results->is_array()) throw std::invalid_argument("Job argument must be a list: results");
  }
  const auto fields = field_names(required_job_argument(args, 1, "fields"));
  const Json& parameters = required_job_argument(args, 2, "parameters");
  if (!parameters.is_object()) throw std::invalid_argument("Job argument must be an object: parameters");
  const Json& summarize_value = required_job_argument(args, 3, "summarize");
  const bool summarize = !summarize_value.is_null() && flag_argument(summarize_value, "summarize");
  const Json* callback_urls = job_argument(args, 4, "callback_urls");
  // The repository of each result as the search named it (see MergeState::spelling).
  const std::vector<std::string> spellings = text_list_argument(args, 5, "repositories").value_or(std::vector<std::string>{});

  const auto since = optional_datetime(parameters, "since");
  const auto until = optional_datetime(parameters, "until");

  // The results are read twice where they can be (values in the arguments, or members whose
  // holder reads them again), so that the answer is the only large text written.
  AnswerWriter writer(fields, text_or_none(parameters, "sort"), text_or_none(parameters, "direction"), summarize,
                      members == nullptr || members->rewindable());
  Json repositories = Json::array();
  Json errors = Json::array();
  const std::size_t count = members != nullptr ? members->size() : results->size();
  if (!spellings.empty() && spellings.size() != count) {
    throw std::invalid_argument("Job argument repositories must name one repository per fetch result");
  }
  const auto read_results = [&](MergeState& state) {
    for (std::size_t i = 0; i < count; ++i) {
      state.spelling = spellings.empty() ? nullptr : &spellings[i];
      if (members == nullptr) {
        merge_fetch_result((*results)[i], state);
        continue;
      }
      const vaxo_tasks::MemberResult member = members->next();
      if (member.value != nullptr) {
        merge_fetch_result(*member.value, state);
      } else {
        merge_fetch_result_text(member.text, member.checked, state);
      }
    }
  };
  MergeState state{writer, repositories, errors, since, until};
  read_results(state);
  // Read as the sort reads them: a sort or direction that is no text fails the job here.
  optional_text(parameters, "sort");
  optional_text(parameters, "direction");
  if (!writer.two_readings()) {
    return {common::JsonText{writer.answer(std::move(repositories), std::move(errors))},
            callback_urls ? *callback_urls : Json(nullptr)};
  }
  writer.second_reading(std::move(repositories), std::move(errors));
  if (members != nullptr) members->rewind();
  Json read_again = Json::array();
  Json errors_again = Json::array();
  MergeState again{writer, read_again, errors_again, since, until, true};
  read_results(again);
  return {common::JsonText{writer.answer_of_second_reading()}, callback_urls ? *callback_urls : Json(nullptr)};
}

}  // namespace

namespace search_issues_task {

std::pair<std::optional<DateTime>, std::optional<DateTime>> _prepare_date_filters(std::optional<DateTime> since,
                                                                                  std::optional<DateTime> until) {
  if (since && !since->is_aware()) {
    since = as_utc_if_naive(since);
    spdlog::debug("Added since_date filter: {}", vaxo_core::isoformat(*since, ' '));
  }
  if (until) {
    using namespace std::chrono;
    const auto day = floor<days>(until->wall);
    const auto fraction = until->wall - floor<seconds>(until->wall);
    until->wall = day + hours{23} + minutes{59} + seconds{59} + fraction;
    if (!until->is_aware()) {
      until = as_utc_if_naive(until);
      spdlog::debug("Added until_date filter: {}", vaxo_core::isoformat(*until, ' '));
    }
  }
  return {since, until};
}

std::optional<DateTime> _parse_github_datetime(const DateTime& date_time) { return as_utc_if_naive(date_time); }

std::optional<DateTime> _parse_github_datetime(const Json& date_str) {
  if (date_str.is_null() || (date_str.is_string() && date_str.get_ref<const std::string&>().empty())) {
    return std::nullopt;
  }
  if (!date_str.is_string()) {
    spdlog::warn("Failed to parse GitHub datetime: {}. Error: not a text but {}", date_str.dump(),
                 date_str.type_name());
    return std::nullopt;
  }
  std::string text = date_str.get<std::string>();
  if (text.back() == 'Z') {
    for (auto at = text.find('Z'); at != std::string::npos; at = text.find('Z', at + 6)) text.replace(at, 1, "+00:00");
  }
  if (auto parsed = vaxo_core::try_parse_iso8601(text)) return as_utc_if_naive(parsed);
  if (auto parsed = vaxo_core::try_strptime(text, "%Y-%m-%dT%H:%M:%S%z")) return as_utc_if_naive(parsed);
  try {
    return as_utc_if_naive(vaxo_core::strptime(text, "%Y-%m-%dT%H:%M:%S"));
  } catch (const std::exception& e) {
    spdlog::warn("Failed to parse GitHub datetime: {}. Error: {}", text, e.what());
    return std::nullopt;
  }
}

bool _passes_date_filters(const Json& issue, const std::optional<DateTime>& since,
                          const std::optional<DateTime>& until) {
  if (!since && !until) return true;
  const auto it = issue.find("created_at");
  if (it == issue.end()) return true;
  const auto created = _parse_github_datetime(*it);
  if (!created) return true;
  if (since && created->to_sys() < since->to_sys()) return false;
  if (until && created->to_sys() > until->to_sys()) return false;
  return true;
}

bool _should_break_early(const Json& issue, bool check_until, const std::optional<DateTime>& until) {
  if (!check_until || !until) return false;
  const auto it = issue.find("created_at");
  if (it == issue.end()) return false;
  const auto created = _parse_github_datetime(*it);
  return created && created->to_sys() > until->to_sys();
}

Json _extract_issue_data(const Json& issue, const Json& project_details, const std::vector<std::string>& fields) {
  return extract_issue_data(issue, project_details, fields);
}

void _sort_search_issues(Json& all_issues, const std::optional<std::string>& sort,
                         const std::optional<std::string>& direction) {
  const std::string sort_field = sort && *sort == "updated" ? "updated_at" : "created_at";
  const bool descending = direction && *direction == "desc";
  // Keys once per issue; an issue without a text key sorts lowest.
  std::vector<const std::string*> keys(all_issues.size(), nullptr);
  for (std::size_t i = 0; i < all_issues.size(); ++i) {
    const auto it = all_issues[i].find(sort_field);
    if (it != all_issues[i].end() && it->is_string()) keys[i] = &it->get_ref<const std::string&>();
  }
  const auto less = [&keys](std::size_t a, std::size_t b) {
    if (!keys[b]) return false;
    return !keys[a] || *keys[a] < *keys[b];
  };
  std::vector<std::size_t> order(all_issues.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (descending) {
    std::stable_sort(order.begin(), order.end(), [&less](std::size_t a, std::size_t b) { return less(b, a); });
  } else {
    std::stable_sort(order.begin(), order.end(), less);
  }
  // The records moved into their places within the list itself, one cycle of the order at a
  // time, so that no second list of them is made.
  auto& list = all_issues.get_ref<Json::array_t&>();
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    Json held = std::move(list[start]);
    std::size_t at = start;
    while (order[at] != start) {
      const std::size_t from = order[at];
      list[at] = std::move(list[from]);
      order[at] = at;
      at = from;
    }
    list[at] = std::move(held);
    order[at] = at;
  }
}

Json _filter_issue(const Json& issues, const std::string& repository, const std::vector<std::string>& fields,
                   const Json& project_details, const std::optional<DateTime>& since,
                   const std::optional<DateTime>& until) {
  Json kept = Json::array();
  filter_issues_into(kept, issues, repository, fields, project_details, since, until);
  return kept;
}

Json _create_search_issue_return_result(const Json& repositories, Json all_issues,
                                        const std::vector<std::string>& fields, bool summarize) {
  Json result = vaxo_core::object_with_capacity(5);
  result["repositories"] = repositories;
  result["total_issues"] = all_issues.size();
  if (has_field(fields, "creator")) result["creator_summary"] = helper::count_items(all_issues, "creator");
  if (has_field(fields, "assignee")) result["assignee_summary"] = helper::count_items(all_issues, "assignee");
  if (summarize && all_issues.size() > kSummaryLength) {
    all_issues.erase(all_issues.begin() + kSummaryLength, all_issues.end());
  }
  result["issues"] = std::move(all_issues);
  return result;
}

}  // namespace search_issues_task

Json process_repo_issues(vaxo_tasks::TaskContext& context, const Json& args) {
  common::CallbackOptions options{.background = true};
  if (args.is_object()) {
    if (const auto timeout = args.find("__timeout__"); timeout != args.end() && timeout->is_number()) {
      options.timeout = std::chrono::duration<double>(timeout->get<double>());
    }
  }
  const auto merge = common::with_callbacks(
      [&context](const Json& job_args) { return merge_search_issues(job_args, context.member_results); },
      std::move(options));
  // The answer goes on as the text it was written as.
  context.set_result_text(merge(args).text);
  return nullptr;
}

}  // namespace vaxo_server_plugins::github::tasks
