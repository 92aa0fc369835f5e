#include "vaxo_server_plugins/google_mail/utils/mime_types.h"

#include <array>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "vaxo_core/text.h"

namespace vaxo_server_plugins::google_mail::utils {
namespace {

// Suffixes that name a compression of the file rather than its type.
constexpr std::array<std::string_view, 5> kCompressionSuffixes = {".gz", ".Z", ".bz2", ".xz", ".br"};

struct MimeTable {
  std::unordered_map<std::string, std::string> type_by_suffix;     // ".pdf" -> "application/pdf"
  std::unordered_map<std::string, std::string> suffix_by_type;     // first suffix listed per type
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

MimeTable load_table() {
  MimeTable table;
  std::ifstream in(kMimeTypesPath);
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string type;
    if (!(words >> type)) continue;
    std::string suffix;
    while (words >> suffix) {
      std::string dotted = "." + suffix;
      table.type_by_suffix[dotted] = type;  // a later line wins, as in the file's own order of use
      table.suffix_by_type.emplace(ascii_lower(type), dotted);
    }
  }
  return table;
}

const MimeTable& table() {
  static const MimeTable loaded = load_table();
  return loaded;
}

// (stem, suffix) of a path's last component: the suffix from its last dot, unless that dot only
// starts a run of leading dots (".profile" has no suffix).
std::pair<std::string_view, std::string_view> split_suffix(std::string_view name) {
  auto slash = name.rfind('/');
  auto start = slash == std::string_view::npos ? 0 : slash + 1;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < start) return {name, {}};
  for (auto i = start; i < dot; ++i)
    if (name[i] != '.') return {name.substr(0, dot), name.substr(dot)};
  return {name, {}};
}

bool is_compression_suffix(std::string_view suffix) {
  for (auto known : kCompressionSuffixes)
    if (suffix == known) return true;
  std::string lower = ascii_lower(suffix);
  for (auto known : kCompressionSuffixes)
    if (lower == ascii_lower(known)) return true;
  return false;
}

}  // namespace

std::optional<std::string> guess_type(std::string_view filename) {
  auto [stem, suffix] = split_suffix(filename);
  if (!suffix.empty() && is_compression_suffix(suffix)) suffix = split_suffix(stem).second;
  if (suffix.empty()) return std::nullopt;
  const auto& types = table().type_by_suffix;
  if (auto it = types.find(std::string(suffix)); it != types.end()) return it->second;
  if (auto it = types.find(ascii_lower(suffix)); it != types.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> guess_extension(std::string_view mime_type) {
  const auto& suffixes = table().suffix_by_type;
  if (auto it = suffixes.find(ascii_lower(mime_type)); it != suffixes.end()) return it->second;
  return std::nullopt;
}

}  // namespace vaxo_server_plugins::google_mail::utils
