#pragma once
// Where a SQLite database of the SQL plug-in lies: under the folder named by the environment
// setting VAXO_SQLITE_ROOT, in the owner's own folder <root>/<client id>/<user id>/ (the root
// itself for the program's own tools, which have no owner), and nowhere else.
#include <string>

#include "vaxo_server_plugins/sql/service/engine.h"

namespace vaxo_server_plugins::sql::service::detail {

// The sqlite file for a URL path, inside the owner's folder under VAXO_SQLITE_ROOT (the root
// itself without an owner); ":memory:" for an in-memory one. The root is resolved once for each
// value of the setting and held open; the owner's folder and the folders the name asks for are
// made (mode 0700) as they are walked from there, links not followed. A name through a link,
// or with "." or "..", is resolved and must still lie in the owner's folder. Throws ArgumentError.
std::string sqlite_file(const std::string& path, const DatabaseOwner* owner);

// The name of the SQLite VFS to open a file of sqlite_file with (nullptr: the default one). It
// is the default VFS, except that a name in the form sqlite_file gives (absolute, no empty, "."
// or ".." part) is taken as the file's full name, links not looked for again. Registered on
// first use.
const char* placed_file_vfs();

}  // namespace vaxo_server_plugins::sql::service::detail
