#include "vaxo_json/parallel.h"

#include "vaxo_process/cpus.h"
#include "vaxo_json/scan.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace vaxo_json {

namespace {

// Below these sizes a thread costs more than it saves.
constexpr std::size_t kParallelParseBytes = std::size_t{1} << 20;
constexpr std::size_t kParallelArrayElements = 4096;
constexpr std::size_t kElementsPerPart = 1024;

// The CPUs the process may use (counted once), at most 8.
std::size_t thread_count() {
  static const std::size_t n = std::clamp<std::size_t>(vaxo_process::usable_cpus(), 1, 8);
  return n;
}

// Helper threads running in the process, across all callers: a busy process (many large
// answers at once) gets no more threads than it has cores, and each caller then does its
// own share.
std::atomic<std::size_t> helpers_running{0};

// Takes up to `wanted` helper threads from what the process has left.
std::size_t take_helpers(std::size_t wanted) {
  const std::size_t cap = thread_count() - 1;
  std::size_t running = helpers_running.load(std::memory_order_relaxed);
  for (;;) {
    const std::size_t granted = running >= cap ? 0 : std::min(wanted, cap - running);
    if (granted == 0) return 0;
    if (helpers_running.compare_exchange_weak(running, running + granted, std::memory_order_relaxed)) return granted;
  }
}


using Serializer = nlohmann::detail::serializer<Json>;

void write_plain(const Json& value, std::string& out, Json::error_handler_t errors) {
  Serializer serializer(nlohmann::detail::output_adapter<char, std::string>(out), ' ', errors);
  serializer.dump(value, false, false, 0);
}

// A text that nlohmann writes as its bytes between quotes: printable ASCII without '"' or '\\'.
bool plain_text(const std::string& text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || byte == '"' || byte == '\\') return false;
  }
  return true;
}

// One element of a long array: a plain text copied as it stands, anything else through the
// part's serializer (the bytes are the same either way).
void write_element(Serializer& serializer, const Json& element, std::string& out) {
  if (element.is_string()) {
    const auto& text = element.get_ref<const std::string&>();
    if (plain_text(text)) {
      out.push_back('"');
      out.append(text);
      out.push_back('"');
      return;
    }
  }
  serializer.dump(element, false, false, 0);
}

// Whether an array long enough to be written in parts lies within the value's objects, at
// most kMaxWriteDepth levels down (arrays' elements are not searched).
constexpr std::size_t kMaxWriteDepth = 3;

bool holds_long_array(const Json& value, std::size_t depth) {
  if (value.is_array()) return value.size() >= kParallelArrayElements;
  if (!value.is_object() || depth >= kMaxWriteDepth) return false;
  for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
    if (holds_long_array(member, depth + 1)) return true;
  }
  return false;
}

void write(const Json& value, std::string& out, Json::error_handler_t errors, std::size_t depth = 0) {
  if (thread_count() == 1 || !holds_long_array(value, depth)) {
    write_plain(value, out, errors);
    return;
  }
  if (value.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
      if (!first) out.push_back(',');
      first = false;
      write_plain(Json(key), out, errors);
      out.push_back(':');
      write(member, out, errors, depth + 1);
    }
    out.push_back('}');
    return;
  }
  const std::size_t threads = thread_count();
  const auto& elements = value.get_ref<const Json::array_t&>();
  const std::size_t parts = (elements.size() + kElementsPerPart - 1) / kElementsPerPart;
  std::vector<std::string> texts(parts);
  run_on_threads(parts, std::min(threads, parts), [&](std::size_t part) {
    const std::size_t begin = part * kElementsPerPart;
    const std::size_t end = std::min(elements.size(), begin + kElementsPerPart);
    std::string& text = texts[part];
    // One serializer for the part: making one costs more than writing a short element.
    Serializer serializer(nlohmann::detail::output_adapter<char, std::string>(text), ' ', errors);
    for (std::size_t i = begin; i < end; ++i) {
      if (i != begin) text.push_back(',');
      write_element(serializer, elements[i], text);
    }
  });
  std::size_t size = out.size() + parts + 1;
  for (const auto& text : texts) size += text.size();
  out.reserve(size);
  out.push_back('[');
  for (std::size_t part = 0; part < parts; ++part) {
    if (part != 0) out.push_back(',');
    out.append(texts[part]);
    std::string().swap(texts[part]);
  }
  out.push_back(']');
}

// ---- reading: the largest array, split into its elements

constexpr std::size_t kParallelTextBytes = std::size_t{4} << 20;
constexpr std::size_t kMinElementBytes = 256;  // below this, a parser per element costs more
constexpr std::size_t kMaxSplitDepth = 3;       // the array lies at most this deep

// One step from the top to the array: a member (its key as written, quotes included) or an
// element.
struct Step {
  std::string_view key;  // empty for an element
  std::size_t index = 0;
};

struct Container {
  bool object = false;
  bool expect_key = false;
  std::size_t start = 0;
  std::size_t index = 0;
  std::string_view key;
};

struct Candidate {
  std::size_t begin = 0;  // the '['
  std::size_t end = 0;    // one past the ']'
  std::vector<Step> path;
};

// The largest array at most kMaxSplitDepth deep, with its path; none when the text does not
// scan as JSON (the parser then reports it).
std::optional<Candidate> largest_array(std::string_view text) {
  std::vector<Container> stack;
  std::optional<Candidate> best;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '"': {
        const std::size_t end = string_end(text, i);
        if (end == std::string_view::npos) return std::nullopt;
        if (!stack.empty() && stack.back().object && stack.back().expect_key) {
          stack.back().key = text.substr(i, end - i);
          stack.back().expect_key = false;
        }
        i = end - 1;
        break;
      }
      case '{':
      case '[':
        stack.push_back({c == '{', c == '{', i, 0, {}});
        break;
      case '}':
      case ']': {
        if (stack.empty() || stack.back().object != (c == '}')) return std::nullopt;
        const Container closed = stack.back();
        stack.pop_back();
        if (!closed.object && stack.size() < kMaxSplitDepth && (!best || i + 1 - closed.start > best->end - best->begin)) {
          Candidate candidate{closed.start, i + 1, {}};
          for (const auto& outer : stack) candidate.path.push_back({outer.object ? outer.key : std::string_view(), outer.index});
          best = std::move(candidate);
        }
        break;
      }
      case ',':
        if (!stack.empty()) {
          if (stack.back().object) {
            stack.back().expect_key = true;
          } else {
            ++stack.back().index;
          }
        }
        break;
      default:
        break;
    }
  }
  if (!stack.empty()) return std::nullopt;
  return best;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The elements of the array text[begin, end) (brackets included), as spans; none when one is
// empty or starts with a byte order mark.
std::optional<std::vector<std::string_view>> elements_of(std::string_view text, std::size_t begin, std::size_t end) {
  std::vector<std::string_view> elements;
  std::size_t depth = 0;
  std::size_t start = begin + 1;
  const auto add = [&](std::size_t stop) {
    const std::string_view element = text.substr(start, stop - start);
    if (element.find_first_not_of(" \t\r\n") == std::string_view::npos) return false;
    // The parser skips a byte order mark at the start of its input: inside the array the whole
    // text's parser refuses it, so such an element is left to that parser.
    if (element.starts_with(kByteOrderMark)) return false;
    elements.push_back(element);
    return true;
  };
  for (std::size_t i = begin + 1; i + 1 < end; ++i) {
    const char c = text[i];
    if (c == '"') {
      i = string_end(text, i) - 1;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      if (!add(i)) return std::nullopt;
      start = i + 1;
    }
  }
  if (!add(end - 1)) return std::nullopt;
  return elements;
}

// The text that stands for the array while the rest is read.
constexpr std::string_view kMarker = R"("vaxo_json:split")";

// Members written in the text's objects (strings in key position).
std::size_t keys_written(std::string_view text) {
  std::size_t keys = 0;
  for_each_key(text, [&keys](std::string_view) { return ++keys != 0; });
  return keys;
}

// Members held by the value's objects.
std::size_t members_held(const Json& value) {
  std::size_t members = 0;
  if (value.is_object()) {
    members += value.size();
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) members += members_held(member);
  } else if (value.is_array()) {
    for (const auto& element : value.get_ref<const Json::array_t&>()) members += members_held(element);
  }
  return members;
}

// The value the path leads to, or null.
Json* follow(Json& root, const std::vector<Step>& path) {
  Json* at = &root;
  for (const auto& step : path) {
    if (at->is_object()) {
      const Json key = parse(step.key);
      if (!key.is_string()) return nullptr;
      const auto it = at->find(key.get_ref<const std::string&>());
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      if (step.index >= at->size()) return nullptr;
      at = &(*at)[step.index];
    } else {
      return nullptr;
    }
  }
  return at;
}

// The value read on several threads, or none when the text does not lend itself to it (or
// anything in it fails to read: the one-thread parser then gives the error).
std::optional<Json> parse_split(std::string_view text) {
  const std::size_t threads = thread_count();
  if (threads == 1 || text.size() < kParallelTextBytes) return std::nullopt;
  auto candidate = largest_array(text);
  if (!candidate || candidate->end - candidate->begin < text.size() / 2) return std::nullopt;
  auto elements = elements_of(text, candidate->begin, candidate->end);
  if (!elements || elements->size() < threads ||
      (candidate->end - candidate->begin) / elements->size() < kMinElementBytes) {
    return std::nullopt;
  }
  std::string skeleton;
  skeleton.reserve(candidate->begin + kMarker.size() + (text.size() - candidate->end));
  skeleton.append(text.substr(0, candidate->begin)).append(kMarker).append(text.substr(candidate->end));
  try {
    Json root = parse(skeleton);
    // A key written twice keeps its last value: the array's place may then be another value's.
    if (members_held(root) != keys_written(skeleton)) return std::nullopt;
    Json* place = follow(root, candidate->path);
    if (place == nullptr || *place != parse(kMarker)) return std::nullopt;
    Json array = Json::array();
    auto& values = array.get_ref<Json::array_t&>();
    values.resize(elements->size());
    const std::size_t per_part = std::max<std::size_t>(1, elements->size() / (threads * 4));
    const std::size_t parts = (elements->size() + per_part - 1) / per_part;
    run_on_threads(parts, std::min(threads, parts), [&](std::size_t part) {
      const std::size_t begin = part * per_part;
      const std::size_t end = std::min(elements->size(), begin + per_part);
      for (std::size_t i = begin; i < end; ++i) values[i] = parse((*elements)[i]);
    });
    *place = std::move(array);
    return root;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

void run_on_threads(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& task) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failed{count};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  const auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) {
      if (i > first_failed.load(std::memory_order_relaxed)) continue;
      try {
        task(i);
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        if (i < first_failed.load(std::memory_order_relaxed)) {
          first_failed.store(i, std::memory_order_relaxed);
          failure = std::current_exception();
        }
      }
    }
  };
  const std::size_t granted = threads > 1 ? take_helpers(threads - 1) : 0;
  std::vector<std::thread> helpers;
  helpers.reserve(granted);
  try {
    for (std::size_t t = 0; t < granted; ++t) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // No thread to be had: the ones started and this one do the work.
  }
  work();
  for (auto& helper : helpers) helper.join();
  helpers_running.fetch_sub(granted, std::memory_order_relaxed);
  if (failure) std::rethrow_exception(failure);
}

Json parse_large(std::string_view text, std::size_t max_depth) {
  if (!nesting_within(text, max_depth)) return parse(text, max_depth);  // refused as parse refuses it
  if (auto value = parse_split(text)) return std::move(*value);
  return parse(text, max_depth);
}

std::vector<Json> parse_each_or_discarded(const std::vector<std::string_view>& texts, std::size_t max_depth) {
  std::vector<Json> values(texts.size());
  std::size_t bytes = 0;
  for (const auto text : texts) bytes += text.size();
  const std::size_t threads =
      bytes < kParallelParseBytes ? 1 : std::min(thread_count(), texts.size());
  run_on_threads(texts.size(), std::max<std::size_t>(threads, 1),
                 [&](std::size_t i) { values[i] = parse_or_discarded(texts[i], max_depth); });
  return values;
}

std::string dump(const Json& value, Json::error_handler_t errors) {
  std::string out;
  write(value, out, errors);
  return out;
}

void dump(const Json& value, std::string& out, Json::error_handler_t errors) { write(value, out, errors); }

}  // namespace vaxo_json
