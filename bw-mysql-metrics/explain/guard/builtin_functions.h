#pragma once
// The names that may stand before a parenthesis in a statement the agent
// explains, per product and version of the server:
// - the server's built-in functions that only compute a value. A name the
//   server has as a built-in is never looked up as a stored function; a
//   name it lacks is. A function a version does not have yet (TO_CHAR
//   before MariaDB 10.6.1, JSON_VALUE before MySQL 8.0.21) or no longer
//   has reaches a stored function of that name in the current schema,
//   which the server runs with its definer's rights while it explains the
//   statement, so each function is trusted only from the version it
//   arrived in, and one the product deprecated (FOUND_ROWS, JSON_MERGE)
//   only up to the last series known to keep it;
// - the words the grammar reserves for itself before a parenthesis (IN,
//   VALUES, USING, OVER, CAST(x AS DECIMAL(10, 2)), ...). The server reads
//   a word it knows as a keyword never as a function name: it is a syntax
//   error or the grammar's own construct, never a stored function. Each
//   word is trusted only from the version whose grammar has it (RANK and
//   OVER from MySQL 8.0, EXCEPT from MariaDB 10.3), a deprecated one only
//   up to the last series known to keep it (MySQL 8.0.3 dropped SQL_CACHE,
//   which became a name).
// Some names are built-ins only with the parenthesis right after them:
// the server's reader takes COUNT, SUM, TRIM, NOW, CAST, ... (and MariaDB's
// window functions) for a built-in only then, and "count (x)" with white
// space or a comment between calls a stored function named count, as
// long as sql_mode lacks IGNORE_SPACE. Those are trusted only at once.
// Keywords the server reads as names in an expression are not on the lists
// (MariaDB's SQL_CACHE, SQL_NO_CACHE and SQL_BUFFER_RESULT are modifiers
// only straight after SELECT; "1 + sql_cache(x)" calls a stored function),
// nor is ELSEIF on MariaDB (a name under sql_mode=ORACLE), nor functions
// only some builds have (MariaDB's WSREP_LAST_SEEN_GTID and
// WSREP_LAST_WRITTEN_GTID exist with Galera support only).
//
// The built-ins that lock, wait, sleep, read files or draw from a
// sequence (GET_LOCK, RELEASE_LOCK, RELEASE_ALL_LOCKS, SLEEP, BENCHMARK,
// MASTER_POS_WAIT, MASTER_GTID_WAIT, SOURCE_POS_WAIT,
// WAIT_FOR_EXECUTED_GTID_SET, WAIT_UNTIL_SQL_THREAD_AFTER_GTIDS,
// WSREP_SYNC_WAIT_UPTO_GTID, NEXTVAL, SETVAL, LOAD_FILE) are left out, and
// so is BINLOG_GTID_POS, which reads the binary log from disk.
//
// The versions are those the products' releases brought each name in;
// where the exact release is not known, a later one is used (it costs only
// plans on the releases between). The MariaDB names are checked against a
// live MariaDB 10.11 in tests, from both sides: the names it should have
// are built-ins there, whatever their number of arguments, sql_mode or
// white space (where allowed), and the later names are not. A name the
// agent does not know is refused, which costs at most a plan.
//
// A server whose version is not known gets the names of the oldest
// version the agent tells apart (MySQL 5.1, MariaDB 10.0), and one whose
// product is not known the names both have there.
//
// Threads: pure; any thread.

#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "bw-mysql-metrics/connector/server_kind.h"

namespace bw::bw_mysql_metrics::explain::guard {

// Whether "name(" can only be a safe built-in or grammar on that server.
// name is lower case; atOnce: the parenthesis follows the name directly,
// with no white space or comment between.
bool IsSafeBeforeParenthesis(std::string_view name, const connector::ServerRelease& server, bool atOnce);

// Every name IsSafeBeforeParenthesis accepts (with the parenthesis at
// once) on the server.
std::vector<std::string_view> SafeNamesBeforeParenthesis(const connector::ServerRelease& server);

// The versions of a product that have a name: since <= version < until.
inline constexpr std::uint32_t kNeverVersion = std::numeric_limits<std::uint32_t>::max();
struct KnownName {
  std::string_view name;
  bool grammar = false;  // a word of the grammar rather than a function
  bool atOnce = false;   // a built-in only with the parenthesis right after it
  std::uint32_t since = kNeverVersion;
  std::uint32_t until = kNeverVersion;
};

// Every name the agent knows for the product, present in some version of
// it or not (tests check them against a live server).
std::vector<KnownName> KnownNames(connector::ServerKind product);

}  // namespace bw::bw_mysql_metrics::explain::guard
