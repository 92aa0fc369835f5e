#include "vaxo_core/integration.h"

#include <gtest/gtest.h>

#include <soci/postgresql/soci-postgresql.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "support/services.h"
#include "support/tcp_proxy.h"
#include "temp_dir.h"
#include "vaxo_core/auth.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/database.h"
#include "vaxo_core/encryption.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_core/reconnect_gate.h"
#include "vaxo_core/store_failure.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_core/url.h"
#include "store_fixture.h"

using namespace vaxo_core;

class IntegrationStore : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    if (IsSkipped()) return;
    encryption_ = std::make_shared<EncryptionManager>(EncryptionManager::from_key(std::string(32, 'e')));
    store_ = std::make_shared<ThirdPartyIntegrationService>(db_, encryption_);
  }
  ThirdPartyIntegrationAuth record(const std::string& identifier, const std::string& user = "u1") {
    return ThirdPartyIntegrationAuth{.client_id = "c1",
                                     .user_id = user,
                                     .connector = "github",
                                     .user_identifier = identifier,
                                     .auth_string = "token-of-" + identifier,
                                     .auth_scopes = {"repo", "read:org"}};
  }
  std::shared_ptr<EncryptionManager> encryption_;
  std::shared_ptr<ThirdPartyIntegrationService> store_;
};

TEST_P(IntegrationStore, CreateReadAndDuplicates) {
  auto& s = *store_;
  EXPECT_FALSE(s.has_integration("c1", "u1", "github"));
  auto stored = s.create_integration(record("alice"));
  EXPECT_TRUE(is_uuid(stored.id));
  EXPECT_TRUE(stored.is_selected);  // the first one becomes the default
  EXPECT_TRUE(s.has_integration("c1", "u1", "github"));
  EXPECT_FALSE(s.has_integration("c1", "u2", "github"));
  EXPECT_FALSE(s.has_integration("c2", "u1", "github"));

  auto got = s.get_integration("c1", "u1", "github", "alice");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, stored.id);
  EXPECT_EQ(got->auth_string, "token-of-alice");
  EXPECT_EQ(got->auth_scopes, (std::vector<std::string>{"repo", "read:org"}));
  // Both look-ups give back every stored field, each in its place.
  for (const auto& found : {got, s.get_specific_or_default_integration("c1", "u1", "github", std::nullopt)}) {
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, stored.id);
    EXPECT_EQ(std::tie(found->client_id, found->user_id, found->connector, found->user_identifier),
              std::tie(stored.client_id, stored.user_id, stored.connector, stored.user_identifier));
    EXPECT_EQ(found->auth_string, "token-of-alice");
    EXPECT_EQ(found->auth_scopes, stored.auth_scopes);
    EXPECT_TRUE(found->is_selected);
    EXPECT_EQ(found->created_at, stored.created_at);
    EXPECT_EQ(found->updated_at, stored.updated_at);
  }
  EXPECT_FALSE(s.get_integration("c1", "u1", "github", "bob"));
  EXPECT_FALSE(s.get_integration("c1", "u1", "google", "alice"));

  EXPECT_THROW(s.create_integration(record("alice")), UserAlreadyExistsException);
  // Another user, client or connector may hold the same identifier.
  s.create_integration(record("alice", "u2"));
  auto other = record("alice");
  other.connector = "google";
  s.create_integration(other);

  // Credentials are encrypted at rest.
  soci::session sql(db_->pool());
  std::string raw;
  sql << "SELECT auth_string FROM vaxo_integrations WHERE id = :id", soci::use(stored.id), soci::into(raw);
  EXPECT_EQ(raw.find("token-of-alice"), std::string::npos);
  EXPECT_EQ(encryption_->decrypt(raw), "token-of-alice");
}

TEST_P(IntegrationStore, DefaultSelectionUpdateAndDelete) {
  auto& s = *store_;
  EXPECT_FALSE(s.get_specific_or_default_integration("c1", "u1", "github", std::nullopt));
  auto a = s.create_integration(record("alice"));
  auto b = s.create_integration(record("bob"));
  EXPECT_FALSE(b.is_selected);
  EXPECT_EQ(s.get_specific_or_default_integration("c1", "u1", "github", std::nullopt)->user_identifier, "alice");
  EXPECT_EQ(s.get_specific_or_default_integration("c1", "u1", "github", "")->user_identifier, "alice");
  EXPECT_EQ(s.get_specific_or_default_integration("c1", "u1", "github", "bob")->user_identifier, "bob");
  EXPECT_FALSE(s.get_specific_or_default_integration("c1", "u1", "github", "carol"));

  s.set_selected_integration("c1", "u1", "github", "bob");
  EXPECT_EQ(s.get_specific_or_default_integration("c1", "u1", "github", std::nullopt)->user_identifier, "bob");
  EXPECT_FALSE(s.get_integration("c1", "u1", "github", "alice")->is_selected);
  EXPECT_THROW(s.set_selected_integration("c1", "u1", "github", "carol"), NotFoundException);

  auto updated = s.update_integration_auth(a, "new-token", {"gist"});
  EXPECT_EQ(updated.auth_string, "new-token");
  EXPECT_EQ(s.get_integration("c1", "u1", "github", "alice")->auth_string, "new-token");
  EXPECT_EQ(s.get_integration("c1", "u1", "github", "alice")->auth_scopes, std::vector<std::string>{"gist"});

  auto list = s.get_integrations("c1", "u1", "github");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].user_identifier, "alice");

  // Deleting the default leaves the remaining one as the default.
  s.delete_integration("c1", "u1", "github", "bob");
  EXPECT_THROW(s.delete_integration("c1", "u1", "github", "bob"), NotFoundException);
  EXPECT_EQ(s.get_specific_or_default_integration("c1", "u1", "github", std::nullopt)->user_identifier, "alice");
  EXPECT_THROW(s.update_integration_auth(b, "x", {}), NotFoundException);
}

TEST_P(IntegrationStore, ByConnectorAndBulkDelete) {
  auto& s = *store_;
  auto a = s.create_integration(record("a", "u1"));
  auto b = s.create_integration(record("b", "u2"));
  auto other = record("c");
  other.connector = "google";
  s.create_integration(other);
  auto all = s.get_integrations_by_connector("github");
  ASSERT_EQ(all.size(), 2u);
  s.delete_integrations({a.id, b.id, "no-such-id"});
  EXPECT_TRUE(s.get_integrations_by_connector("github").empty());
  EXPECT_EQ(s.get_integrations_by_connector("google").size(), 1u);
  s.delete_integrations({});
}

TEST_P(IntegrationStore, ConcurrentCallersShareThePool) {
  std::vector<std::thread> threads;
  std::atomic<int> created{0}, refused{0};
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      try {
        store_->create_integration(record("same"));
        ++created;
      } catch (const UserAlreadyExistsException&) {
        ++refused;
      }
      store_->create_integration(record("id-" + std::to_string(t)));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(refused.load(), 11);
  EXPECT_EQ(store_->get_integrations("c1", "u1", "github").size(), 13u);
}

// Look-ups and the count run on statements kept per pooled session: concurrent callers each
// get their own answer, and later writes made on other sessions are seen.
TEST_P(IntegrationStore, ConcurrentLookupsSeeLaterWrites) {
  store_->create_integration(record("alice", "u1"));
  store_->create_integration(record("bob", "u1"));
  store_->create_integration(record("carol", "u2"));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string user = t % 2 ? "u1" : "u2";
      const std::string expected = t % 2 ? "alice" : "carol";
      for (int i = 0; i < 100; ++i) {
        auto by_default = store_->get_specific_or_default_integration("c1", user, "github", std::nullopt);
        auto by_keys = store_->get_integration("c1", "u1", "github", "bob");
        if (!by_default || by_default->user_identifier != expected || by_default->auth_string != "token-of-" + expected ||
            !by_keys || by_keys->user_identifier != "bob" || store_->get_integration("c1", user, "github", "nobody") ||
            !store_->has_integration("c1", user, "github") || store_->has_integration("c1", user, "google"))
          ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  store_->set_selected_integration("c1", "u1", "github", "bob");
  store_->delete_integration("c1", "u2", "github", "carol");
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(store_->get_specific_or_default_integration("c1", "u1", "github", std::nullopt)->user_identifier, "bob");
    EXPECT_FALSE(store_->get_specific_or_default_integration("c1", "u2", "github", std::nullopt));
    EXPECT_FALSE(store_->has_integration("c1", "u2", "github"));
    EXPECT_TRUE(store_->has_integration("c1", "u1", "github"));
    EXPECT_EQ(store_->get_integrations("c1", "u1", "github").size(), 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, IntegrationStore, ::testing::Values("sqlite", "postgresql"));

// ---- the store going away under running services, and coming back

namespace {

// The message of the InfrastructureError that `call` throws; a test failure (and "") when it
// throws nothing or another error.
template <class Call>
std::string unavailable(Call&& call) {
  try {
    call();
  } catch (const InfrastructureError& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not an InfrastructureError: " << e.what();
    return "";
  }
  ADD_FAILURE() << "the call went through";
  return "";
}

// Whether `call` stops failing with InfrastructureError within `within` (tried every 50 ms).
template <class Call>
bool answers_within(std::chrono::seconds within, Call&& call) {
  for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
    try {
      call();
      return true;
    } catch (const InfrastructureError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return false;
}

ThirdPartyIntegrationAuth github_record(const std::string& identifier) {
  return ThirdPartyIntegrationAuth{.client_id = "c1", .user_id = "u1", .connector = "github",
                                   .user_identifier = identifier, .auth_string = "token-of-" + identifier};
}

// A PostgreSQL schema of its own, dropped at the end.
struct OwnSchema {
  std::string base, name = "outage_" + hex_encode(random_bytes(6));
  explicit OwnSchema(std::string url) : base(std::move(url)) {
    soci::session admin("postgresql", postgres_conninfo(base));
    admin << "CREATE SCHEMA " + name;
  }
  ~OwnSchema() {
    soci::session admin("postgresql", postgres_conninfo(base));
    log_postgres_notices(admin);
    admin << "DROP SCHEMA " + name + " CASCADE";
  }
  std::string url(const std::string& through) const {
    return through + (through.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + name;
  }
};

}  // namespace

// PostgreSQL stopped under the services (its connections cut, mid-statement too, and connects
// refused): every use fails as the store's failure, saying nothing of the statement, the key or
// its hash; once it is back, the same services are served again on every pooled session, the
// statements kept with each prepared anew.
TEST(StoreOutage, PostgresqlGoneIsUnavailableAndBackIsUsedAgain) {
  const auto url = vaxo_test::postgres_url();
  VAXO_REQUIRE_SERVICE(url, "PostgreSQL");
  OwnSchema schema(*url);
  vaxo_test::TcpProxy proxy(static_cast<unsigned short>(*parse_url(*url).given_port));
  auto db = std::make_shared<Database>(schema.url(proxy.through(*url)), 2);
  auto encryption = std::make_shared<EncryptionManager>(EncryptionManager::from_key(std::string(32, 'e')));
  ThirdPartyIntegrationService store(db, encryption);
  ClientAwareService clients(db);
  const CreatedClient unseen = clients.create_client("never looked up before the cut");
  store.create_integration(github_record("alice"));
  const auto use_both_sessions = [&](const std::function<void()>& use) {
    use();  // on the first free session
    Database::Lease held(*db);
    use();  // on the other
  };
  use_both_sessions([&] {
    ASSERT_TRUE(store.get_integration("c1", "u1", "github", "alice"));
    ASSERT_TRUE(store.has_integration("c1", "u1", "github"));
  });

  auto sleeping = std::async(std::launch::async, [&] {
    return unavailable([&] { db->run([](soci::session& sql) { sql << "SELECT pg_sleep(5)"; }); });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  proxy.cut();
  EXPECT_NE(sleeping.get().find("failed"), std::string::npos);

  const std::string hash = sha256_hex(unseen.api_key);
  const std::vector<std::pair<std::string, std::function<void()>>> uses{
      {"client", [&] { clients.get_client_by_api_key(unseen.api_key); }},
      {"integration", [&] { store.get_integration("c1", "u1", "github", "alice"); }},
      {"default", [&] { store.get_specific_or_default_integration("c1", "u1", "github", std::nullopt); }},
      {"has", [&] { store.has_integration("c1", "u1", "github"); }},
      {"list", [&] { store.get_integrations("c1", "u1", "github"); }},
      {"create", [&] { store.create_integration(github_record("bob")); }},
  };
  for (int round = 0; round < 2; ++round) {  // the first attempt to connect again, then the back-off
    for (const auto& [name, use] : uses) {
      SCOPED_TRACE(name);
      const std::string message = unavailable(use);
      EXPECT_NE(message, "");
      for (const std::string& secret : {std::string("SELECT"), std::string("INSERT"), std::string(":h"), hash,
                                        unseen.api_key, std::string("vaxo_test_pw")})
        EXPECT_EQ(message.find(secret), std::string::npos) << message;
    }
  }

  proxy.restore();
  EXPECT_TRUE(answers_within(std::chrono::seconds(15), [&] { clients.get_client_by_api_key(unseen.api_key); }));
  use_both_sessions([&] {
    EXPECT_EQ(store.get_integration("c1", "u1", "github", "alice")->auth_string, "token-of-alice");
    EXPECT_EQ(store.get_specific_or_default_integration("c1", "u1", "github", std::nullopt)->user_identifier, "alice");
    EXPECT_TRUE(store.has_integration("c1", "u1", "github"));
  });
  EXPECT_EQ(clients.get_client_by_api_key(unseen.api_key)->id, unseen.client.id);
  EXPECT_FALSE(store.create_integration(github_record("bob")).id.empty());
}

// PostgreSQL stopped whole (its host still takes connections and acknowledges what is sent, and
// nothing is answered): a call fails as the store's failure once its lease has been out for the
// store's own bound, or by the server's announced stop on a thread that serves requests when that
// comes first; a read is not run again, and a write whose outcome is unknown not twice. Once the
// server answers again, the store serves again by itself.
TEST(StoreOutage, AFrozenPostgresqlEndsACallByItsBoundOrByTheStopAndIsServedAgainAfter) {
  using namespace std::chrono_literals;
  const auto url = vaxo_test::postgres_url();
  VAXO_REQUIRE_SERVICE(url, "PostgreSQL");
  OwnSchema schema(*url);
  vaxo_test::TcpProxy proxy(static_cast<unsigned short>(*parse_url(*url).given_port));
  StoreOptions short_bound;
  short_bound.call_timeout = 1s;
  auto db = std::make_shared<Database>(schema.url(proxy.through(*url)), 2, "VAXO_DATABASE_URL", short_bound);
  Database stopping(schema.url(proxy.through(*url)), 1);  // the default bound, past the stop below
  auto encryption = std::make_shared<EncryptionManager>(EncryptionManager::from_key(std::string(32, 'e')));
  ThirdPartyIntegrationService store(db, encryption);
  store.create_integration(github_record("alice"));
  db->run([](soci::session& sql) { sql << "CREATE TABLE frozen_writes (n INTEGER)"; });

  proxy.stall();
  // The message of the call's InfrastructureError; the call is let go (and fails the test) when it
  // has not ended well after its bound.
  const auto ended = [&](const std::function<void()>& call) {
    auto running = std::async(std::launch::async, [&] { return unavailable(call); });
    if (running.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not end while the store gave no answer";
      proxy.resume();
    }
    return running.get();
  };
  // Side by side: a read and a write on the two sessions of the store, and a request's call on
  // the other store, whose bound is longer than the stop announced meanwhile.
  int runs = 0;
  auto read = std::async(std::launch::async, [&] {
    return ended([&] {
      db->read([&](soci::session& sql) {
        ++runs;
        sql << "SELECT 1";
      });
    });
  });
  auto write = std::async(std::launch::async, [&] {
    return ended([&] { db->run([](soci::session& sql) { sql << "INSERT INTO frozen_writes VALUES (1)"; }); });
  });
  const std::string stopped = ended([&] {
    const ScopedRequestThread serving;
    announce_requests_stop(std::chrono::steady_clock::now() + 300ms);
    stopping.run([](soci::session& sql) { sql << "SELECT 1"; });
  });
  EXPECT_NE(stopped.find("The server is stopping"), std::string::npos) << stopped;
  EXPECT_NE(read.get().find("gave no answer within 1 s"), std::string::npos);
  EXPECT_EQ(runs, 1);
  EXPECT_NE(write.get().find("gave no answer within 1 s"), std::string::npos);
  EXPECT_TRUE(proxy.wait_for_held(1s));
  announce_requests_stop(std::nullopt);

  proxy.resume();
  EXPECT_TRUE(answers_within(std::chrono::seconds(10), [&] {
    Database::Lease held(*db);  // both sessions, each connected again
    EXPECT_EQ(store.get_integration("c1", "u1", "github", "alice")->auth_string, "token-of-alice");
  }));
  EXPECT_TRUE(answers_within(std::chrono::seconds(10), [&] { stopping.run([](soci::session& sql) { sql << "SELECT 1"; }); }));
  int writes = 0;
  db->run([&](soci::session& sql) { sql << "SELECT COUNT(*) FROM frozen_writes", soci::into(writes); });
  EXPECT_LE(writes, 1);
}

// ---- a SQLite store file replaced or removed under running services

namespace {

// Saves made on threads while the test changes what is at the store's path. The test moves the
// phase on to an odd number before it changes the path and to the next even one after; a save is
// judged by the even phase it began and ended in (the path unchanged throughout).
class SavesUnderChanges {
 public:
  SavesUnderChanges(ThirdPartyIntegrationService& store, int threads) {
    for (int t = 0; t < threads; ++t) {
      writers_.emplace_back([this, &store, t] {
        for (int n = 0; !stop_; ++n) {
          const int began = phase_;
          const std::string name = "t" + std::to_string(t) + "-" + std::to_string(n);
          Outcome outcome = Outcome::other;
          try {
            store.create_integration(github_record(name));
            outcome = Outcome::saved;
          } catch (const InfrastructureError&) {
            outcome = Outcome::refused;
          } catch (const std::exception& e) {
            std::lock_guard lock(mutex_);
            others_.push_back(e.what());
          }
          std::lock_guard lock(mutex_);
          if (began == phase_ && began % 2 == 0) by_phase_[began].push_back({name, outcome});
          if (outcome == Outcome::saved) saved_.insert(name);
          changed_.notify_all();
        }
      });
    }
  }
  ~SavesUnderChanges() { finish(); }

  enum class Outcome { saved, refused, other };
  friend void PrintTo(Outcome outcome, std::ostream* out) {
    *out << (outcome == Outcome::saved ? "saved" : outcome == Outcome::refused ? "refused" : "another error");
  }
  struct Save {
    std::string name;
    Outcome outcome;
  };

  // Runs `change` (a change of the file at the path) between two phases, then waits until
  // `count` saves began and ended after it; gives them (empty when they did not come in 20 s).
  std::vector<Save> after(const std::function<void()>& change, std::size_t count) {
    ++phase_;
    change();
    const int now = ++phase_;
    return wait_for(now, count);
  }
  std::vector<Save> wait_for(int phase, std::size_t count) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return by_phase_[phase].size() >= count; })) return {};
    return by_phase_[phase];
  }
  void finish() {
    stop_ = true;
    for (auto& writer : writers_)
      if (writer.joinable()) writer.join();
  }
  std::set<std::string> saved() {
    std::lock_guard lock(mutex_);
    return saved_;
  }
  std::vector<std::string> others() {
    std::lock_guard lock(mutex_);
    return others_;
  }

 private:
  std::atomic<int> phase_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, std::vector<Save>> by_phase_;
  std::set<std::string> saved_;
  std::vector<std::string> others_;
  std::vector<std::thread> writers_;  // last: started once the rest is there
};

// The user identifiers of the integrations in the SQLite file `path` (opened afresh, as a new
// start opens it), after its integrity check, which must pass.
std::set<std::string> identifiers_in(const std::filesystem::path& path) {
  soci::session sql("sqlite3", "db=" + path.string());
  std::string integrity;
  sql << "PRAGMA integrity_check", soci::into(integrity);
  EXPECT_EQ(integrity, "ok") << path;
  int tables = 0;
  sql << "SELECT COUNT(*) FROM sqlite_master WHERE name = 'vaxo_integrations'", soci::into(tables);
  std::set<std::string> out;
  if (tables == 0) return out;
  soci::rowset<std::string> rows = (sql.prepare << "SELECT user_identifier FROM vaxo_integrations");
  for (const auto& row : rows) out.insert(row);
  return out;
}

}  // namespace

// The store file replaced under writes (by a copy of itself, three times, the original put back
// in between; by another store; by an empty file) or removed and put back: every save that
// began and ended while the path named another file or none is refused as the store's failure
// (never another error), every one while the file opened is there again is saved, and the file
// at the path afterwards, opened as a new start opens it, is whole and holds what it held when
// it was put there: nothing of the replaced file's log is applied to it.
TEST(StoreFile, AFileReplacedUnderWritesIsRefusedAndNothingOfItGoesIntoItsReplacement) {
  using Outcome = SavesUnderChanges::Outcome;
  enum class Put { copy, other_store, empty_file, removed, back };
  const std::pair<std::string, std::vector<Put>> changes[] = {
      {"a copy of itself, three times", {Put::copy, Put::back, Put::copy, Put::back, Put::copy}},
      {"another store", {Put::other_store}},
      {"an empty file, then the original back, then an empty file", {Put::empty_file, Put::back, Put::empty_file}},
      {"removed, then put back", {Put::removed, Put::back}},
  };
  constexpr std::size_t kSaves = 20;  // judged in each phase
  for (const auto& [name, steps] : changes) {
    SCOPED_TRACE(name);
    TempDir dir;
    const auto path = dir.path() / "vaxo.db", kept = dir.path() / "kept.db", made = dir.path() / "made.db";
    const auto encryption = std::make_shared<EncryptionManager>(EncryptionManager::from_key(std::string(32, 'e')));
    std::set<std::string> put_there, saved;  // what the file last put at the path held; what was saved
    {
      ThirdPartyIntegrationService store(std::make_shared<Database>(path.string(), 4), encryption);
      SavesUnderChanges saves(store, 4);
      ASSERT_GE(saves.wait_for(0, kSaves).size(), kSaves);
      for (const Put put : steps) {
        const auto judged = saves.after(
            [&] {
              if (put == Put::back) return std::filesystem::rename(kept, path);
              if (put == Put::removed) return std::filesystem::rename(path, kept);
              if (put == Put::copy) {
                soci::session copy("sqlite3", "db=" + path.string());
                copy << "VACUUM INTO '" + made.string() + "'";
              } else if (put == Put::other_store) {
                ThirdPartyIntegrationService(std::make_shared<Database>(made.string(), 1), encryption)
                    .create_integration(github_record("another folder's"));
              } else {
                std::ofstream{made};
              }
              put_there = identifiers_in(made);
              std::filesystem::create_hard_link(path, kept);
              std::filesystem::rename(made, path);
            },
            kSaves);
        ASSERT_GE(judged.size(), kSaves);
        for (const auto& save : judged)
          EXPECT_EQ(save.outcome, put == Put::back ? Outcome::saved : Outcome::refused) << save.name;
      }
      saves.finish();
      EXPECT_EQ(saves.others(), std::vector<std::string>{});
      saved = saves.saved();
    }
    // The services are gone, as after a stop (or a kill: nothing is checkpointed on the way out).
    const auto found = identifiers_in(path);
    if (steps.back() == Put::back) {
      for (const auto& save : saved) EXPECT_TRUE(found.count(save)) << save << " was acknowledged and is lost";
    } else {
      EXPECT_EQ(found, put_there);
    }
  }
}

// What tells the store failing from a store that answers.
TEST(StoreOutage, AFailingStoreIsToldFromOneThatAnswers) {
  soci::session live("sqlite3", "db=:memory:");
  soci::session closed;
  const auto sqlite = [&](int code) { return is_store_failure(soci::sqlite3_soci_error("m", code), live); };
  const auto postgres = [&](const char* state) {
    return is_store_failure(soci::postgresql_soci_error("m", state), live);
  };
  // Busy past the busy time-out, unreadable, unopenable, no store, moved, full, corrupt.
  for (int code : {SQLITE_BUSY, SQLITE_IOERR_READ, SQLITE_CANTOPEN, SQLITE_NOTADB, SQLITE_READONLY_DBMOVED, SQLITE_FULL,
                   SQLITE_CORRUPT})
    EXPECT_TRUE(sqlite(code)) << code;
  for (int code : {SQLITE_CONSTRAINT, SQLITE_ERROR, SQLITE_MISMATCH}) EXPECT_FALSE(sqlite(code)) << code;
  // Connection lost or refused, shutting down, statement and lock time-outs, resources, I/O.
  for (const char* state : {"08006", "08001", "57P01", "57014", "55P03", "53300", "58030", "XX000"})
    EXPECT_TRUE(postgres(state)) << state;
  for (const char* state : {"23505", "42601", "22P02", "40001"}) EXPECT_FALSE(postgres(state)) << state;
  EXPECT_TRUE(is_store_failure(soci::soci_error("Session is not connected."), closed));
  EXPECT_FALSE(is_store_failure(soci::soci_error("Null value fetched"), live));
}

// One attempt at a time once an attempt failed, none before the wait is over, and every caller
// again once one worked.
TEST(StoreOutage, TheGateLetsOneAttemptThroughAtATimeAfterAFailure) {
  using Turn = ReconnectGate::Turn;
  ReconnectGate gate;
  EXPECT_EQ(gate.enter(), Turn::go);
  EXPECT_EQ(gate.enter(), Turn::go);
  gate.failed(Turn::go);
  EXPECT_TRUE(gate.down());
  EXPECT_EQ(gate.enter(), Turn::refused);
  std::this_thread::sleep_for(ReconnectGate::kFirstWait + std::chrono::milliseconds(50));
  EXPECT_EQ(gate.enter(), Turn::attempt);
  EXPECT_EQ(gate.enter(), Turn::refused);  // while that attempt runs
  gate.failed(Turn::attempt);
  EXPECT_EQ(gate.enter(), Turn::refused);  // the next wait runs
  std::this_thread::sleep_for(2 * ReconnectGate::kFirstWait + std::chrono::milliseconds(50));
  EXPECT_EQ(gate.enter(), Turn::attempt);
  gate.abandoned();  // no outcome: the next caller makes it
  EXPECT_EQ(gate.enter(), Turn::attempt);
  gate.succeeded();
  EXPECT_FALSE(gate.down());
  EXPECT_EQ(gate.enter(), Turn::go);
}

namespace {

// Ends the backend of the PostgreSQL session `sql` from `admin`, and waits until it is gone.
void end_backend(soci::session& admin, soci::session& sql) {
  const int pid = PQbackendPID(static_cast<soci::postgresql_session_backend*>(sql.get_backend())->conn_);
  int ended = 0;
  admin << "SELECT COUNT(*) FROM (SELECT pg_terminate_backend(:p) AS t) e WHERE t", soci::use(pid), soci::into(ended);
  ASSERT_EQ(ended, 1);
  for (int left = 1; left > 0;) admin << "SELECT COUNT(*) FROM pg_stat_activity WHERE pid = :p", soci::use(pid), soci::into(left);
}

}  // namespace

// The backends of the pooled sessions ended (what a PostgreSQL restart does to them): the next
// use of each session is served on a new connection, none fails. One ended between a session's
// check and its statement: a read is run again on a new connection, a write is not run twice
// (its caller is told the store failed).
TEST(StoreOutage, PostgresqlSessionsWhoseBackendEndedServeTheirNextUse) {
  const auto url = vaxo_test::postgres_url();
  VAXO_REQUIRE_SERVICE(url, "PostgreSQL");
  OwnSchema schema(*url);
  auto db = std::make_shared<Database>(schema.url(*url) + "&application_name=" + schema.name, 3);
  auto encryption = std::make_shared<EncryptionManager>(EncryptionManager::from_key(std::string(32, 'e')));
  ThirdPartyIntegrationService store(db, encryption);
  store.create_integration(github_record("alice"));
  soci::session admin("postgresql", postgres_conninfo(*url));
  int ended = 0;
  admin << "SELECT COUNT(*) FROM (SELECT pg_terminate_backend(pid) AS t FROM pg_stat_activity "
           "WHERE application_name = :a) e WHERE t",
      soci::use(schema.name), soci::into(ended);
  EXPECT_EQ(ended, 3);
  for (int left = 1; left > 0;)
    admin << "SELECT COUNT(*) FROM pg_stat_activity WHERE application_name = :a", soci::use(schema.name), soci::into(left);
  // Each of the three sessions used once, the others held meanwhile.
  EXPECT_NO_THROW(db->run([&](soci::session& first) {
    first << "SELECT 1";
    db->run([&](soci::session& second) {
      second << "SELECT 1";
      EXPECT_TRUE(store.get_integration("c1", "u1", "github", "alice"));
    });
  }));

  int runs = 0;
  const auto read = [&](soci::session& sql) {
    if (runs++ == 0) end_backend(admin, sql);
    int one = 0;
    sql << "SELECT COUNT(*) FROM vaxo_integrations", soci::into(one);
    return one;
  };
  EXPECT_EQ(db->read(read), 1);
  EXPECT_EQ(runs, 2);
  runs = 0;
  EXPECT_THROW(db->run([&](soci::session& sql) {
    if (runs++ == 0) end_backend(admin, sql);
    sql << "DELETE FROM vaxo_integrations";
  }),
               InfrastructureError);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(store.has_integration("c1", "u1", "github"));
}

// A statement of the store's own sessions waits for a lock another connection holds, and runs,
// only so long: past it the call fails as the store's failure (503), and the store serves once
// the lock is gone. The bounds are set on every session unless the URL names its own.
TEST_P(IntegrationStore, AHeldLockOrALongStatementIsTheStoresFailure) {
  const bool postgres = GetParam() == "postgresql";
  {
    Database::Lease lease(*db_);
    std::string lock_bound, statement_bound;
    if (postgres) {
      lease.session() << "SHOW lock_timeout", soci::into(lock_bound);
      lease.session() << "SHOW statement_timeout", soci::into(statement_bound);
      ASSERT_EQ(statement_bound, "5s");
      ASSERT_EQ(lock_bound, "3s");
    } else {
      lease.session() << "PRAGMA busy_timeout", soci::into(lock_bound);
      ASSERT_EQ(lock_bound, "3000");
    }
  }
  StoreOptions short_bounds;
  short_bounds.statement_timeout = std::chrono::milliseconds(400);
  short_bounds.lock_timeout = std::chrono::milliseconds(200);
  auto db = std::make_shared<Database>(url_, 2, "VAXO_DATABASE_URL", short_bounds);
  ThirdPartyIntegrationService store(db, encryption_);
  store.create_integration(record("alice"));
  soci::session holder(postgres ? "postgresql" : "sqlite3",
                       postgres ? postgres_conninfo(base_url_) : "db=" + url_);
  if (postgres) {
    holder << "BEGIN";
    holder << "LOCK TABLE " + schema_ + ".vaxo_integrations IN ACCESS EXCLUSIVE MODE";
  } else {
    holder << "BEGIN IMMEDIATE";
  }
  EXPECT_THROW(store.create_integration(record("bob")), InfrastructureError);
  if (postgres) {
    EXPECT_THROW(store.get_integration("c1", "u1", "github", "alice"), InfrastructureError);
  }
  holder << "ROLLBACK";
  EXPECT_NO_THROW(store.create_integration(record("bob")));
  if (!postgres) return;
  EXPECT_THROW(db->run([](soci::session& sql) { sql << "SELECT pg_sleep(2)"; }), InfrastructureError);

  // Named by the URL: kept.
  Database named(url_ + "%20-cstatement_timeout%3D7s", 1);
  Database::Lease lease(named);
  std::string statement_bound;
  lease.session() << "SHOW statement_timeout", soci::into(statement_bound);
  EXPECT_EQ(statement_bound, "7s");
}
