#pragma once
// EXPLAIN of one sampled statement on the EXPLAIN connection: in the
// sample's database, at the EXPLAIN level the server accepts, with the
// statement's warnings. Servers evaluate parts of a statement while they
// explain it (derived tables, constant subqueries and function calls), so
// the EXPLAIN runs inside a transaction that is never committed: read-only
// unless the statement itself changes data (INSERT, REPLACE, UPDATE,
// DELETE, which the server refuses to explain otherwise; and on a server
// without read-only transactions), and rolled back after the connection
// released any user-level lock it holds. What the EXPLAIN would run that
// the text does not show (views, stored functions named like built-ins) is
// checked first, in the same transaction, and again after the EXPLAIN,
// before the rollback, so that what it ran is what was checked
// (guard/server_lookup.h). A database or statement whose EXPLAIN failed or was
// refused so is not tried again for an hour.
//
// Threads: one Explainer per process, used by the EXPLAIN worker alone
// (the blacklist and the chosen level are its own); it outlives worker
// restarts, so the level is probed once per process.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api-client/records.h"
#include "bw-mysql-metrics/connector/server_kind.h"
#include "bw-mysql-metrics/explain/guard/server_lookup.h"
#include "bw-mysql-metrics/explain/plan.h"
#include "chan/signal.h"
#include "clock/clock.h"
#include "core/stats/sketch/lastseen32p.h"
#include "errors/errors.h"
#include "proto/query/names.h"
#include "sqldb/db.h"

namespace bw::bw_mysql_metrics::explain {

// What a sample's EXPLAIN was not tried for: its database or statement
// failed within the last hour.
inline constexpr errors::Sentinel kErrBlacklisted{"blacklisted database or query"};
inline constexpr char kErrNoExplainLevel[] = "Cannot determine EXPLAIN level";
inline constexpr char kErrEmptyPlanText[] = "json.Marshal() empty result";
inline constexpr char kReleaseAllLocks[] = "SELECT RELEASE_ALL_LOCKS()";
// The EXPLAIN prefixes tried in order, each ending in one blank.
inline constexpr const char* kExplainLevelsJSON[] = {"EXPLAIN format=json ", "EXPLAIN partitions ",
                                                      "EXPLAIN extended ", "EXPLAIN "};
inline constexpr const char* kExplainLevelsNoJSON[] = {"EXPLAIN partitions ", "EXPLAIN extended ", "EXPLAIN "};
inline constexpr uint32_t kBlacklistSeconds = 3600;
inline constexpr int64_t kBlacklistCapacity = 2000;

// The database names samples carry when the source knew none.
using proto::query::kNullDatabase;
using proto::query::kUnknownDatabase;

// Limits the EXPLAIN pool to one open and one idle connection.
void LimitToOne(sqldb::DB& db);

// What the EXPLAIN needs to know of the server, from its version.
struct ExplainServer {
  connector::ServerRelease release;  // the names of its built-ins
  // START TRANSACTION READ ONLY is understood (MySQL 5.6.5 and later,
  // every MariaDB the agent tells apart from MySQL).
  bool readOnlyTransactions = true;
};

struct ExplainOutcome {
  std::string plan;                                  // the plan's JSON text; empty when none
  std::optional<api_client::ExplainError> explainError;  // the server's refusal of the EXPLAIN
  std::optional<Error> err;                          // none: the plan (or nothing to do)
};

class Explainer {
 public:
  // commentPrefix: the agent's comment tag, put before every statement.
  Explainer(const clock::Clock& clk, std::string commentPrefix);

  // EXPLAINs text, the statement of query identifier id, in database, in a
  // transaction of its own on db, the EXPLAIN pool; its statements end when
  // stop fires. noJSON: plans must not carry the statement's text (only
  // classic levels are probed). A statement refused for what it would run
  // unseen fails with kErrHiddenCode, without an explain error.
  ExplainOutcome explainQuery(sqldb::DB& db, const chan::Signal& stop, uint64_t id, std::string_view text,
                              std::string_view database, bool noJSON, const ExplainServer& server);

  // Tests of the guards beneath the check of what the text does not show
  // switch that check off; tests of that check change the server between
  // it and the EXPLAIN.
  void SkipServerLookupForTests() { lookup_.DisableForTests(); }
  void BetweenCheckAndExplainForTests(std::function<void()> f) { betweenForTests_ = std::move(f); }

  // The level chosen so far ("" before the first successful probe).
  const std::string& Level() const { return explainLevel_; }

  // Ends the transaction of an EXPLAIN on tx's connection; see explainer.cc.
  void finish(sqldb::Tx& tx, const chan::Signal& stop);

 private:
  bool blacklisted(uint64_t key, uint32_t now) const;
  void probeLevel(sqldb::Tx& tx, const chan::Signal& stop, bool noJSON);

  const clock::Clock& clock_;
  const std::string tag_;
  std::unique_ptr<core::stats::sketch::lastseen32p::Sketch> explainBlacklist_;
  std::string explainLevel_;
  bool explainLevelWarns_ = false;
  bool canReleaseLocks_ = true;  // false once the server had no RELEASE_ALL_LOCKS()
  guard::ServerLookup lookup_;
  std::function<void()> betweenForTests_;
};

}  // namespace bw::bw_mysql_metrics::explain
