#include "vaxo_server_plugins/sql/service/sqlite_file.h"

#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "vaxo_server_plugins/sql/service/url.h"

namespace vaxo_server_plugins::sql::service::detail {
namespace {

namespace fs = std::filesystem;

bool is_uuid_text(std::string_view text) {
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
}

}  // namespace

std::string sqlite_file(const std::string& path, const DatabaseOwner* owner, std::string& folder) {
  const char* root_setting = std::getenv("VAXO_SQLITE_ROOT");
  if (root_setting == nullptr || *root_setting == '\0')
    throw ArgumentError("SQLite databases are not enabled on this server (VAXO_SQLITE_ROOT is not set)");
  // "sqlite:///name.db": the path after the authority's "/" is the file.
  std::string file = path.empty() ? std::string() : percent_decode(path.substr(1));
  if (file.empty() || file == ":memory:") return ":memory:";
  if (file.find('"') != std::string::npos || file.find('\0') != std::string::npos || file.rfind("file:", 0) == 0)
    throw ArgumentError("SQLite database path is not allowed");
  // realpath(3) resolves as fs::canonical does, at a fraction of its cost; this runs on every
  // query.
  char resolved_text[PATH_MAX];
  struct stat info{};
  if (::realpath(root_setting, resolved_text) == nullptr || ::stat(resolved_text, &info) != 0 || !S_ISDIR(info.st_mode))
    throw ArgumentError("SQLite databases are not available: the folder named by VAXO_SQLITE_ROOT does not exist");
  std::string base = resolved_text;
  if (owner != nullptr) {
    if (!is_uuid_text(owner->client_id) || !is_uuid_text(owner->user_id))
      throw ArgumentError("SQLite database folder is not available");
    if (base.back() != '/') base += '/';
    base += owner->client_id;
    base += '/';
    base += owner->user_id;
  }
  // A relative path lies in the folder; an absolute one must name a file in it already.
  const std::string candidate = file.front() == '/' ? file : base + (base.back() == '/' ? "" : "/") + file;
  // Resolves symbolic links of every part that exists, so a link cannot lead outside.
  std::string resolved;
  if (::realpath(candidate.c_str(), resolved_text) != nullptr) {
    resolved = resolved_text;
  } else {
    // Not there (yet): the parts that exist are resolved and the rest appended.
    std::error_code ec;
    resolved = fs::weakly_canonical(candidate, ec).string();
    if (ec) throw ArgumentError("SQLite database path is not allowed");
  }
  const bool inside = resolved.size() > base.size() && resolved.compare(0, base.size(), base) == 0 &&
                      (base.back() == '/' || resolved[base.size()] == '/');
  if (!inside) throw ArgumentError("SQLite database path must lie inside the configured SQLite folder");
  folder = std::move(base);
  return resolved;
}

}  // namespace vaxo_server_plugins::sql::service::detail
