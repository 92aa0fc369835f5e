#pragma once
// Where a SQLite database of the SQL plug-in lies: under the folder named by the environment
// setting VAXO_SQLITE_ROOT, in the owner's own folder <root>/<client id>/<user id>/ (the root
// itself for the program's own tools, which have no owner), and nowhere else.
#include <string>

#include "vaxo_server_plugins/sql/service/engine.h"

namespace vaxo_server_plugins::sql::service::detail {

// The sqlite file for a URL path, inside the owner's folder under VAXO_SQLITE_ROOT (the root
// itself without an owner); ":memory:" for an in-memory one. `folder` receives the folder.
// Throws ArgumentError.
std::string sqlite_file(const std::string& path, const DatabaseOwner* owner, std::string& folder);

}  // namespace vaxo_server_plugins::sql::service::detail
