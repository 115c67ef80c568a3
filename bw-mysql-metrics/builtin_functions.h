#pragma once
// The names that may stand before a parenthesis in a statement the agent
// explains: the server's built-in functions that only compute a value,
// and the words its grammar puts before a parenthesis (IN, VALUES, USING,
// CAST(x AS DECIMAL(10, 2)), ...). An unqualified name that is neither is
// a stored or loadable function, which the server would run with its
// definer's rights while it explains the statement.
//
// The lists know names per product, not per server: a name on them is a
// built-in of some version, and on an older one (TO_CHAR before MariaDB
// 10.6, JSON_VALUE on MySQL 5.7) it reaches a stored function of that name
// in the current schema. So the list alone never decides: before each
// EXPLAIN the server is asked whether any name the statement calls is also
// a stored function (explain_hidden.h), and such a name is refused.
//
// The built-ins that lock, wait, sleep, read files or draw from a
// sequence (GET_LOCK, RELEASE_LOCK, RELEASE_ALL_LOCKS, SLEEP, BENCHMARK,
// MASTER_POS_WAIT, MASTER_GTID_WAIT, SOURCE_POS_WAIT,
// WAIT_FOR_EXECUTED_GTID_SET, WAIT_UNTIL_SQL_THREAD_AFTER_GTIDS,
// WSREP_SYNC_WAIT_UPTO_GTID, NEXTVAL, SETVAL, LOAD_FILE) are left out, and
// so is BINLOG_GTID_POS, which reads the binary log from disk.
//
// The MariaDB names were checked on MariaDB 10.11: none of them, with any
// number of arguments, reaches a stored function there, except ELSEIF
// under sql_mode=ORACLE. A name the agent does not know is refused, which
// costs at most a plan.
//
// Threads: pure; any thread.

#include <string_view>
#include <vector>

#include "bw-mysql-metrics/server_kind.h"

namespace bw::bw_mysql_metrics {

// Whether "name(" can only be a safe built-in or grammar on that kind of
// server. name is lower case. kUnknown: only names that are so on both.
bool IsSafeBeforeParenthesis(std::string_view name, ServerKind server);

// Every name IsSafeBeforeParenthesis accepts for the server kind (tests
// check them against a live server).
std::vector<std::string_view> SafeNamesBeforeParenthesis(ServerKind server);

}  // namespace bw::bw_mysql_metrics
