#pragma once
// Whether EXPLAIN of a statement could run code with effects beyond the
// EXPLAIN. Servers evaluate parts of a statement while they explain it
// (MariaDB materialises derived tables; both evaluate constant subqueries
// and constant function calls), so any function the text calls may run on
// the EXPLAIN connection. A stored or loadable function can do whatever
// its definer may (write tables, take user locks, sleep), and a few
// built-ins lock, wait, sleep, read files or advance sequences. So only the
// server's own functions without such effects may appear: a name the agent
// does not know as one of those on the server's product and version
// (builtin_functions.h) is taken for a function that must not run; so is
// one of the names the server's reader takes for a built-in only with the
// parenthesis right after them (COUNT, SUM, TRIM, ...) when anything stands
// between. A name before a parenthesis is a call except where the
// statement's grammar puts a table, a column list or a type there (the
// target of INSERT or REPLACE, a common table expression's or a derived
// table's column list, a type's arguments where a type stands, MATCH ...
// AGAINST, JSON_TABLE in a FROM list); the word before it alone decides
// nothing (SELECT HIGH_PRIORITY f() calls f). CheckCalls also gives the
// names it trusted or exempted, for the EXPLAIN to ask the server whether
// any is a stored function as well (server_lookup.h).
//
// The text is read as the server reads it (core::sqltext::RawReadings):
// in any case, with any white space or comments between a name and its
// parenthesis, the bodies of executable comments included, under every
// reading the text can have (backslash escapes or not, ANSI_QUOTES, 0xA0
// as white space, versioned comments run or skipped); a call in any of
// them counts. Its words are read as the server's lexer reads names and
// numbers (tokens.h): app.123(1) calls the stored function app.123. A text
// whose words the server may read otherwise is unsafe.
//
// Threads: pure; any thread.

#include <string>
#include <string_view>
#include <vector>

#include "bw-mysql-metrics/explain/guard/builtin_functions.h"

namespace bw::bw_mysql_metrics::explain::guard {

// True when the text calls a function other than the side-effect-free
// built-ins of the server's product and version (a schema-qualified or
// quoted name is always a stored function), draws from a sequence (NEXTVAL, SETVAL,
// NEXT VALUE FOR, seq.NEXTVAL, also with the name quoted), or carries an
// optimizer hint that would lift the EXPLAIN connection's bound on a
// statement's run time.
bool RunsUnsafeCode(std::string_view text, const connector::ServerRelease& server);

struct CallCheck {
  bool unsafe = false;  // RunsUnsafeCode
  // When not unsafe: the names before a parenthesis that were taken for
  // built-ins or grammar or exempted as tables, column lists or types,
  // lower case, without quotes or schema, sorted, each once. A stored
  // function of one of these names makes the text unsafe after all.
  std::vector<std::string> trusted;
};
CallCheck CheckCalls(std::string_view text, const connector::ServerRelease& server);

}  // namespace bw::bw_mysql_metrics::explain::guard
