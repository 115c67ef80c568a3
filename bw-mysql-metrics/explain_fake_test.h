#pragma once
// A scripted EXPLAIN connection for the tests of the explainer and the
// router: statements are answered by the longest registered piece of text
// they contain (success with an empty result when none), and recorded with
// the comment tag taken off, together with "BEGIN" and "ROLLBACK".
// Any thread.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bw-mysql-metrics/explain.h"

namespace bw::bw_mysql_metrics::testfakes {

inline constexpr char kTag[] = "/*bwopts=sampleexplain*/ ";

class FakeExplainDB final : public ExplainDB {
 public:
  using Answer = std::variant<ResultTable, Error>;

  void on(std::string piece, Answer answer) {
    std::lock_guard g(mu_);
    answers_.emplace_back(std::move(piece), std::move(answer));
  }
  void clear() {
    std::lock_guard g(mu_);
    statements_.clear();
  }
  std::vector<std::string> statements() const {
    std::lock_guard g(mu_);
    return statements_;
  }
  // Recorded statements containing piece.
  int count(std::string_view piece) const {
    std::lock_guard g(mu_);
    int n = 0;
    for (const auto& s : statements_) n += s.find(piece) != std::string::npos;
    return n;
  }
  bool allTagged() const {
    std::lock_guard g(mu_);
    return untagged_ == 0;
  }
  bool closed() const {
    std::lock_guard g(mu_);
    return closed_;
  }
  bool limited() const {
    std::lock_guard g(mu_);
    return limited_;
  }

  Result<std::unique_ptr<ExplainTx>> Begin(const chan::Signal&) override {
    record(std::string(kTag) + "BEGIN");
    return std::unique_ptr<ExplainTx>(new tx(*this));
  }
  void LimitToOne() override {
    std::lock_guard g(mu_);
    limited_ = true;
  }
  void Close() override {
    std::lock_guard g(mu_);
    closed_ = true;
  }

 private:
  class tx final : public ExplainTx {
   public:
    explicit tx(FakeExplainDB& db) : db_(db) {}
    ~tx() override { db_.record(std::string(kTag) + "ROLLBACK"); }
    Status Exec(const std::string& sql) override {
      auto r = db_.answer(sql);
      if (!r) return Fail(r.error());
      return Ok();
    }
    Result<ResultTable> Query(const std::string& sql) override { return db_.answer(sql); }

   private:
    FakeExplainDB& db_;
  };

  void record(const std::string& sql) {
    std::lock_guard g(mu_);
    if (sql.rfind(kTag, 0) == 0) {
      statements_.push_back(sql.substr(sizeof(kTag) - 1));
    } else {
      ++untagged_;
      statements_.push_back(sql);
    }
  }

  Result<ResultTable> answer(const std::string& sql) {
    record(sql);
    std::lock_guard g(mu_);
    const Answer* best = nullptr;
    size_t bestLen = 0;
    for (const auto& [piece, a] : answers_) {
      if (sql.find(piece) != std::string::npos && piece.size() >= bestLen) {
        best = &a;
        bestLen = piece.size();
      }
    }
    if (best == nullptr) return ResultTable{};
    if (auto e = std::get_if<Error>(best)) return Fail(*e);
    return std::get<ResultTable>(*best);
  }

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Answer>> answers_;  // guarded by mu_
  std::vector<std::string> statements_;                  // guarded by mu_
  int untagged_ = 0;                                     // guarded by mu_
  bool closed_ = false;                                  // guarded by mu_
  bool limited_ = false;                                 // guarded by mu_
};

}  // namespace bw::bw_mysql_metrics::testfakes
