#include "vaxo_core/database.h"

#include <soci/postgresql/soci-postgresql.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <sys/stat.h>

#include "vaxo_core/config_service.h"
#include "vaxo_core/data_files.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/logging.h"
#include "vaxo_core/store_failure.h"
#include "vaxo_core/store_keys.h"
#include "vaxo_core/store_watch.h"
#include "vaxo_core/text.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_core/url.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>
#include <vector>

namespace vaxo_core {

namespace fs = std::filesystem;

namespace {

// postgresql://user:secret@host/db -> postgresql://user@host/db. This and scrub find the password
// as libcurl and libpq do (from the first ":" to the first "@") in any text, also in one that
// parse_url refuses, as a message must never show it.
std::string without_password(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  auto at = url.find('@', scheme + 3);
  if (at == std::string::npos) return url;
  auto colon = url.find(':', scheme + 3);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon) + url.substr(at);
}

std::string scrub(std::string message, const std::string& url) {
  // Drop the password from a driver's message, should it ever repeat the address.
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return message;
  auto at = url.find('@', scheme + 3);
  auto colon = url.find(':', scheme + 3);
  if (at == std::string::npos || colon == std::string::npos || colon > at) return message;
  std::string password = url.substr(colon + 1, at - colon - 1);
  if (password.empty()) return message;
  for (auto pos = message.find(password); pos != std::string::npos; pos = message.find(password, pos)) {
    message.replace(pos, password.size(), "***");
  }
  return std::string(trim(message));
}

}  // namespace

// libpq keyword form of a URL: key='value' pairs, quotes and backslashes escaped.
std::string postgres_conninfo(const std::string& text, const std::string& setting) {
  auto bad = [&](const std::string& why) {
    return ConfigurationError("Setting " + setting + " must look like postgresql://user:password@host:port/db: " + why);
  };
  // libpq's form of a Unix-socket folder as the host: percent-encoded, "/" once decoded
  // ("postgresql://vaxo@%2Ftmp%2Fpg/vaxo"). The URL reader takes no escape in a host name, so
  // the folder is read here and a plain name stands in its place for the rest.
  std::string url_text = text;
  std::optional<std::string> socket_folder;
  if (const auto scheme = url_text.find("://"); scheme != std::string::npos) {
    const std::size_t start = scheme + 3;
    const std::size_t end = std::min(url_text.find_first_of("/?#", start), url_text.size());
    const std::size_t at = url_text.rfind('@', end == 0 ? 0 : end - 1);
    const std::size_t host = at != std::string::npos && at >= start ? at + 1 : start;
    const std::size_t host_end = std::min(url_text.find(':', host), end);
    const std::string_view written = std::string_view(url_text).substr(host, host_end - host);
    if (written.size() > 3 && (written.substr(0, 3) == "%2F" || written.substr(0, 3) == "%2f")) {
      socket_folder = percent_decode(written);
      if (socket_folder->find('\0') != std::string::npos) throw bad("the socket folder holds a zero byte");
      url_text.replace(host, host_end - host, "localhost");
    }
  }
  Url url;
  try {
    url = parse_url(url_text);
  } catch (const UrlError& e) {
    std::string why = e.what();
    const std::string_view authority =
        std::string_view(text).substr(0, text.find_first_of("/?#", text.find("://") == std::string::npos ? 0 : text.find("://") + 3));
    if (std::count(authority.begin(), authority.end(), '@') > 1)
      why += " (a \"@\" in the user or password is written %40)";
    throw bad(why);
  }
  std::vector<std::pair<std::string, std::string>> params;
  if (url.has_userinfo) {
    params.emplace_back("user", percent_decode(url.user));
    if (url.password) params.emplace_back("password", percent_decode(*url.password));
  }
  params.emplace_back("host", socket_folder ? *socket_folder : url.address());
  if (url.given_port) params.emplace_back("port", std::to_string(*url.given_port));
  if (url.path.size() > 1) params.emplace_back("dbname", percent_decode(std::string_view(url.path).substr(1)));
  std::string_view query = url.query;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) throw bad("each query parameter must be name=value");
    params.emplace_back(percent_decode(item.substr(0, eq)), percent_decode(item.substr(eq + 1)));
  }
  std::string out;
  for (const auto& [key, value] : params) {
    for (char c : key) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') throw bad("a parameter name holds letters, digits and \"_\" only");
    }
    if (!out.empty()) out += ' ';
    out += key + "='";
    for (char c : value) {
      if (c == '\\' || c == '\'') out += '\\';
      out += c;
    }
    out += '\'';
  }
  return out;
}

namespace {

const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS vaxo_clients ("
    " id VARCHAR(36) PRIMARY KEY,"
    " name TEXT NOT NULL,"
    " api_key_hash VARCHAR(64) NOT NULL UNIQUE,"
    " can_get_integrations INTEGER NOT NULL DEFAULT 0,"
    " created_at VARCHAR(40) NOT NULL)",
    "CREATE TABLE IF NOT EXISTS vaxo_users ("
    " id VARCHAR(36) PRIMARY KEY,"
    " client_id VARCHAR(36) NOT NULL REFERENCES vaxo_clients(id),"
    " identifier TEXT NOT NULL,"
    " created_at VARCHAR(40) NOT NULL,"
    " UNIQUE (client_id, identifier))",
    "CREATE TABLE IF NOT EXISTS vaxo_integrations ("
    " id VARCHAR(36) PRIMARY KEY,"
    " client_id VARCHAR(36) NOT NULL,"
    " user_id VARCHAR(36) NOT NULL,"
    " connector TEXT NOT NULL,"
    " user_identifier TEXT NOT NULL,"
    " auth_string TEXT NOT NULL,"
    " auth_scopes TEXT NOT NULL,"
    " is_selected INTEGER NOT NULL DEFAULT 0,"
    " created_at VARCHAR(40) NOT NULL,"
    " updated_at VARCHAR(40) NOT NULL,"
    " UNIQUE (client_id, user_id, connector, user_identifier))",
    "CREATE INDEX IF NOT EXISTS vaxo_integrations_connector ON vaxo_integrations (connector)",
    // Check values of the keys the store was written with (store_keys.h), never the keys.
    "CREATE TABLE IF NOT EXISTS vaxo_key_checks ("
    " name VARCHAR(64) PRIMARY KEY,"
    " check_value TEXT NOT NULL,"
    " created_at VARCHAR(40) NOT NULL)",
    // In the order of a user's default integration (selected first, then the newest), so that
    // lookup, made by every request on an integration, reads one index entry instead of sorting.
    "CREATE INDEX IF NOT EXISTS vaxo_integrations_default ON vaxo_integrations"
    " (client_id, user_id, connector, is_selected DESC, created_at DESC, id)",
};

// A libpq setting the URL leaves out, at the value given (conninfo: key='value' pairs, a quote
// inside a value always escaped, so " key='" starts a pair).
void default_postgres_setting(std::string& conninfo, const std::string& key, const std::string& value) {
  const std::string pair = key + "='";
  if (starts_with(conninfo, pair) || conninfo.find(" " + pair) != std::string::npos) return;
  conninfo += " " + pair + value + "'";
}

// The SQLite connect string (SOCI's form: db="..." with quotes and backslashes escaped).
std::string sqlite_connect_string(const std::string& db) {
  std::string quoted = "\"";
  for (char c : db) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return "db=" + quoted + " timeout=10";
}

// Whether the SQLite store on `session` has the store's tables.
bool has_store_tables(soci::session& session) {
  int tables = 0;
  session << "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'vaxo_clients'", soci::into(tables);
  return tables > 0;
}

}  // namespace

Database::Database(const std::string& url, std::size_t pool_size, const std::string& setting, StoreOptions options)
    : options_(std::move(options)), size_(pool_size == 0 ? 1 : pool_size) {
  std::string connect;
  const soci::backend_factory* backend = nullptr;
  if (starts_with(url, "postgresql://") || starts_with(url, "postgres://")) {
    dialect_ = Dialect::postgresql;
    backend = &soci::postgresql;
    connect = postgres_conninfo(url, setting);
    description_ = without_password(url);
  } else {
    dialect_ = Dialect::sqlite;
    backend = &soci::sqlite3;
    std::string path = url;
    if (starts_with(path, "sqlite:///")) path = path.substr(9);
    else if (starts_with(path, "sqlite://")) path = path.substr(9);
    else if (starts_with(path, "sqlite:")) path = path.substr(7);
    if (path.empty()) throw ConfigurationError("Setting " + setting + " names no database file");
    // SQLite's memory statistics put one process-wide mutex around every allocation, which all
    // connections of the pool then queue on (a sorted SELECT allocates a temporary tree). We read
    // no statistics; turn them off before SQLite initialises (later calls are refused, harmlessly).
    static const int memstatus_off = sqlite_api::sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)memstatus_off;
    // A new store file is made readable by its owner only before SQLite opens it (SQLite gives
    // its -wal and -shm files the mode of the store file); an existing one keeps its mode.
    std::function<void()> before_making;
    if (options_.before_new_store) before_making = [this] { options_.before_new_store(true); };
    store_file_ = hold_store_file(path, nullptr, before_making);
    connect = sqlite_connect_string(path);
    description_ = "sqlite:" + path;
    if (path != ":memory:" && !starts_with(path, "file:")) file_ = path;
  }
  backend_ = backend;
  connect_ = connect;
  if (dialect_ == Dialect::postgresql) {
    // A lost server costs a connect a short wait, and a request on a connection whose server
    // stopped answering (moved, cut off) an error once its data goes unacknowledged that long.
    default_postgres_setting(connect_, "connect_timeout", std::to_string(kConnectTimeoutSeconds));
    default_postgres_setting(connect_, "tcp_user_timeout", std::to_string(kLeaseWait.count()));
  }
  password_ = url_password(url);
  // The start is bounded as every later use is.
  if (dialect_ == Dialect::postgresql) calls_ = std::make_unique<StoreWatch>(size_, options_.call_timeout);
  try {
    pool_ = std::make_unique<soci::connection_pool>(size_);
    slots_.resize(size_);
    for (std::size_t i = 0; i < size_; ++i) {
      pool_->at(i).open(*backend_, connect_);
      if (calls_) calls_->begin(i, socket_of(pool_->at(i)));
      configure(pool_->at(i));
      if (calls_) calls_->end(i);
    }
    if (!file_.empty()) watch_file();
    if (dialect_ == Dialect::sqlite) {
      if (options_.before_new_store && !has_store_tables(pool_->at(0))) options_.before_new_store(false);
      pool_->at(0) << "PRAGMA journal_mode = WAL";
    }
    create_schema();
    if (store_file_) store_file_->ready();
  } catch (const soci::soci_error& e) {
    const std::string why = calls_ && calls_->cuts() > 0
                                ? "it gave no answer within " + time_limit_text(options_.call_timeout.count() / 1000.0) + " s"
                                : scrub(e.get_error_message(), url);
    throw ServiceUnavailableError("Cannot open the store at " + description_ + " (" + setting + "): " + why);
  }
}

void Database::watch_file() {
  if (store_file_) {
    watch_.device = static_cast<unsigned long long>(store_file_->device());
    watch_.inode = static_cast<unsigned long long>(store_file_->inode());
  } else {
    struct stat found {};
    if (::stat(file_.c_str(), &found) != 0) return;  // SQLite opened it, but it cannot be looked at
    watch_.device = static_cast<unsigned long long>(found.st_dev);
    watch_.inode = static_cast<unsigned long long>(found.st_ino);
  }
  watch_.known = true;
  // The sessions opened the file by its path: it must be the one held.
  if (!file_in_place())
    throw ServiceUnavailableError("The store file " + file_ + " was removed or replaced while it was opened; try again");
}

Database::~Database() {
  // A file no longer at its path is closed without the checkpoint and removal of its -wal and
  // -shm that SQLite makes on closing its last connection: both go by the path, where they may
  // belong to the file there now.
  if (!watch_.known || file_in_place()) return;
  for (std::size_t i = 0; i < size_; ++i) {
    auto* backend = static_cast<soci::sqlite3_session_backend*>(pool_->at(i).get_backend());
    if (backend != nullptr && backend->conn_ != nullptr)
      sqlite_api::sqlite3_db_config(backend->conn_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
}

void Database::create_schema() {
  Lease lease(*this);
  soci::session& sql = lease.session();
  soci::transaction tr(sql);
  // Serialises concurrent starters: CREATE ... IF NOT EXISTS races on PostgreSQL's catalogue.
  if (dialect_ == Dialect::postgresql) sql << "SELECT pg_advisory_xact_lock(774411)";
  for (const char* statement : kSchema) sql << statement;
  tr.commit();
}

std::shared_ptr<Database> Database::open(const ConfigService& config, const fs::path& data_dir) {
  auto size = config.get_int("VAXO_DATABASE_POOL_SIZE", 8);
  if (size < 1) size = 1;
  std::string url(trim(config.get_string("VAXO_DATABASE_URL")));
  if (url.empty()) {
    return std::make_shared<Database>((data_dir / "vaxo.db").string(), static_cast<std::size_t>(size),
                                      "VAXO_DATABASE_URL", StoreOptions{.before_new_store = new_store_check(data_dir)});
  }
  return std::make_shared<Database>(url, static_cast<std::size_t>(size));
}

std::function<void(bool missing)> new_store_check(const fs::path& data_dir) {
  return [data_dir](bool missing) {
    const fs::path store = data_dir / "vaxo.db", secret = data_dir / kTokenSecret.file_name;
    struct stat found {};
    if (::lstat(secret.c_str(), &found) != 0) return;
    throw ConfigurationError(
        (missing ? "There is no store " + store.string() : "The store " + store.string() + " is empty (none of the store's tables)") +
        ", but the token secret " + secret.string() +
        " says one was made in this folder; no new store is made in its place. Put the store file back, or, to "
        "begin a new store in this folder, move " + std::string(kEncryptionKey.file_name) + " and " +
        std::string(kTokenSecret.file_name) + " out of it first");
  };
}

long long row_integer(const soci::row& row, std::size_t index) {
  switch (row.get_properties(index).get_data_type()) {
    case soci::dt_integer: return row.get<int>(index);
    case soci::dt_long_long: return row.get<long long>(index);
    case soci::dt_unsigned_long_long: return static_cast<long long>(row.get<unsigned long long>(index));
    case soci::dt_double: return static_cast<long long>(row.get<double>(index));
    case soci::dt_string: return std::stoll(row.get<std::string>(index));
    default: throw std::runtime_error("Unexpected column type");
  }
}

void log_postgres_notices(soci::session& session) {
  if (session.get_backend() == nullptr || session.get_backend_name() != "postgresql") return;
  log_postgres_notices(static_cast<soci::postgresql_session_backend*>(session.get_backend())->conn_);
}

void log_postgres_notices(pg_conn* connection) {
  if (connection == nullptr) return;
  PQsetNoticeProcessor(
      connection,
      [](void*, const char* message) {
        std::string_view text(message);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
        get_logger("vaxo_core.database")->debug("PostgreSQL: {}", text);
      },
      nullptr);
}

}  // namespace vaxo_core
