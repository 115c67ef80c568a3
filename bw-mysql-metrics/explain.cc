/*
 * Runs EXPLAIN for a sampled statement on the monitored server and returns the plan as serialised
 * text. sqlExplainDB and sqlExplainTx adapt an sqldb pool and transaction to the ExplainDB and
 * ExplainTx interfaces, running every statement under the caller's stop signal.
 * Explainer::explainQuery switches to the statement's database, finds once which EXPLAIN prefix
 * the server accepts, runs it, attaches SHOW WARNINGS output and serialises the result. A
 * last-seen sketch remembers failures per database key and per statement-and-database key, so they
 * are not retried within kBlacklistSeconds.
 */
#include "bw-mysql-metrics/explain.h"

#include <span>
#include <stdexcept>
#include <utility>

#include "core/ident/ident.h"
#include "core/ts/unix_seconds.h"
#include "log/log.h"
#include "sqldb/errors.h"
#include "sqldb/values.h"
#include "text/strings.h"

namespace bw::bw_mysql_metrics {

namespace {

using core::stats::sketch::SeenCertainty;

class sqlExplainTx final : public ExplainTx {
 public:
  sqlExplainTx(sqldb::Tx tx, const chan::Signal& stop) : tx_(std::move(tx)), stop_(stop) {}
  // Rolled back whatever happened; a failed rollback drops the connection,
  // which rolls back too.
  ~sqlExplainTx() override { (void)tx_.Rollback(stop_); }

  Status Exec(const std::string& sql) override {
    auto r = tx_.Exec(stop_, sql);
    if (!r) return Fail(r.error());
    return Ok();
  }

  // Reads every row into a ResultTable before returning.
  Result<ResultTable> Query(const std::string& sql) override {
    auto rows = tx_.Query(stop_, sql);
    if (!rows) return Fail(rows.error());
    return sqldb::ReadAll(*rows);
  }

 private:
  sqldb::Tx tx_;
  // Held by reference: the signal passed to Begin must outlive this transaction, including the
  // rollback in its destructor.
  const chan::Signal& stop_;
};

class sqlExplainDB final : public ExplainDB {
 public:
  sqlExplainDB(std::shared_ptr<sqldb::DB> db, std::string tag) : db_(std::move(db)), tag_(std::move(tag)) {}

  // Every transaction is begun with the comment tag given at construction.
  Result<std::unique_ptr<ExplainTx>> Begin(const chan::Signal& stop) override {
    auto tx = db_->Begin(stop, tag_);
    if (!tx) return Fail(tx.error());
    return std::unique_ptr<ExplainTx>(new sqlExplainTx(std::move(*tx), stop));
  }

  // Caps the pool at one open and one idle connection.
  void LimitToOne() override {
    db_->SetMaxOpenConns(1);
    db_->SetMaxIdleConns(1);
  }

  void Close() override { db_->Close(); }

 private:
  std::shared_ptr<sqldb::DB> db_;
  const std::string tag_;
};

// Runs the EXPLAIN statement and reads its plan; a server refusal comes
// back as the explain error beside the error.
struct DoExplainResult {
  std::optional<Plan> plan;
  std::optional<api_client::ExplainError> explainError;
  std::optional<Error> err;
};

// Only server errors fill explainError, with the code as both number and string; client or network
// errors leave it empty, and err is set on every failure.
DoExplainResult doExplain(ExplainTx& tx, const std::string& statement) {
  DoExplainResult out;
  auto result = tx.Query(statement);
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

}  // namespace

std::shared_ptr<ExplainDB> NewSQLExplainDB(std::shared_ptr<sqldb::DB> db, std::string tag) {
  return std::make_shared<sqlExplainDB>(std::move(db), std::move(tag));
}

Explainer::Explainer(const clock::Clock& clk, std::string commentPrefix)
    : clock_(clk), tag_(std::move(commentPrefix)) {
  auto sketch = core::stats::sketch::lastseen32p::NewSketch(kBlacklistCapacity);
  // A fixed capacity the sketch supports: failing here is a fault.
  if (!sketch) throw std::logic_error("explain blacklist: " + sketch.error().Text());
  explainBlacklist_ = std::move(*sketch);
}

// True only when the sketch is certain it saw the key and its recorded failure is newer than
// kBlacklistSeconds; a failure exactly that old no longer blocks.
bool Explainer::blacklisted(uint64_t key, uint32_t now) const {
  auto [failedAt, seen] = explainBlacklist_->Lookup(key);
  return seen == SeenCertainty::kSeen && failedAt > now - kBlacklistSeconds;
}

// Levels are tried in order: a parse or unknown-format error moves to the next, any other error
// stops with no choice made, and a level that runs without warnings is taken at once. If only
// warning levels work, the first one stays chosen and explainLevelWarns_ stays true, so later
// plans skip SHOW WARNINGS.
void Explainer::probeLevel(ExplainTx& tx, bool noJSON) {
  explainLevelWarns_ = true;
  std::span<const char* const> levels = noJSON ? std::span<const char* const>(kExplainLevelsNoJSON)
                                               : std::span<const char* const>(kExplainLevelsJSON);
  for (const char* level : levels) {
    const std::string candidate = tag_ + level;
    if (auto s = tx.Exec(candidate + "SELECT 1"); !s) {
      const int code = s.error().Code();
      if (code == sqldb::kErParse || code == sqldb::kErUnknownExplainFormat) continue;
      return;
    }
    auto warnings = tx.Query(tag_ + "SHOW WARNINGS");
    if (!warnings || warnings->rows.empty()) {
      explainLevel_ = candidate;
      explainLevelWarns_ = false;
      return;
    }
    // The first level that works with warnings is the fallback.
    if (explainLevel_.empty()) explainLevel_ = candidate;
  }
}

ExplainOutcome Explainer::explainQuery(ExplainDB& db, const chan::Signal& stop, uint64_t id, std::string_view text, std::string_view database,
                                       bool noJSON) {
  ExplainOutcome out;
  // With no usable database nothing is explained and no error is returned.
  if (database.empty() || database == kUnknownDatabase) return out;
  const auto now = static_cast<uint32_t>(core::ts::UnixSeconds(clock_.Now()));

  uint64_t dbKey = 0;
  std::string use;
  // For kNullDatabase no USE is sent and dbKey stays 0, so the statement key is the id alone.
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

  auto tx = db.Begin(stop);
  if (!tx) {
    out.err = tx.error();
    return out;
  }
  if (!use.empty()) {
    if (auto s = (*tx)->Exec(use); !s) {
      // Only an unknown-database error blacklists the database; other USE failures are retried
      // next time.
      if (s.error().Code() == sqldb::kErBadDB) explainBlacklist_->Update(dbKey, now);
      out.err = s.error();
      return out;
    }
  }
  // Probing happens on the first transaction that needs it; if no level is found, explainLevel_
  // stays empty and the probe is repeated on the next call.
  if (explainLevel_.empty()) probeLevel(**tx, noJSON);
  if (explainLevel_.empty()) {
    out.err = Error(kErrNoExplainLevel);
    return out;
  }

  DoExplainResult r = doExplain(**tx, explainLevel_ + std::string(text));
  // A failed or empty plan blacklists the statement; an empty plan without an error is reported as
  // errors::kEOF.
  if (r.err || !r.plan || r.plan->map.empty()) {
    explainBlacklist_->Update(stmtKey, now);
    out.explainError = std::move(r.explainError);
    out.err = r.err ? *r.err : Error(errors::kEOF);
    return out;
  }
  Plan& plan = *r.plan;
  // A plan carrying a blank reason is still returned, but the statement is not explained again
  // within the blacklist period.
  const bool blank = plan.map.contains(kPlanKeyBlankReason);
  if (blank) explainBlacklist_->Update(stmtKey, now);

  PlanMap warnings = PlanMap::array();
  // A failed SHOW WARNINGS is only logged, and the plan then carries an empty warnings array.
  if (!plan.noTables && !blank && !explainLevelWarns_) {
    auto shown = (*tx)->Query(tag_ + "SHOW WARNINGS");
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
  // An empty serialisation is an error, so a returned plan is never empty text.
  if (textPlan->empty()) {
    out.err = Error(kErrEmptyPlanText);
    return out;
  }
  out.plan = std::move(*textPlan);
  return out;
}

}  // namespace bw::bw_mysql_metrics
