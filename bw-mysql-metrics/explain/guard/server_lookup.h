#pragma once
// What an EXPLAIN would run that the statement's text does not show. The
// server evaluates a view's definition while it explains a statement that
// reads the view, with the view definer's rights (a function the definition
// calls runs without the monitoring user holding EXECUTE), and an
// unqualified name the agent takes for a built-in reaches a stored function
// of that name where the server has no such built-in. So before each
// EXPLAIN, on the EXPLAIN's own connection and inside its transaction, the
// text itself must pass the call rule (calls.h: the EXPLAIN worker
// does not rely on the router having refused it), and the server is asked:
// - which of the names the text could read are views, and what their
//   definitions say; each definition must pass the call rule, and the
//   views it reads are followed in turn, to any depth within fixed bounds
//   (a bound reached is unsafe), and a view whose definition the
//   monitoring user cannot read is unsafe;
// - whether each table a definition reads is one the monitoring user can
//   see (a view it cannot see is one the check cannot read);
// - whether any name the text or a definition has before a parenthesis
//   that was taken for a built-in or for grammar is also the name of a
//   stored function in any schema (or of a loadable function, where
//   mysql.func is readable; compared without regard to case).
// The answer is the server's as it is at that moment: a view or function
// created a second before counts.
//
// Nothing keeps a definition fixed between that look-up and the EXPLAIN
// (no statement holds a view without evaluating some of it), but the
// EXPLAIN holds every view it opened, and every stored function it called,
// until its transaction ends. So after the EXPLAIN, before the rollback,
// Confirm asks the same again: a view or function that is not what Check
// read (replaced, dropped, appeared) ran unchecked in that EXPLAIN. Its
// plan is not kept, and no later statement that reads or calls it is
// explained while the process runs.
//
// Names are matched as the server resolves them, with a superset where
// reading the text alone cannot tell: every identifier of the text (a word
// the server reads as a name, tokens.h: after a '.' straight after a name
// any word is one, app.123 or app.1e1; or a backquoted or double-quoted
// name) is looked up unqualified in the current schema, and every a.b pair
// as schema a, table b; names also in lower case. Columns, aliases and
// keywords are looked up too and found as nothing. A false refusal costs
// only the plan of that statement.
//
// Threads: one ServerLookup per Explainer, used by its thread alone.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bw-mysql-metrics/connector/server_kind.h"
#include "chan/signal.h"
#include "errors/errors.h"
#include "sqldb/db.h"

namespace bw::bw_mysql_metrics::explain::guard {

// The EXPLAIN would run code the text does not show: the statement is not
// explained. Wrapped with what was found.
inline constexpr errors::Sentinel kErrHiddenCode{"the EXPLAIN would run code the statement does not show"};

// How far views are followed: levels of views within views, and views in
// all; more is taken for unsafe.
inline constexpr int kMaxViewDepth = 16;
inline constexpr size_t kMaxViews = 256;
// Names looked up in one round at most; more is taken for unsafe.
inline constexpr size_t kMaxLookups = 4096;
// Views and functions found changed under an EXPLAIN that are remembered;
// once more have changed, nothing more is explained.
inline constexpr size_t kMaxDistrusted = 1024;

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

// The tables and views a view's definition reads (FROM and JOIN lists, at
// any depth), as the server writes a definition: schema-qualified; an
// unqualified name that is not one of the definition's own common table
// expressions has an empty schema. Each once, in no particular order.
std::vector<TableName> TableReferences(std::string_view definition);

class ServerLookup {
 public:
  // tag: the agent's comment tag, put before every statement.
  explicit ServerLookup(std::string tag) : tag_(std::move(tag)) {}

  // Ok when explaining text runs nothing hidden. kErrHiddenCode (wrapped)
  // when it would; any other error is the server's (the check could not be
  // made). schema: the statement's current schema; empty for the
  // connection's own (DATABASE()).
  Status Check(sqldb::Tx& tx, const chan::Signal& stop, std::string_view text, std::string_view schema,
               const connector::ServerRelease& server);

  // After the EXPLAIN of the text Check passed last, in the same
  // transaction: Ok when the server still shows what Check read.
  // kErrHiddenCode (wrapped) when a view or function changed, which is
  // then never trusted again; any other error is the server's (nothing
  // could be confirmed).
  Status Confirm(sqldb::Tx& tx, const chan::Signal& stop, std::string_view text, std::string_view schema,
                 const connector::ServerRelease& server);

  // Switches the whole check off (Check and Confirm pass everything), for
  // tests of the guards beneath it.
  void DisableForTests() { disabled_ = true; }

 private:
  // What one look-up read: the views (lower-case names) with their
  // definitions, and the names found as stored or loadable functions.
  struct seen {
    std::map<TableName, std::string> views;
    std::set<std::string> functions;
    bool complete = false;  // the look-up ran to its end
  };
  Status lookup(sqldb::Tx& tx, const chan::Signal& stop, std::string_view text, std::string_view schema,
                const connector::ServerRelease& server, seen& out);
  Status distrusted(const std::set<TableName>& tables, const std::set<std::string>& functions,
                    std::string_view schema) const;
  void distrust(std::vector<std::string> what, std::vector<TableName> views, std::vector<std::string> functions);

  std::string tag_;
  bool readLoadable_ = true;  // false once mysql.func was not readable
  bool disabled_ = false;
  seen checked_;  // what the last Check read
  // Never trusted again (lower case); all of them once there were more
  // than kMaxDistrusted.
  std::set<TableName> distrustedViews_;
  std::set<std::string> distrustedFunctions_;
  bool distrustAll_ = false;
};

}  // namespace bw::bw_mysql_metrics::explain::guard
