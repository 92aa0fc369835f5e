#include "vaxo_core/integration.h"

#include "vaxo_json/parse.h"

#include "vaxo_core/crypto.h"
#include "vaxo_core/database.h"
#include "vaxo_core/encryption.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/json.h"
#include "vaxo_core/store_util.h"

namespace vaxo_core {

namespace {

constexpr const char* kColumns =
    "SELECT id, client_id, user_id, connector, user_identifier, auth_string, auth_scopes, is_selected, "
    "created_at, updated_at FROM vaxo_integrations";

std::string scopes_text(const std::vector<std::string>& scopes) { return python_json_dumps(Json(scopes)); }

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

}  // namespace

ThirdPartyIntegrationService::ThirdPartyIntegrationService(std::shared_ptr<Database> db,
                                                           std::shared_ptr<const EncryptionManager> encryption)
    : db_(std::move(db)), encryption_(std::move(encryption)) {}

std::vector<ThirdPartyIntegrationAuth> ThirdPartyIntegrationService::query(const std::string& where,
                                                                           const std::vector<std::string>& args,
                                                                           const std::string& order) {
  std::vector<ThirdPartyIntegrationAuth> out;
  soci::session sql(db_->pool());
  for_each_row(sql, std::string(kColumns) + where + order, args, [&](const soci::row& row) {
    ThirdPartyIntegrationAuth r;
    r.id = row.get<std::string>(0);
    r.client_id = row.get<std::string>(1);
    r.user_id = row.get<std::string>(2);
    r.connector = row.get<std::string>(3);
    r.user_identifier = row.get<std::string>(4);
    r.auth_string = encryption_->decrypt(row.get<std::string>(5));
    r.auth_scopes = parse_scopes(row.get<std::string>(6));
    r.is_selected = row_integer(row, 7) != 0;
    r.created_at = parse_stored_time(row.get<std::string>(8));
    r.updated_at = parse_stored_time(row.get<std::string>(9));
    out.push_back(std::move(r));
  });
  return out;
}

ThirdPartyIntegrationAuth ThirdPartyIntegrationService::create_integration(const ThirdPartyIntegrationAuth& record) {
  ThirdPartyIntegrationAuth stored = record;
  stored.id = uuid4();
  stored.created_at = stored.updated_at = now_sys();
  std::string now = stored_time(stored.created_at);
  std::string cipher = encryption_->encrypt(record.auth_string);
  std::string scopes = scopes_text(record.auth_scopes);
  bool duplicate = false;
  {
    soci::session sql(db_->pool());
    WriteTransaction tr(sql, *db_);
    int selected = 0;
    sql << "SELECT COUNT(*) FROM vaxo_integrations WHERE client_id = :c AND user_id = :u AND connector = :n "
           "AND is_selected = 1",
        soci::use(record.client_id), soci::use(record.user_id), soci::use(record.connector), soci::into(selected);
    int is_selected = selected == 0 ? 1 : 0;
    try {
      sql << "INSERT INTO vaxo_integrations (id, client_id, user_id, connector, user_identifier, auth_string, "
             "auth_scopes, is_selected, created_at, updated_at) VALUES (:id, :c, :u, :n, :ui, :a, :s, :sel, :ca, :ua)",
          soci::use(stored.id), soci::use(record.client_id), soci::use(record.user_id), soci::use(record.connector),
          soci::use(record.user_identifier), soci::use(cipher), soci::use(scopes), soci::use(is_selected),
          soci::use(now), soci::use(now);
      tr.commit();
      stored.is_selected = is_selected != 0;
    } catch (const soci::soci_error&) {
      tr.rollback();
      duplicate = true;
    }
  }
  if (duplicate) {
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
  auto rows = query(" WHERE client_id = :c AND user_id = :u AND connector = :n AND user_identifier = :ui",
                    {client_id, user_id, connector, user_identifier});
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::optional<ThirdPartyIntegrationAuth> ThirdPartyIntegrationService::get_specific_or_default_integration(
    const std::string& client_id, const std::string& user_id, const std::string& connector,
    const std::optional<std::string>& user_identifier) {
  if (user_identifier && !user_identifier->empty()) {
    return get_integration(client_id, user_id, connector, *user_identifier);
  }
  auto rows = query(" WHERE client_id = :c AND user_id = :u AND connector = :n", {client_id, user_id, connector},
                    " ORDER BY is_selected DESC, created_at DESC, id LIMIT 1");
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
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
  soci::session sql(db_->pool());
  int count = 0;
  sql << "SELECT COUNT(*) FROM vaxo_integrations WHERE client_id = :c AND user_id = :u AND connector = :n",
      soci::use(client_id), soci::use(user_id), soci::use(connector), soci::into(count);
  return count > 0;
}

void ThirdPartyIntegrationService::set_selected_integration(const std::string& client_id, const std::string& user_id,
                                                            const std::string& connector,
                                                            const std::string& user_identifier) {
  soci::session sql(db_->pool());
  WriteTransaction tr(sql, *db_);
  int count = 0;
  sql << "SELECT COUNT(*) FROM vaxo_integrations WHERE client_id = :c AND user_id = :u AND connector = :n "
         "AND user_identifier = :ui",
      soci::use(client_id), soci::use(user_id), soci::use(connector), soci::use(user_identifier), soci::into(count);
  if (count == 0) throw NotFoundException(kNotFound);
  std::string now = stored_time(now_sys());
  sql << "UPDATE vaxo_integrations SET is_selected = CASE WHEN user_identifier = :ui THEN 1 ELSE 0 END, "
         "updated_at = :t WHERE client_id = :c AND user_id = :u AND connector = :n",
      soci::use(user_identifier), soci::use(now), soci::use(client_id), soci::use(user_id), soci::use(connector);
  tr.commit();
}

ThirdPartyIntegrationAuth ThirdPartyIntegrationService::update_integration_auth(
    const ThirdPartyIntegrationAuth& record, const std::string& auth_string,
    const std::vector<std::string>& auth_scopes) {
  std::optional<ThirdPartyIntegrationAuth> current;
  if (!record.id.empty()) {
    auto rows = query(" WHERE id = :id", {record.id});
    if (!rows.empty()) current = std::move(rows.front());
  }
  if (!current) current = get_integration(record.client_id, record.user_id, record.connector, record.user_identifier);
  if (!current) throw NotFoundException(kNotFound);
  std::string cipher = encryption_->encrypt(auth_string);
  std::string scopes = scopes_text(auth_scopes);
  auto now = now_sys();
  std::string now_text = stored_time(now);
  soci::session sql(db_->pool());
  soci::statement st = (sql.prepare << "UPDATE vaxo_integrations SET auth_string = :a, auth_scopes = :s, "
                                       "updated_at = :t WHERE id = :id",
                        soci::use(cipher), soci::use(scopes), soci::use(now_text), soci::use(current->id));
  st.execute(true);
  if (st.get_affected_rows() == 0) throw NotFoundException(kNotFound);
  current->auth_string = auth_string;
  current->auth_scopes = auth_scopes;
  current->updated_at = now;
  return *current;
}

void ThirdPartyIntegrationService::delete_integration(const std::string& client_id, const std::string& user_id,
                                                      const std::string& connector,
                                                      const std::string& user_identifier) {
  soci::session sql(db_->pool());
  soci::statement st = (sql.prepare << "DELETE FROM vaxo_integrations WHERE client_id = :c AND user_id = :u "
                                       "AND connector = :n AND user_identifier = :ui",
                        soci::use(client_id), soci::use(user_id), soci::use(connector), soci::use(user_identifier));
  st.execute(true);
  if (st.get_affected_rows() == 0) throw NotFoundException(kNotFound);
}

void ThirdPartyIntegrationService::delete_integrations(const std::vector<std::string>& integration_ids) {
  if (integration_ids.empty()) return;
  soci::session sql(db_->pool());
  WriteTransaction tr(sql, *db_);
  std::string id;
  soci::statement st = (sql.prepare << "DELETE FROM vaxo_integrations WHERE id = :id", soci::use(id));
  for (const auto& each : integration_ids) {
    id = each;
    st.execute(true);
  }
  tr.commit();
}

nlohmann::ordered_json to_json(const ThirdPartyIntegrationAuth& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = record.id;
  out["client_id"] = record.client_id;
  out["user_id"] = record.user_id;
  out["connector"] = record.connector;
  out["user_identifier"] = record.user_identifier;
  out["auth_string"] = record.auth_string;
  out["auth_scopes"] = record.auth_scopes;
  out["is_selected"] = record.is_selected;
  out["created_at"] = isoformat(record.created_at);
  out["updated_at"] = isoformat(record.updated_at);
  return out;
}

}  // namespace vaxo_core
