#pragma once
// How the store's code reads a driver's error (internal to vaxo_core; Database::Lease::fail is
// its one user): whether the store itself failed, and what of the error may be logged.
#include <soci/soci.h>

#include <string>

namespace vaxo_core {

// Whether the driver's error `e`, raised on `session`, means the store itself failed rather than
// answered: PostgreSQL's connection lost (CONNECTION_BAD, no connection) or refused, a server
// shutting down, out of resources, failing its disk or internals (SQLSTATE classes 08, 53, 57,
// 58, XX), a statement or lock time-out (57014, 55P03); SQLite's file busy or locked past the
// busy time-out, unopenable, unreadable, read-only, moved, corrupt, full, or memory out.
bool is_store_failure(const soci::soci_error& e, soci::session& session);

// What of `e` may be logged: the driver's message on one line (without the statement and its
// parameter values, which SOCI adds as context, and without PostgreSQL's fields after the
// primary message: DETAIL quotes a key's values, QUERY and LINE the statement), `password`
// masked, PostgreSQL's SQLSTATE after it, at most 300 bytes.
std::string driver_summary(const soci::soci_error& e, const std::string& password);

// The password written in a store URL (between the scheme's user and "@"), or "".
std::string url_password(const std::string& url);

}  // namespace vaxo_core
