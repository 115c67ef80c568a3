/*
 * A table-driven test that HasLockingRead finds locking clauses the server would execute,
 * including ones inside executable comments, split by comments or odd white space, or glued to a
 * preceding number. It also checks that the same words in ordinary comments, literals, quoted
 * names or longer identifiers are not found.
 */
#include "bw-mysql-metrics/explain/guard/locking_read.h"

#include <gtest/gtest.h>

namespace bw::bw_mysql_metrics::explain::guard {
namespace {

TEST(HasLockingRead, FindsLockingClausesWhereTheServerReadsThem) {
  // The true cases ending in a lone quote hold because at least one reading leaves the clause
  // outside a literal or comment, even though another reading swallows it.
  struct Case {
    const char* text;
    // Whether any reading of text should find a locking clause.
    bool want;
  } cases[] = {
      {"SELECT v FROM t WHERE id = 30 FOR UPDATE", true},
      {"SELECT v FROM t WHERE id = 30 /*! FOR UPDATE */", true},
      {"SELECT v FROM t WHERE id = 30 /*!50000 FOR UPDATE */", true},
      {"SELECT v FROM t WHERE id = 30 /*!50000FOR UPDATE*/", true},
      {"SELECT v FROM t WHERE id = 30 /*M!100000 FOR UPDATE */", true},
      {"SELECT v FROM t WHERE id = 30 /*M! for update */", true},
      {"select v from t for\n\t  update nowait", true},
      {"SELECT v FROM t FOR/* why */UPDATE", true},
      {"SELECT v FROM t FOR SHARE SKIP LOCKED", true},
      {"SELECT v FROM t Lock  In\r\nShare   Mode", true},
      {"SELECT v FROM t /*!LOCK IN*/ SHARE MODE", true},
      // A number ends where its form does; the word after it is read
      // from there.
      {"SELECT v FROM t WHERE id = 1e1FOR UPDATE", true},
      {"SELECT v FROM t WHERE v = 1.5FOR UPDATE", true},
      {"SELECT v FROM t WHERE v = .5LOCK IN SHARE MODE", true},
      {"SELECT v FROM t WHERE v = 1e+1FOR SHARE", true},
      // Under NO_BACKSLASH_ESCAPES the literal ends at the backslash.
      {"SELECT 'a\\' FOR UPDATE -- '", true},
      {"SELECT v FROM t --\x7f '\nFOR UPDATE -- '", true},
      {"SELECT v FROM t /*!110000 ' */ FOR UPDATE -- '", true},
      // Not executed: ordinary comments, literals, quoted names.
      {"SELECT v FROM t /* FOR UPDATE */", false},
      {"SELECT v FROM t -- FOR UPDATE", false},
      {"SELECT v FROM t # LOCK IN SHARE MODE", false},
      {"SELECT v FROM t WHERE note = 'wait for update'", false},
      {"SELECT `for` FROM t WHERE `update` = 1", false},
      {"SELECT for_update FROM t", false},
      {"SELECT v FROM t WHERE v = 0x1FOR UPDATE", false},  // the name 0x1FOR
      {"SELECT v FROM t WHERE a = 'for' AND update_at > 0", false},
      {"UPDATE t SET v = 1", false},
      {"SELECT v FROM t LOCK IN SHARE", false},
      {"", false},
  };
  // Streaming the text into the failure message makes a failing case name itself.
  for (const Case& c : cases) EXPECT_EQ(HasLockingRead(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::explain::guard
