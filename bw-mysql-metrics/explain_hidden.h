#pragma once
// What an EXPLAIN would run that the statement's text does not show. The
// server evaluates a view's definition while it explains a statement that
// reads the view, with the view definer's rights (a function the definition
// calls runs without the monitoring user holding EXECUTE), and an
// unqualified name the agent takes for a built-in reaches a stored function
// of that name where the server has no such built-in. So before each
// EXPLAIN, on the EXPLAIN's own connection and inside its transaction, the
// server is asked:
// - which of the names the text could read are views, and what their
//   definitions say; each definition must pass the call rule
//   (explain_calls.h), and the views it reads are followed in turn, to any
//   depth within fixed bounds (a bound reached is unsafe), and a view whose
//   definition the monitoring user cannot read is unsafe;
// - whether any unqualified name the text or a definition calls, taken for
//   a built-in, is also the name of a stored function in any schema (or of
//   a loadable function, where mysql.func is readable).
// The answer is the server's as it is at that moment: a view or function
// created a second before counts.
//
// Names are matched as the server resolves them, with a superset where
// reading the text alone cannot tell: every identifier of the text (a word,
// or a backquoted or double-quoted name) is looked up unqualified in the
// current schema, and every a.b pair as schema a, table b; names also in
// lower case. Columns, aliases and keywords are looked up too and found as
// nothing. A false refusal costs only the plan of that statement.
//
// Threads: one HiddenCode per Explainer, used by its thread alone.

#include <string>
#include <string_view>
#include <vector>

#include "bw-mysql-metrics/server_kind.h"
#include "chan/signal.h"
#include "errors/errors.h"
#include "sqldb/db.h"

namespace bw::bw_mysql_metrics {

// The EXPLAIN would run code the text does not show: the statement is not
// explained. Wrapped with what was found.
inline constexpr errors::Sentinel kErrHiddenCode{"the EXPLAIN would run code the statement does not show"};

// How far views are followed: levels of views within views, and views in
// all; more is taken for unsafe.
inline constexpr int kMaxViewDepth = 16;
inline constexpr size_t kMaxViews = 256;
// Names looked up in one round at most; more is taken for unsafe.
inline constexpr size_t kMaxLookups = 4096;

// A name a statement may read a table or view by; schema empty: the
// current schema of the statement.
struct TableName {
  std::string schema;
  std::string name;
  auto operator<=>(const TableName&) const = default;
};

// Every name in text that could name a table or view (a superset), each
// once, in no particular order: see above.
std::vector<TableName> NamedTables(std::string_view text);

class HiddenCode {
 public:
  // tag: the agent's comment tag, put before every statement.
  explicit HiddenCode(std::string tag) : tag_(std::move(tag)) {}

  // Ok when explaining text runs nothing hidden. kErrHiddenCode (wrapped)
  // when it would; any other error is the server's (the check could not be
  // made). schema: the statement's current schema; empty for the
  // connection's own (DATABASE()).
  Status Check(sqldb::Tx& tx, const chan::Signal& stop, std::string_view text, std::string_view schema,
               const ServerRelease& server);

 private:
  std::string tag_;
  bool readLoadable_ = true;  // false once mysql.func was not readable
};

}  // namespace bw::bw_mysql_metrics
