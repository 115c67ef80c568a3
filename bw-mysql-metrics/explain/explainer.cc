#include "bw-mysql-metrics/explain/explainer.h"

#include <initializer_list>
#include <span>
#include <stdexcept>
#include <utility>

#include "core/ident/ident.h"
#include "core/sqltext/raw_tokens.h"
#include "core/ts/unix_seconds.h"
#include "log/log.h"
#include "sqldb/errors.h"
#include "sqldb/values.h"
#include "text/strings.h"

namespace bw::bw_mysql_metrics::explain {

namespace {

using core::stats::sketch::SeenCertainty;

Status txExec(sqldb::Tx& tx, const chan::Signal& stop, const std::string& sql) {
  auto r = tx.Exec(stop, sql);
  if (!r) return Fail(r.error());
  return Ok();
}

Result<ResultTable> txQuery(sqldb::Tx& tx, const chan::Signal& stop, const std::string& sql) {
  auto rows = tx.Query(stop, sql);
  if (!rows) return Fail(rows.error());
  return sqldb::ReadAll(*rows);
}

// Whether the first word of the text under the reading is a verb that
// changes data.
bool changesData(std::string_view text, const core::sqltext::RawReading& reading) {
  for (const core::sqltext::RawToken& t : core::sqltext::RawTokens(text, reading)) {
    if (t.kind != core::sqltext::RawToken::Kind::kWord) continue;
    for (std::string_view verb : {"insert", "replace", "update", "delete"}) {
      if (core::sqltext::IsWord(text, t, verb)) return true;
    }
    return false;
  }
  return false;
}

// Statements that change data can only be explained in a transaction
// that may write; every other EXPLAIN runs where the server refuses any
// change, also one made by a function the statement calls, where the
// server has such transactions (elsewhere the other guards must do). A
// text that some reading of the server's takes for anything else (a verb
// in a comment that the server may skip) gets the read-only one.
sqldb::TxAccess accessFor(std::string_view text, bool readOnlyTransactions) {
  if (!readOnlyTransactions) return sqldb::TxAccess::kReadWrite;
  const auto readings = core::sqltext::RawReadings(text);
  if (!readings) return sqldb::TxAccess::kReadOnly;
  for (const core::sqltext::RawReading& r : *readings) {
    if (!changesData(text, r)) return sqldb::TxAccess::kReadOnly;
  }
  return sqldb::TxAccess::kReadWrite;
}

// Runs the EXPLAIN statement and reads its plan; a server refusal comes
// back as the explain error beside the error.
struct DoExplainResult {
  std::optional<Plan> plan;
  std::optional<api_client::ExplainError> explainError;
  std::optional<Error> err;
};

DoExplainResult doExplain(sqldb::Tx& tx, const chan::Signal& stop, const std::string& statement) {
  DoExplainResult out;
  auto result = txQuery(tx, stop, statement);
  if (!result) {
    const Error& e = result.error();
    if (sqldb::IsServerError(e)) {
      out.explainError =
          api_client::ExplainError{e.Code(), std::to_string(e.Code()), std::string(sqldb::ServerMessage(e))};
    }
    out.err = e;
    return out;
  }
  auto plan = planFromResult(*result);
  if (!plan) {
    out.err = plan.error();
    return out;
  }
  out.plan = std::move(*plan);
  return out;
}

// Ends the EXPLAIN's transaction however explainQuery returns.
class finishAtEnd {
 public:
  finishAtEnd(Explainer& e, sqldb::Tx& tx, const chan::Signal& stop) : e_(e), tx_(tx), stop_(stop) {}
  ~finishAtEnd() { e_.finish(tx_, stop_); }
  finishAtEnd(const finishAtEnd&) = delete;
  finishAtEnd& operator=(const finishAtEnd&) = delete;

 private:
  Explainer& e_;
  sqldb::Tx& tx_;
  const chan::Signal& stop_;
};

}  // namespace

void LimitToOne(sqldb::DB& db) {
  db.SetMaxOpenConns(1);
  db.SetMaxIdleConns(1);
}

Explainer::Explainer(const clock::Clock& clk, std::string commentPrefix)
    : clock_(clk), tag_(std::move(commentPrefix)), lookup_(tag_) {
  auto sketch = core::stats::sketch::lastseen32p::NewSketch(kBlacklistCapacity);
  // A fixed capacity the sketch supports: failing here is a fault.
  if (!sketch) throw std::logic_error("explain blacklist: " + sketch.error().Text());
  explainBlacklist_ = std::move(*sketch);
}

void Explainer::finish(sqldb::Tx& tx, const chan::Signal& stop) {
  // ROLLBACK leaves user-level locks held, and a function the server
  // evaluated while explaining may have taken one. Where they cannot be
  // released, the transaction stays open: dropping it closes the
  // connection, which frees every lock and rolls back alike.
  if (!canReleaseLocks_) return;
  if (auto r = tx.Query(stop, tag_ + kReleaseAllLocks); !r) {
    if (r.error().Code() == sqldb::kErNoSuchFunction) {
      canReleaseLocks_ = false;
      log::Println("EXPLAIN: the server cannot release user-level locks; its EXPLAIN connection is closed after "
                   "each EXPLAIN instead");
    }
    return;
  }
  (void)tx.Rollback(stop);
}

bool Explainer::blacklisted(uint64_t key, uint32_t now) const {
  auto [failedAt, seen] = explainBlacklist_->Lookup(key);
  return seen == SeenCertainty::kSeen && failedAt > now - kBlacklistSeconds;
}

void Explainer::probeLevel(sqldb::Tx& tx, const chan::Signal& stop, bool noJSON) {
  explainLevelWarns_ = true;
  std::span<const char* const> levels = noJSON ? std::span<const char* const>(kExplainLevelsNoJSON)
                                               : std::span<const char* const>(kExplainLevelsJSON);
  for (const char* level : levels) {
    const std::string candidate = tag_ + level;
    if (auto s = txExec(tx, stop, candidate + "SELECT 1"); !s) {
      const int code = s.error().Code();
      if (code == sqldb::kErParse || code == sqldb::kErUnknownExplainFormat) continue;
      return;
    }
    auto warnings = txQuery(tx, stop, tag_ + "SHOW WARNINGS");
    if (!warnings || warnings->rows.empty()) {
      explainLevel_ = candidate;
      explainLevelWarns_ = false;
      return;
    }
    // The first level that works with warnings is the fallback.
    if (explainLevel_.empty()) explainLevel_ = candidate;
  }
}

ExplainOutcome Explainer::explainQuery(sqldb::DB& db, const chan::Signal& stop, uint64_t id, std::string_view text,
                                       std::string_view database, bool noJSON, const ExplainServer& server) {
  ExplainOutcome out;
  if (database.empty() || database == kUnknownDatabase) return out;
  const auto now = static_cast<uint32_t>(core::ts::UnixSeconds(clock_.Now()));

  uint64_t dbKey = 0;
  std::string use;
  if (database != kNullDatabase) {
    dbKey = core::ident::IDFromString(database);
    if (blacklisted(dbKey, now)) {
      out.err = Error(kErrBlacklisted);
      return out;
    }
    use = tag_ + "USE " + sqldb::QuoteIdentifier(text::TrimBackquotes(database));
  }
  const uint64_t stmtKey = id ^ dbKey;
  if (blacklisted(stmtKey, now)) {
    out.err = Error(kErrBlacklisted);
    return out;
  }

  auto tx = db.Begin(stop, tag_, accessFor(text, server.readOnlyTransactions));
  if (!tx) {
    out.err = tx.error();
    return out;
  }
  const finishAtEnd finish(*this, *tx, stop);
  if (!use.empty()) {
    if (auto s = txExec(*tx, stop, use); !s) {
      if (s.error().Code() == sqldb::kErBadDB) explainBlacklist_->Update(dbKey, now);
      out.err = s.error();
      return out;
    }
  }
  // After USE: unqualified names are the statement's schema's.
  const std::string_view schema = use.empty() ? std::string_view() : text::TrimBackquotes(database);
  if (auto s = lookup_.Check(*tx, stop, text, schema, server.release); !s) {
    explainBlacklist_->Update(stmtKey, now);
    out.err = s.error();
    return out;
  }
  if (betweenForTests_) betweenForTests_();
  if (explainLevel_.empty()) probeLevel(*tx, stop, noJSON);
  if (explainLevel_.empty()) {
    out.err = Error(kErrNoExplainLevel);
    return out;
  }

  DoExplainResult r = doExplain(*tx, stop, explainLevel_ + std::string(text));
  // The EXPLAIN holds what it opened until the rollback: the server shows
  // now what it ran. Something it ran that was not what the check read
  // keeps the plan (and the server's complaint) home.
  if (auto same = lookup_.Confirm(*tx, stop, text, schema, server.release);
      !same && (same.error().Is(guard::kErrHiddenCode) || !r.err)) {
    explainBlacklist_->Update(stmtKey, now);
    out.err = same.error();
    return out;
  }
  if (r.err || !r.plan || r.plan->map.empty()) {
    explainBlacklist_->Update(stmtKey, now);
    out.explainError = std::move(r.explainError);
    out.err = r.err ? *r.err : Error(errors::kEOF);
    return out;
  }
  Plan& plan = *r.plan;
  const bool blank = plan.map.contains(kPlanKeyBlankReason);
  if (blank) explainBlacklist_->Update(stmtKey, now);

  PlanMap warnings = PlanMap::array();
  if (!plan.noTables && !blank && !explainLevelWarns_) {
    auto shown = txQuery(*tx, stop, tag_ + "SHOW WARNINGS");
    if (!shown) {
      log::Warnln("EXPLAIN: SHOW WARNINGS failed:", shown.error());
    } else {
      Warnings w = warningsFromResult(*shown);
      if (w.scanError) log::Warnln("EXPLAIN: reading warnings failed:", *w.scanError);
      warnings = std::move(w.list);
    }
  }
  plan.map[kPlanKeyWarnings] = std::move(warnings);

  auto textPlan = serialisePlan(plan.map);
  if (!textPlan) {
    out.err = textPlan.error();
    return out;
  }
  if (textPlan->empty()) {
    out.err = Error(kErrEmptyPlanText);
    return out;
  }
  out.plan = std::move(*textPlan);
  return out;
}

}  // namespace bw::bw_mysql_metrics::explain
