/*
 * Checks HideRowDumps against a table of status texts, each paired with the exact string it must
 * return. The cases cover whole field dumps, whose hex and ascii parts are replaced while lengths,
 * totals and NULLs stay. They also cover text that must pass unchanged and damaged dumps (cut
 * short, a short ascii part, an odd hex count), whose replacement runs to the end of the line.
 */
#include "bw-mysql-metrics/innodbstatus/row_dumps.h"

#include <gtest/gtest.h>

#include <string_view>

namespace bw::bw_mysql_metrics::innodbstatus {
namespace {

// Field dumps as MariaDB 10.11 wrote them into a foreign-key section (the
// lines as the parse keeps them, trimmed), and the shapes MySQL 5.7/8.0
// write with the same printer.
TEST(HideRowDumps, Table) {
  // name labels the failure trace, text is the input, and shown is the whole expected output,
  // compared exactly so a byte lost or kept outside a dump also fails.
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view shown;
  } cases[] = {
      {"a number", "0: len 4; hex 80000063; asc    c;;", "0: len 4; hex '<secret>'; asc '<secret>';;"},
      {"a password with ';' and a quote in it", "4: len 13; hex 70772d696e2d726f773b782771; asc pw-in-row;x'q;;",
       "4: len 13; hex '<secret>'; asc '<secret>';;"},
      {"a field cut at 30 bytes",
       "4: len 30; hex 70772d696e2d6c6f6e6770772d696e2d6c6f6e6770772d696e2d6c6f6e67; asc "
       "pw-in-longpw-in-longpw-in-long; (total 50 bytes);",
       "4: len 30; hex '<secret>'; asc '<secret>'; (total 50 bytes);"},
      {"an external field: its prefix and its reference",
       "3: len 30; hex 7077; asc pw; (total 9000 bytes, external) len 20; hex 0000000700000004; asc         ;;",
       "3: len 30; hex '<secret>'; asc '<secret>'; (total 9000 bytes, external) len 20; hex '<secret>'; asc "
       "'<secret>';;"},
      {"NULL and an empty value", "5: SQL NULL;\n6: len 0; hex ; asc ;;", "5: SQL NULL;\n6: len 0; hex '<secret>'; asc '<secret>';;"},
      {"the redundant format's NULL", "2: SQL NULL, size 4 ;", "2: SQL NULL, size 4 ;"},
      {"a record with its header, among other lines",
       "the closest match we can find is record:\nPHYSICAL RECORD: n_fields 3; compact format; info bits 0\n"
       "0: len 4; hex 80000001; asc     ;;\n1: len 5; hex 616c696365; asc alice;;\n2: len 2; hex 3b3b; asc ;;;;\n"
       "INSERT INTO t VALUES ('; hex 41; asc A;')",
       "the closest match we can find is record:\nPHYSICAL RECORD: n_fields 3; compact format; info bits 0\n"
       "0: len 4; hex '<secret>'; asc '<secret>';;\n1: len 5; hex '<secret>'; asc '<secret>';;\n"
       "2: len 2; hex '<secret>'; asc '<secret>';;\nINSERT INTO t VALUES ('; hex 41; asc A;')"},
      {"a text cut inside the ascii part", "1: len 5; hex 616c696365; asc ali", "1: len 5; hex '<secret>'"},
      {"an ascii part shorter than the hex names", "1: len 5; hex 616c696365; asc al;\n2: SQL NULL;",
       "1: len 5; hex '<secret>'\n2: SQL NULL;"},
      {"an odd number of hex digits", "1: len 1; hex 616; asc a;;", "1: len 1; hex '<secret>'"},
      {"no dump", "TRANSACTION 27, ACTIVE 0 sec inserting", "TRANSACTION 27, ACTIVE 0 sec inserting"},
  };
  // EXPECT rather than ASSERT lets the loop go on past a failing case, so one run reports every
  // case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the record case, the last line keeps its "; hex 41; asc A;" because no "len N" comes
    // before it, and field 2's ascii ";;" is ended by the two-byte count, not by its first ';'.
    EXPECT_EQ(HideRowDumps(c.text), c.shown);
  }
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::innodbstatus
