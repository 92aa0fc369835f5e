/*
 * Keeps integration records in the vaxo_integrations table and moves their credential text between
 * sealed form in the database and clear form in memory. One-record look-ups run on prepared
 * statements that stay with the leased session, through SQLite's own API or SOCI according to the
 * dialect; lists go through query, which builds its SQL per call. Sealing is done before a session
 * is taken, and opening after it is given back. Writes that need more than one statement run in a
 * WriteTransaction, while a single update or delete uses the affected-row count to notice a
 * missing record.
 */
#include "vaxo_core/integration.h"

#include <soci/sqlite3/soci-sqlite3.h>

#include "vaxo_json/parse.h"

#include "vaxo_core/crypto.h"
#include "vaxo_core/database.h"
#include "vaxo_core/encryption.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/json.h"
#include "vaxo_core/store_failure.h"
#include "vaxo_core/store_util.h"

namespace vaxo_core {

namespace {

// The readers below take these columns by position, 0 for id up to 9 for updated_at. A change of
// order or number here has to be made in both into lists of LookupStatement, in
// SqliteLookupStatement::run and in query.
constexpr const char* kColumns =
    "SELECT id, client_id, user_id, connector, user_identifier, auth_string, auth_scopes, is_selected, "
    "created_at, updated_at FROM vaxo_integrations";

// Scopes share one text column as a JSON array; parse_scopes is the way back.
std::string scopes_text(const std::vector<std::string>& scopes) { return python_json_dumps(Json(scopes)); }

// A parsed value that is not an array gives no scopes, and elements that are not strings are
// passed over: ["a", 1, "b"] gives a and b.
std::vector<std::string> parse_scopes(const std::string& text) {
  std::vector<std::string> out;
  auto parsed = vaxo_json::parse_or_discarded(text);
  if (parsed.is_array()) {
    for (const auto& s : parsed) {
      if (s.is_string()) out.push_back(s.get<std::string>());
    }
  }
  return out;
}

const char* kNotFound = "Integration not found";

// Values are bound by position, so the order client, user, connector, user identifier must match
// the use lists and the bind calls.
constexpr const char* kByKeys = " WHERE client_id = :c AND user_id = :u AND connector = :n AND user_identifier = :ui";
// Has no ordering of its own because CountStatement appends it to a COUNT query as well.
constexpr const char* kByDefault = " WHERE client_id = :c AND user_id = :u AND connector = :n";
// A selected row (1) sorts ahead of the others (0), then the newest comes first, and id settles
// equal times. With rows created in January (selected), February and March the answer is
// January's; with none selected it is March's.
constexpr const char* kDefaultOrder = " ORDER BY is_selected DESC, created_at DESC, id LIMIT 1";

// One prepared look-up with the variables it is bound to.
struct LookupStatement {
  // SOCI keeps references to these members, so new values are assigned here before each execute
  // and the object must stay at one address; PerSession holds it by pointer.
  std::string client_id, user_id, connector, user_identifier;  // parameters
  // Filled by a fetch and overwritten by the next one that finds a row, so a result has to be
  // copied out before fetching further.
  std::string id, row_client_id, row_user_id, row_connector, row_user_identifier, auth_string, auth_scopes,
      created_at, updated_at;
  int is_selected = 0;
  // Declared last so that it is destroyed first, while the variables it is bound to still exist.
  std::unique_ptr<soci::statement> statement;

  LookupStatement(soci::session& sql, bool by_default) {
    const std::string text = std::string(kColumns) + (by_default ? kByDefault : kByKeys) +
                             (by_default ? kDefaultOrder : " ORDER BY created_at, id");
    // The two forms differ in their binding: the default text has three placeholders and the keyed
    // one four, and the use list must match that number.
    if (by_default) {
      statement = std::make_unique<soci::statement>(
          (sql.prepare << text, soci::into(id), soci::into(row_client_id), soci::into(row_user_id),
           soci::into(row_connector), soci::into(row_user_identifier), soci::into(auth_string), soci::into(auth_scopes),
           soci::into(is_selected), soci::into(created_at), soci::into(updated_at), soci::use(client_id),
           soci::use(user_id), soci::use(connector)));
    } else {
      statement = std::make_unique<soci::statement>(
          (sql.prepare << text, soci::into(id), soci::into(row_client_id), soci::into(row_user_id),
           soci::into(row_connector), soci::into(row_user_identifier), soci::into(auth_string), soci::into(auth_scopes),
           soci::into(is_selected), soci::into(created_at), soci::into(updated_at), soci::use(client_id),
           soci::use(user_id), soci::use(connector), soci::use(user_identifier)));
    }
  }
};

// The same look-up on a SQLite store, on SQLite's own statement: the row is read straight into
// the record, without the per-column conversions of a SOCI statement, and the statement is
// reset when it is read, so that it holds no read open on the session.
class SqliteLookupStatement {
 public:
  // The cast holds only for a session with the SQLite backend; lookup checks the dialect before it
  // constructs one of these.
  SqliteLookupStatement(soci::session& sql, bool by_default)
      : connection_(static_cast<soci::sqlite3_session_backend*>(sql.get_backend())->conn_), by_default_(by_default) {
    const std::string text = std::string(kColumns) + (by_default ? kByDefault : kByKeys) +
                             (by_default ? kDefaultOrder : " ORDER BY created_at, id");
    // The persistent flag tells SQLite that the statement will be kept and reused for a long time.
    if (sqlite_api::sqlite3_prepare_v3(connection_, text.c_str(), static_cast<int>(text.size()),
                                       SQLITE_PREPARE_PERSISTENT, &statement_, nullptr) != SQLITE_OK) {
      // Message and code are copied before the finalize, as a later call on the connection may
      // replace its last error.
      const std::string message = sqlite_api::sqlite3_errmsg(connection_);
      const int code = sqlite_api::sqlite3_errcode(connection_);
      // The destructor does not run when a constructor throws, so the clean-up is done here;
      // finalizing a null statement does nothing.
      sqlite_api::sqlite3_finalize(statement_);
      throw soci::sqlite3_soci_error(message, code);
    }
  }
  ~SqliteLookupStatement() { sqlite_api::sqlite3_finalize(statement_); }
  // The statement handle has one owner; a copy would finalize it a second time.
  SqliteLookupStatement(const SqliteLookupStatement&) = delete;
  SqliteLookupStatement& operator=(const SqliteLookupStatement&) = delete;

  // Binds, takes a single step and copies the row into a record that owns its strings, so the
  // result stays valid after the reset. Rows beyond the first are never stepped to.
  std::optional<ThirdPartyIntegrationAuth> run(const std::string& client_id, const std::string& user_id,
                                               const std::string& connector, const std::string& user_identifier) {
    // Runs on every way out, the throwing ones included, and after the returned record has been
    // built. Without it the next bind would meet a statement still in progress.
    struct Reset {
      sqlite_api::sqlite3_stmt* statement;
      ~Reset() {
        sqlite_api::sqlite3_reset(statement);
        sqlite_api::sqlite3_clear_bindings(statement);
      }
    } reset{statement_};
    bind(1, client_id);
    bind(2, user_id);
    bind(3, connector);
    // The default text has no fourth placeholder, so binding index 4 there would be a range error.
    if (!by_default_) bind(4, user_identifier);
    const int code = sqlite_api::sqlite3_step(statement_);
    // Done at the first step means that no row matched, which is an ordinary answer and not an
    // error.
    if (code == SQLITE_DONE) return std::nullopt;
    if (code != SQLITE_ROW) throw soci::sqlite3_soci_error(sqlite_api::sqlite3_errmsg(connection_), code);
    ThirdPartyIntegrationAuth r;
    r.id = text(0);
    r.client_id = text(1);
    r.user_id = text(2);
    r.connector = text(3);
    r.user_identifier = text(4);
    r.auth_string = text(5);
    r.auth_scopes = parse_scopes(text(6));
    r.is_selected = sqlite_api::sqlite3_column_int64(statement_, 7) != 0;
    r.created_at = parse_stored_time(text(8));
    r.updated_at = parse_stored_time(text(9));
    return r;
  }

 private:
  // Parameter indexes start at 1, whereas the column indexes taken by text start at 0.
  void bind(int index, const std::string& value) {
    // The value outlives the step: the bindings are cleared before run returns.
    if (sqlite_api::sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC) !=
        SQLITE_OK)
      throw soci::sqlite3_soci_error(sqlite_api::sqlite3_errmsg(connection_), sqlite_api::sqlite3_errcode(connection_));
  }
  // A NULL column reads as an empty string. The text is asked for before its byte count, so that
  // the count is that of the UTF-8 form, and the copy is made before the reset ends the life of
  // SQLite's pointer.
  std::string text(int column) const {
    const auto* value = sqlite_api::sqlite3_column_text(statement_, column);
    if (value == nullptr) return std::string();
    return std::string(reinterpret_cast<const char*>(value),
                       static_cast<std::size_t>(sqlite_api::sqlite3_column_bytes(statement_, column)));
  }

  // Borrowed from the session's backend and not closed here; statement_ is the handle this class
  // owns.
  sqlite_api::sqlite3* connection_;
  sqlite_api::sqlite3_stmt* statement_ = nullptr;
  bool by_default_;
};

// The prepared count of a user's integrations of one connector, with its variables.
struct CountStatement {
  // Bound by reference as in LookupStatement, with the same need for a fixed address and for the
  // statement to be destroyed first.
  std::string client_id, user_id, connector;  // parameters
  int count = 0;
  std::unique_ptr<soci::statement> statement;

  explicit CountStatement(soci::session& sql) {
    statement = std::make_unique<soci::statement>(
        (sql.prepare << std::string("SELECT COUNT(*) FROM vaxo_integrations") + kByDefault, soci::into(count),
         soci::use(client_id), soci::use(user_id), soci::use(connector)));
  }
};

// The prepared look-ups kept with each pooled session (Database::Lease::state), shared by every
// service on the store; dropped with the session's connection.
struct PerSession : Database::SessionState {
  // Each slot is filled at its first use. A look-up uses the SOCI pair or the SQLite pair
  // according to the dialect, while the count goes through SOCI on both.
  std::unique_ptr<LookupStatement> by_keys, by_default;
  std::unique_ptr<SqliteLookupStatement> sqlite_by_keys, sqlite_by_default;
  std::unique_ptr<CountStatement> count;
};

const char kLookupsKey = 0;  // its address names the look-ups among what a session keeps

// The cast is right because this key is used here alone and its slot is filled with nothing but a
// PerSession. The reference belongs to the leased session, so it must not be kept beyond the
// lease.
PerSession& lookups_of(Database::Lease& lease) {
  auto& slot = lease.state(&kLookupsKey);
  if (!slot) slot = std::make_unique<PerSession>();
  return static_cast<PerSession&>(*slot);
}

// The one-record look-up (by its four keys, or the user's default one) on the statements kept
// with a leased session; `auth_string` still sealed.
std::optional<ThirdPartyIntegrationAuth> lookup(Database& db, bool by_default, const std::string& client_id,
                                                const std::string& user_id, const std::string& connector,
                                                const std::string& user_identifier) {
  // The statement is prepared when its slot is empty and reused after that. A failure at any
  // point, reading the row included, empties the slot, so that a statement in an unknown state is
  // not run again.
  return db.read_leased([&](Database::Lease& lease) -> std::optional<ThirdPartyIntegrationAuth> {
    PerSession& kept = lookups_of(lease);
    if (db.dialect() == Database::Dialect::sqlite) {
      auto& slot = by_default ? kept.sqlite_by_default : kept.sqlite_by_keys;
      try {
        if (!slot) slot = std::make_unique<SqliteLookupStatement>(lease.session(), by_default);
        return slot->run(client_id, user_id, connector, user_identifier);
      } catch (...) {
        slot.reset();  // prepared again by the next call
        throw;
      }
    }
    auto& slot = by_default ? kept.by_default : kept.by_keys;
    std::optional<ThirdPartyIntegrationAuth> out;
    try {
      if (!slot) slot = std::make_unique<LookupStatement>(lease.session(), by_default);
      LookupStatement& st = *slot;
      st.client_id = client_id;
      st.user_id = user_id;
      st.connector = connector;
      st.user_identifier = user_identifier;
      // Executing with true also fetches the first row into the bound members; false means that
      // there was none.
      if (st.statement->execute(true)) {
        // The members are copied before the loop below, because another matching row would
        // overwrite them.
        ThirdPartyIntegrationAuth r;
        r.id = st.id;
        r.client_id = st.row_client_id;
        r.user_id = st.row_user_id;
        r.connector = st.row_connector;
        r.user_identifier = st.row_user_identifier;
        r.auth_string = st.auth_string;
        r.auth_scopes = parse_scopes(st.auth_scopes);
        r.is_selected = st.is_selected != 0;
        r.created_at = parse_stored_time(st.created_at);
        r.updated_at = parse_stored_time(st.updated_at);
        // Read to the end, so that the statement holds no read open on the session.
        while (st.statement->fetch()) {
        }
        out = std::move(r);
      }
    } catch (...) {
      slot.reset();  // prepared again by the next call
      throw;
    }
    return out;
  });
}

// Whether the user has an integration of `connector`, on the count kept with a leased session.
bool has_any(Database& db, const std::string& client_id, const std::string& user_id, const std::string& connector) {
  return db.read_leased([&](Database::Lease& lease) {
    auto& slot = lookups_of(lease).count;
    try {
      if (!slot) slot = std::make_unique<CountStatement>(lease.session());
      CountStatement& st = *slot;
      st.client_id = client_id;
      st.user_id = user_id;
      st.connector = connector;
      // Clears the number left by the previous call on this session.
      st.count = 0;
      // COUNT gives one row even when nothing matches, so the number decides and not the presence
      // of a row.
      const bool found = st.statement->execute(true) && st.count > 0;
      // Read to the end, so that the statement holds no read open on the session.
      while (st.statement->fetch()) {
      }
      return found;
    } catch (...) {
      slot.reset();  // prepared again by the next call
      throw;
    }
  });
}

}  // namespace

ThirdPartyIntegrationService::ThirdPartyIntegrationService(std::shared_ptr<Database> db,
                                                           std::shared_ptr<const EncryptionManager> encryption)
    : db_(std::move(db)), encryption_(std::move(encryption)) {}

// The where and order texts become part of the SQL as they are, so values belong in args, in the
// order of their placeholders. The callers here pass fixed texts.
std::vector<ThirdPartyIntegrationAuth> ThirdPartyIntegrationService::query(const std::string& where,
                                                                           const std::vector<std::string>& args,
                                                                           const std::string& order) {
  std::vector<ThirdPartyIntegrationAuth> out;
  db_->read([&](soci::session& sql) {
    // Starts each run of the callback with an empty list, so that a repeated run could not double
    // the rows.
    out.clear();
    for_each_row(sql, std::string(kColumns) + where + order, args, [&](const soci::row& row) {
      ThirdPartyIntegrationAuth r;
      r.id = row.get<std::string>(0);
      r.client_id = row.get<std::string>(1);
      r.user_id = row.get<std::string>(2);
      r.connector = row.get<std::string>(3);
      r.user_identifier = row.get<std::string>(4);
      r.auth_string = row.get<std::string>(5);
      r.auth_scopes = parse_scopes(row.get<std::string>(6));
      r.is_selected = row_integer(row, 7) != 0;
      r.created_at = parse_stored_time(row.get<std::string>(8));
      r.updated_at = parse_stored_time(row.get<std::string>(9));
      out.push_back(std::move(r));
    });
  });
  // Opened once the session is given back: the store's work is done.
  for (auto& r : out) r.auth_string = encryption_->decrypt(r.auth_string);
  return out;
}

// The id, the times, the cipher text and the scopes text are made before the lease, which is then
// held for database work alone. The record returned keeps the clear credential; the sealed copy
// goes to the table.
ThirdPartyIntegrationAuth ThirdPartyIntegrationService::create_integration(const ThirdPartyIntegrationAuth& record) {
  ThirdPartyIntegrationAuth stored = record;
  stored.id = uuid4();
  // Both times come from one clock reading, and the same text is bound to both columns.
  stored.created_at = stored.updated_at = now_sys();
  std::string now = stored_time(stored.created_at);
  std::string cipher = encryption_->encrypt(record.auth_string);
  std::string scopes = scopes_text(record.auth_scopes);
  const bool inserted = db_->run_leased([&](Database::Lease& lease) {
    soci::session& sql = lease.session();
    // The count and the insert share a transaction because the new row's flag is derived from the
    // count.
    WriteTransaction tr(sql, *db_);
    int selected = 0;
    sql << "SELECT COUNT(*) FROM vaxo_integrations WHERE client_id = :c AND user_id = :u AND connector = :n "
           "AND is_selected = 1",
        soci::use(record.client_id), soci::use(record.user_id), soci::use(record.connector), soci::into(selected);
    // Selected rows are counted, not all rows. A user left with two unselected records gives 0, so
    // the new record becomes the selected one.
    int is_selected = selected == 0 ? 1 : 0;
    try {
      sql << "INSERT INTO vaxo_integrations (id, client_id, user_id, connector, user_identifier, auth_string, "
             "auth_scopes, is_selected, created_at, updated_at) VALUES (:id, :c, :u, :n, :ui, :a, :s, :sel, :ca, :ua)",
          soci::use(stored.id), soci::use(record.client_id), soci::use(record.user_id), soci::use(record.connector),
          soci::use(record.user_identifier), soci::use(cipher), soci::use(scopes), soci::use(is_selected),
          soci::use(now), soci::use(now);
      tr.commit();
      // Set after the commit, so the answer shows the flag that was stored.
      stored.is_selected = is_selected != 0;
      return true;
    } catch (const soci::soci_error& e) {
      if (is_store_failure(e, sql)) throw;  // the store failed: Lease::fail says so
      tr.rollback();
      return false;  // refused, as a duplicate would be
    }
  });
  if (!inserted) {
    // Asked after the lease has ended, to tell why the insert was refused: a record under the same
    // four keys means a duplicate, and its absence means some other refusal.
    if (get_integration(record.client_id, record.user_id, record.connector, record.user_identifier)) {
      throw UserAlreadyExistsException("Integration already exists");
    }
    throw ServiceUnavailableError("The store refused the new integration");
  }
  return stored;
}

std::optional<ThirdPartyIntegrationAuth> ThirdPartyIntegrationService::get_integration(
    const std::string& client_id, const std::string& user_id, const std::string& connector,
    const std::string& user_identifier) {
  // The false asks for the keyed form. Decryption waits until lookup has returned, when the
  // session is no longer leased.
  auto found = lookup(*db_, false, client_id, user_id, connector, user_identifier);
  if (found) found->auth_string = encryption_->decrypt(found->auth_string);
  return found;
}

std::optional<ThirdPartyIntegrationAuth> ThirdPartyIntegrationService::get_specific_or_default_integration(
    const std::string& client_id, const std::string& user_id, const std::string& connector,
    const std::optional<std::string>& user_identifier) {
  // An identifier that is given but not stored answers nothing; it does not fall back to the
  // default record.
  if (user_identifier && !user_identifier->empty()) {
    return get_integration(client_id, user_id, connector, *user_identifier);
  }
  // The default form does not bind the identifier, so an empty one fills the argument.
  auto found = lookup(*db_, true, client_id, user_id, connector, std::string());
  if (found) found->auth_string = encryption_->decrypt(found->auth_string);
  return found;
}

std::vector<ThirdPartyIntegrationAuth> ThirdPartyIntegrationService::get_integrations(const std::string& client_id,
                                                                                      const std::string& user_id,
                                                                                      const std::string& connector) {
  return query(" WHERE client_id = :c AND user_id = :u AND connector = :n", {client_id, user_id, connector});
}

std::vector<ThirdPartyIntegrationAuth> ThirdPartyIntegrationService::get_integrations_by_connector(
    const std::string& connector) {
  return query(" WHERE connector = :n", {connector});
}

bool ThirdPartyIntegrationService::has_integration(const std::string& client_id, const std::string& user_id,
                                                   const std::string& connector) {
  // Answers from a count, so no credential is read or decrypted, and it makes no difference
  // whether a record is selected.
  return has_any(*db_, client_id, user_id, connector);
}

void ThirdPartyIntegrationService::set_selected_integration(const std::string& client_id, const std::string& user_id,
                                                            const std::string& connector,
                                                            const std::string& user_identifier) {
  db_->run([&](soci::session& sql) {
    WriteTransaction tr(sql, *db_);
    int count = 0;
    sql << "SELECT COUNT(*) FROM vaxo_integrations WHERE client_id = :c AND user_id = :u AND connector = :n "
           "AND user_identifier = :ui",
        soci::use(client_id), soci::use(user_id), soci::use(connector), soci::use(user_identifier), soci::into(count);
    // Must come before the update: with an unknown identifier the CASE below would set the flag of
    // all the user's rows to 0 and leave none selected.
    if (count == 0) throw NotFoundException(kNotFound);
    std::string now = stored_time(now_sys());
    // One statement moves the flag, so no second update is needed to clear the old choice. With a,
    // b and c stored and b selected, choosing c gives 0, 0, 1, and all three rows get the new
    // updated_at.
    sql << "UPDATE vaxo_integrations SET is_selected = CASE WHEN user_identifier = :ui THEN 1 ELSE 0 END, "
           "updated_at = :t WHERE client_id = :c AND user_id = :u AND connector = :n",
        soci::use(user_identifier), soci::use(now), soci::use(client_id), soci::use(user_id), soci::use(connector);
    tr.commit();
  });
}

ThirdPartyIntegrationAuth ThirdPartyIntegrationService::update_integration_auth(
    const ThirdPartyIntegrationAuth& record, const std::string& auth_string,
    const std::vector<std::string>& auth_scopes) {
  std::optional<ThirdPartyIntegrationAuth> current;
  if (!record.id.empty()) {
    auto rows = query(" WHERE id = :id", {record.id});
    if (!rows.empty()) current = std::move(rows.front());
  }
  // Covers both a record without an id and one whose id is no longer stored. The fields outside
  // the update then come from the stored row, not from the caller's record.
  if (!current) current = get_integration(record.client_id, record.user_id, record.connector, record.user_identifier);
  if (!current) throw NotFoundException(kNotFound);
  std::string cipher = encryption_->encrypt(auth_string);
  std::string scopes = scopes_text(auth_scopes);
  auto now = now_sys();
  std::string now_text = stored_time(now);
  const long long changed = db_->run([&](soci::session& sql) {
    soci::statement st = (sql.prepare << "UPDATE vaxo_integrations SET auth_string = :a, auth_scopes = :s, "
                                         "updated_at = :t WHERE id = :id",
                          soci::use(cipher), soci::use(scopes), soci::use(now_text), soci::use(current->id));
    st.execute(true);
    return st.get_affected_rows();
  });
  // The row was found above, in a separate read, and may have been deleted since then.
  if (changed == 0) throw NotFoundException(kNotFound);
  // The answer is completed from the values just written, in the clear, instead of reading and
  // decrypting the row again.
  current->auth_string = auth_string;
  current->auth_scopes = auth_scopes;
  current->updated_at = now;
  return *current;
}

void ThirdPartyIntegrationService::delete_integration(const std::string& client_id, const std::string& user_id,
                                                      const std::string& connector,
                                                      const std::string& user_identifier) {
  const long long removed = db_->run([&](soci::session& sql) {
    soci::statement st = (sql.prepare << "DELETE FROM vaxo_integrations WHERE client_id = :c AND user_id = :u "
                                         "AND connector = :n AND user_identifier = :ui",
                          soci::use(client_id), soci::use(user_id), soci::use(connector), soci::use(user_identifier));
    st.execute(true);
    return st.get_affected_rows();
  });
  // The delete itself tells whether the record existed. Removing the selected record selects no
  // other, so the default look-up then falls to the newest one.
  if (removed == 0) throw NotFoundException(kNotFound);
}

void ThirdPartyIntegrationService::delete_integrations(const std::vector<std::string>& integration_ids) {
  // Returns before a session is taken or a transaction opened.
  if (integration_ids.empty()) return;
  db_->run([&](soci::session& sql) {
    WriteTransaction tr(sql, *db_);
    // The statement is prepared once and bound to this variable; assigning it before each execute
    // changes which row is deleted. A repeated id simply matches nothing the second time.
    std::string id;
    soci::statement st = (sql.prepare << "DELETE FROM vaxo_integrations WHERE id = :id", soci::use(id));
    for (const auto& each : integration_ids) {
      id = each;
      st.execute(true);
    }
    tr.commit();
  });
}

nlohmann::ordered_json to_json(const ThirdPartyIntegrationAuth& record) {
  // ordered_json keeps the order of insertion, so the order of these assignments is the order of
  // the output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = record.id;
  out["client_id"] = record.client_id;
  out["user_id"] = record.user_id;
  out["connector"] = record.connector;
  out["user_identifier"] = record.user_identifier;
  // Records returned by the service hold the decrypted text, so for those the credential appears
  // here in the clear.
  out["auth_string"] = record.auth_string;
  out["auth_scopes"] = record.auth_scopes;
  out["is_selected"] = record.is_selected;
  out["created_at"] = isoformat(record.created_at);
  out["updated_at"] = isoformat(record.updated_at);
  return out;
}

}  // namespace vaxo_core
