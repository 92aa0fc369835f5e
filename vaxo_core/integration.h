#pragma once
// The store of users' integrations: one record per (client, user, connector, user identifier)
// holding the credential text, encrypted at rest, and the granted scopes.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vaxo_core/datetime.h"

namespace vaxo_core {

class Database;
class EncryptionManager;

struct ThirdPartyIntegrationAuth {
  std::string id;  // set by the store
  std::string client_id;
  std::string user_id;
  std::string connector;
  std::string user_identifier;
  std::string auth_string;  // the credential text, in the clear in memory
  std::vector<std::string> auth_scopes;
  bool is_selected = false;  // the user's default integration of the connector
  SysMicros created_at{};
  SysMicros updated_at{};
};

// The record as a JSON object, fields in declaration order, times in ISO 8601; the credential
// text is included as stored (callers that show it mask what they must).
nlohmann::ordered_json to_json(const ThirdPartyIntegrationAuth& record);

class ThirdPartyIntegrationService {
 public:
  ThirdPartyIntegrationService(std::shared_ptr<Database> db, std::shared_ptr<const EncryptionManager> encryption);
  virtual ~ThirdPartyIntegrationService() = default;

  // Stores a new record and answers it with its id and times. The first integration of a user
  // and connector becomes the selected one. A record with the same client, user, connector and
  // user identifier already stored raises UserAlreadyExistsException.
  virtual ThirdPartyIntegrationAuth create_integration(const ThirdPartyIntegrationAuth& record);
  // The record, or nothing.
  virtual std::optional<ThirdPartyIntegrationAuth> get_integration(const std::string& client_id,
                                                                   const std::string& user_id,
                                                                   const std::string& connector,
                                                                   const std::string& user_identifier);
  // The record with that user identifier; with none (or an empty one), the user's selected
  // record of the connector, else the most recent one; nothing when there is none.
  virtual std::optional<ThirdPartyIntegrationAuth> get_specific_or_default_integration(
      const std::string& client_id, const std::string& user_id, const std::string& connector,
      const std::optional<std::string>& user_identifier);
  // The user's records of the connector, oldest first.
  virtual std::vector<ThirdPartyIntegrationAuth> get_integrations(const std::string& client_id,
                                                                  const std::string& user_id,
                                                                  const std::string& connector);
  // Every record of the connector, of all clients and users, oldest first.
  virtual std::vector<ThirdPartyIntegrationAuth> get_integrations_by_connector(const std::string& connector);
  virtual bool has_integration(const std::string& client_id, const std::string& user_id, const std::string& connector);
  // Makes the record the user's selected one of its connector; NotFoundException when none.
  virtual void set_selected_integration(const std::string& client_id, const std::string& user_id,
                                        const std::string& connector, const std::string& user_identifier);
  // Replaces the credential text and scopes of the stored record (found by id, else by its
  // four keys); answers the updated record. NotFoundException when it is gone.
  virtual ThirdPartyIntegrationAuth update_integration_auth(const ThirdPartyIntegrationAuth& record,
                                                            const std::string& auth_string,
                                                            const std::vector<std::string>& auth_scopes);
  // Removes the record; NotFoundException when none.
  virtual void delete_integration(const std::string& client_id, const std::string& user_id,
                                  const std::string& connector, const std::string& user_identifier);
  // Removes every record named, in one transaction; unknown ids are passed over.
  virtual void delete_integrations(const std::vector<std::string>& integration_ids);

 protected:
  ThirdPartyIntegrationService() = default;  // for test doubles

 private:
  std::vector<ThirdPartyIntegrationAuth> query(const std::string& where, const std::vector<std::string>& args,
                                               const std::string& order = " ORDER BY created_at, id");

  std::shared_ptr<Database> db_;
  std::shared_ptr<const EncryptionManager> encryption_;
};

}  // namespace vaxo_core
