// The project-item listing's processing step: filters, page or value summary, page meta and
// delivery to the callback URLs. Everything here works in memory.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <utility>

#include "vaxo_core/datetime.h"
#include "vaxo_core/text.h"
#include "vaxo_server_plugins/common/callback.h"
#include "vaxo_server_plugins/github/http/cursor_meta.h"
#include "vaxo_server_plugins/github/tasks/get_list_project_items_task.h"

namespace vaxo_server_plugins::github::tasks {

namespace {

namespace gp = gql::project;
using entities::ProjectItem;

// Distance from a whole number under which a number counts as that whole number.
constexpr double kWholeNumberCloseness = 0.01;

// Narrows project items that were already fetched by status, type and two date ranges, then turns
// the rest into one page of items or into counts of values per field. The filters work on pointers
// into the caller's vector, which must therefore outlive the call. The total is taken after the
// filters, so the paging figures describe the matches, not the whole project. `process` pairs the
// answer with the callback URLs, and the public entry point runs it through the callback wrapper.
// An error of the earlier walk does not stop the work; it is reported in the page meta.
std::string bound_text(const std::optional<std::string>& bound) { return bound ? *bound : "None"; }

// Both bounds are inclusive, and an absent one leaves its side open. The comparison is one of
// text, so it follows time only if values and bounds share one sortable format.
bool in_range(const std::string& value, const std::optional<std::string>& start, const std::optional<std::string>& end) {
  return (!start || value >= *start) && (!end || value <= *end);
}

// Null stands for an unknown field name, on which the filter drops every item instead of keeping
// all.
const std::string* date_of(const ProjectItem& item, std::string_view date_field) {
  if (date_field == "created_at") return &item.created_at;
  if (date_field == "updated_at") return &item.updated_at;
  return nullptr;
}

void log_date_filter(std::string_view date_field, const std::optional<std::string>& start,
                     const std::optional<std::string>& end) {
  spdlog::debug("Filtering items by '{}' with range: {} to {}", date_field, bound_text(start), bound_text(end));
}

// A number less than 0.01 away from a whole one loses its fraction, so that both count as one
// value in the summary: 3.004 and 2.995 give "3", while 2.5 stays "2.5".
std::string number_text(double value) {
  // Infinity and NaN must leave first: their distance below would be NaN, for which the >= test is
  // false, and they would reach snprintf.
  if (!std::isfinite(value)) return vaxo_core::python_float_repr(value);
  const double whole = std::round(value);
  if (std::fabs(value - whole) >= kWholeNumberCloseness) return vaxo_core::python_float_repr(value);
  // Rounding -0.004 gives negative zero, which equals 0 but would print as "-0".
  if (whole == 0) return "0";
  // The largest double has 309 digits; with sign and terminator that makes 311 characters, so the
  // buffer holds every finite value.
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.0f", whole);
  return buffer;
}

std::string value_text(const gp::GQLProjectItemFieldValue& field) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        // Tested ahead of the branches because each of them dereferences the value.
        if (!v.value) return "None";
        if constexpr (std::is_same_v<V, gp::GQLProjectItemFieldNumberValue>) {
          return number_text(*v.value);
        } else if constexpr (std::is_same_v<V, gp::GQLProjectItemFieldDateValue>) {
          return vaxo_core::strftime(*v.value, "%Y-%m-%d");
        } else {
          // Every alternative other than number and date lands here, so a new one compiles only if
          // its value converts to std::string.
          return *v.value;
        }
      },
      field.as_variant());
}

// Only `value` is lowered here; the caller lowers the filter once, before its loop.
bool same_lower(const std::string& value, const std::string& lowered_filter) {
  return vaxo_core::unicode_lower(value) == lowered_filter;
}

Json page_meta(std::int64_t page, std::int64_t per_page, std::int64_t total) {
  // Rounds up: 41 items at 20 a page give (41 + 19) / 20 = 3 pages. A `per_page` of 0 or less
  // gives 0 pages instead of a division by zero.
  const std::int64_t total_page = per_page > 0 ? (total + per_page - 1) / per_page : 0;
  Json meta = vaxo_core::object_with_capacity(8);
  meta["page"] = page;
  meta["limit"] = per_page;
  meta["total"] = total;
  meta["total_page"] = total_page;
  meta["has_next"] = page < total_page;
  // Looks at the page number alone: with 3 pages, page 7 has no next page but does have a previous
  // one.
  meta["has_prev"] = page > 1;
  return meta;
}

std::pair<Json, Json> process(const std::vector<ProjectItem>& all, const GetItemsFromProjectParameter& parameter,
                              std::int64_t page, std::int64_t per_page, const std::optional<std::string>& walk_error) {
  std::vector<const ProjectItem*> items;
  items.reserve(all.size());
  for (const auto& item : all) items.push_back(&item);

  // An empty status is still a filter and keeps the items whose status is empty; an empty type,
  // below, means no filter.
  if (parameter.status) {
    spdlog::debug("Filtering by status: {}", *parameter.status);
    const std::string wanted = vaxo_core::unicode_lower(*parameter.status);
    std::erase_if(items, [&](const ProjectItem* item) { return !same_lower(item->status, wanted); });
  }
  if (parameter.type_ && !parameter.type_->empty()) {
    spdlog::debug("Filtering by type: {}", *parameter.type_);
    const std::string wanted = vaxo_core::unicode_lower(*parameter.type_);
    std::erase_if(items, [&](const ProjectItem* item) { return !same_lower(item->type, wanted); });
  }
  // Called without a test for bounds, since with neither of them given every item passes.
  items = _filter_items_by_date(items, "created_at", parameter.created_at_from, parameter.created_at_to);
  items = _filter_items_by_date(items, "updated_at", parameter.updated_at_from, parameter.updated_at_to);

  const auto total = static_cast<std::int64_t>(items.size());
  Json data;
  if (parameter.summarize) {
    // The summary covers all matches; `page` and `per_page` then affect only the meta.
    data = vaxo_model::dump(_summarize_items(items));
  } else {
    spdlog::debug("Pagination: {} total items, page {}, per_page {}", total, page, per_page);
    data = Json::array();
    const std::int64_t start = http::page_start(page, per_page, total);
    // With total 45, start 40 and `per_page` 20 the clamp gives 5, so the end is 45; a negative
    // `per_page` gives an empty page. std::clamp needs limits in order, so `start` must not exceed
    // `total`.
    const std::int64_t end = start + std::clamp<std::int64_t>(per_page, 0, total - start);
    for (std::int64_t i = start; i < end; ++i) data.push_back(items[static_cast<std::size_t>(i)]->model_dump());
  }
  Json meta = page_meta(page, per_page, total);
  // Both members are added only on an error, so their absence means that no walk error was passed
  // in.
  if (walk_error) {
    meta["partial"] = true;
    meta["error"] = *walk_error;
  }
  Json urls = parameter.callback_urls ? Json(*parameter.callback_urls) : Json(nullptr);
  return {Json::array({std::move(data), std::move(meta)}), std::move(urls)};
}

}  // namespace

std::vector<const ProjectItem*> _filter_items_by_date(const std::vector<const ProjectItem*>& items,
                                                      std::string_view date_field,
                                                      const std::optional<std::string>& start_date,
                                                      const std::optional<std::string>& end_date) {
  log_date_filter(date_field, start_date, end_date);
  std::vector<const ProjectItem*> kept;
  kept.reserve(items.size());
  for (const ProjectItem* item : items) {
    const std::string* value = date_of(*item, date_field);
    if (value && in_range(*value, start_date, end_date)) kept.push_back(item);
  }
  return kept;
}

// Unlike the overload for ProjectItem, this one accepts any member name and copies the items it
// keeps. An item that is no object, or whose member is missing or no text, is dropped even when no
// bound is given.
Json _filter_items_by_date(const Json& items, std::string_view date_field, const std::optional<std::string>& start_date,
                           const std::optional<std::string>& end_date) {
  log_date_filter(date_field, start_date, end_date);
  Json kept = Json::array();
  for (const Json& item : items) {
    auto value = item.is_object() ? item.find(std::string(date_field)) : item.end();
    if (value != item.end() && value->is_string() && in_range(value->get_ref<const std::string&>(), start_date, end_date)) {
      kept.push_back(item);
    }
  }
  return kept;
}

// Counts on two levels, field name and then value text. The vectors keep the order of first
// appearance, which an unordered_map would lose; the maps only hold indexes into them.
ProjectSummary _summarize_items(const std::vector<const ProjectItem*>& items,
                                const std::vector<std::string>& excluded_fields) {
  struct FieldCounts {
    std::string name;
    std::vector<std::pair<std::string, std::int64_t>> counts;  // in order of first appearance
    std::unordered_map<std::string, std::size_t> index;
  };
  std::vector<FieldCounts> fields;
  std::unordered_map<std::string, std::size_t> field_index;
  for (const ProjectItem* item : items) {
    for (const auto& value : item->field_values) {
      const std::string& name = gp::field_value_name(value);
      if (std::find(excluded_fields.begin(), excluded_fields.end(), name) != excluded_fields.end()) continue;
      // A new name is stored with fields.size(), the very index the push_back below fills, so the
      // two steps belong together.
      auto [field_at, new_field] = field_index.try_emplace(name, fields.size());
      if (new_field) fields.push_back(FieldCounts{name, {}, {}});
      // Taken after the push_back, which may move the vector's storage.
      FieldCounts& field = fields[field_at->second];
      std::string text = value_text(value);
      // The key is a copy of `text`, so the original can be moved into `counts` afterwards.
      auto [count_at, new_value] = field.index.try_emplace(text, field.counts.size());
      if (new_value) field.counts.emplace_back(std::move(text), 0);
      ++field.counts[count_at->second].second;
    }
  }
  ProjectSummary summary;
  // An item without a value for some field is absent from that field's counts, which may thus add
  // up to less than this.
  summary.total_items = static_cast<std::int64_t>(items.size());
  summary.summary_fields.reserve(fields.size());
  for (auto& field : fields) {
    // Stable, so equal counts keep their order of appearance: b 1, a 3, c 1 becomes a 3, b 1, c 1.
    std::stable_sort(field.counts.begin(), field.counts.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    ProjectSummaryField entry;
    entry.field_name = std::move(field.name);
    // Appends straight to the object's container, with no check for repeated keys; `index` has
    // already made the texts unique. get_ref throws unless `summaries` starts out as an object.
    auto& summaries = entry.summaries.get_ref<Json::object_t&>();
    summaries.reserve(field.counts.size());
    for (auto& [text, count] : field.counts) summaries.emplace_back(std::move(text), count);
    summary.summary_fields.push_back(std::move(entry));
  }
  return summary;
}

Json process_items_from_project_request(const std::vector<ProjectItem>& items,
                                        const GetItemsFromProjectParameter& parameter, std::int64_t page,
                                        std::int64_t per_page, const std::optional<std::string>& walk_error) {
  // Built once, on the first call, and shared by later ones, so nothing belonging to a single
  // request may be captured in it.
  static const auto wrapped = common::with_callbacks(process, common::CallbackOptions{.background = true});
  return wrapped(items, parameter, page, per_page, walk_error);
}

}  // namespace vaxo_server_plugins::github::tasks
