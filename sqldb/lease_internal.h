#pragma once
// A connection taken from a pool, for the DB, Tx and Stmt calls that run a
// statement on it. Holders: a call for the length of its statement, and a Tx
// until it ends. Rows never hold one.

#include <memory>

#include "sqldb/session.h"

namespace bw::sqldb::internal {

struct PoolState;

// Given back to its pool (or dropped when broken) when released or
// destroyed; may outlive the DB whose pool it came from.
class Lease {
 public:
  Lease();
  Lease(std::shared_ptr<PoolState> pool, std::unique_ptr<Session> conn);
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) noexcept;
  ~Lease();
  Session* operator->() const { return conn_.get(); }
  Session& operator*() const { return *conn_; }
  explicit operator bool() const { return conn_ != nullptr; }
  void Release();

 private:
  std::shared_ptr<PoolState> pool_;
  std::unique_ptr<Session> conn_;
};

}  // namespace bw::sqldb::internal
