#include "bw-mysql-metrics/status/detectors/replica_errors.h"

#include <gtest/gtest.h>

#include <string>

namespace bw::bw_mysql_metrics::status::detectors {
namespace {

struct Case {
  int errorNumber;  // the errno column beside the text; 0 when none
  std::string text, shown;
};

void expectShown(const Case& c) {
  SCOPED_TRACE(std::to_string(c.errorNumber) + ": " + c.text);
  EXPECT_EQ(ShownReplicaError(c.text, c.errorNumber), c.shown);
}

// s filled up with fill to n bytes.
std::string sized(std::string s, size_t n, char fill = 'b') {
  s.append(n - s.size(), fill);
  return s;
}

// The server's words, the names it found (tables, keys, columns, databases,
// constraints, accounts, hosts, files, types) and the message's structure
// stay; the row data goes with the quotes around it, and the statement
// keeps its words and names with its literals, numbers and comment bodies
// hidden. MariaDB 10.11's texts as a replica wrote them, MySQL's as
// captured from 5.7 and 8.0.
TEST(ShownReplicaErrorTest, KeepsTheServersWordsAndNamesAndHidesValues) {
  const Case cases[] = {
      // MariaDB, statement-based: the failed statement after the message.
      {1146,
       "Error 'Table 'rpl.only_p' doesn't exist' on query. Default database: 'rpl'. Query: 'INSERT INTO rpl.only_p "
       "VALUES (13)'",
       "Error 'Table 'rpl.only_p' doesn't exist' on query. Default database: 'rpl'. Query: 'INSERT INTO rpl.only_p "
       "VALUES ('<secret>')'"},
      {1062,
       "Error 'Duplicate entry 'sec' for key 'x'' on query. Default database: ''. Query: 'INSERT INTO rpl.t3 VALUES "
       "(22, 42, 'sec')'",
       "Error 'Duplicate entry '<secret>' for key 'x'' on query. Default database: ''. Query: 'INSERT INTO rpl.t3 "
       "VALUES ('<secret>', '<secret>', '<secret>')'"},
      {1366,
       "Error 'Incorrect integer value: 'ab'c\nd' for column `rpl`.`t2`.`a` at row 1' on query. Default database: ''. "
       "Query: 'INSERT INTO rpl.t2 VALUES (101, 'ab''c\\nd', 1)'",
       "Error 'Incorrect integer value: '<secret>' for column `rpl`.`t2`.`a` at row 1' on query. Default database: "
       "''. Query: 'INSERT INTO rpl.t2 VALUES ('<secret>', '<secret>', '<secret>')'"},
      {4025,
       "Error 'CONSTRAINT `c3` failed for `rpl`.`t3`' on query. Default database: ''. Query: 'INSERT INTO rpl.t3 "
       "VALUES (14, 500, 'sec')'",
       "Error 'CONSTRAINT `c3` failed for `rpl`.`t3`' on query. Default database: ''. Query: 'INSERT INTO rpl.t3 "
       "VALUES ('<secret>', '<secret>', '<secret>')'"},
      {1452,
       "Error 'Cannot add or update a child row: a foreign key constraint fails (`rpl`.`ch`, CONSTRAINT `fkc` FOREIGN "
       "KEY (`pid`) REFERENCES `par` (`id`))' on query. Default database: ''. Query: 'INSERT INTO rpl.ch VALUES (5, "
       "77)'",
       "Error 'Cannot add or update a child row: a foreign key constraint fails (`rpl`.`ch`, CONSTRAINT `fkc` FOREIGN "
       "KEY (`pid`) REFERENCES `par` (`id`))' on query. Default database: ''. Query: 'INSERT INTO rpl.ch VALUES "
       "('<secret>', '<secret>')'"},
      {1644,
       "Error 'Unhandled user-defined exception condition' on query. Default database: ''. Query: 'INSERT INTO "
       "rpl.t3 VALUES (23, 43, 'sec')'",
       "Error 'Unhandled user-defined exception condition' on query. Default database: ''. Query: 'INSERT INTO "
       "rpl.t3 VALUES ('<secret>', '<secret>', '<secret>')'"},
      {1264,
       "Error 'Out of range value for column 'n' at row 1' on query. Default database: ''. Query: 'INSERT INTO "
       "rpl.tok\nVALUES (3,'c',70000)'",
       "Error 'Out of range value for column 'n' at row 1' on query. Default database: ''. Query: 'INSERT INTO "
       "rpl.tok\nVALUES ('<secret>','<secret>','<secret>')'"},
      {1690,
       "Error 'BIGINT UNSIGNED value is out of range in '`rpl`.`t`.`a` - 5'' on query. Default database: ''. Query: "
       "'UPDATE rpl.t SET a = a - 5'",
       "Error 'BIGINT UNSIGNED value is out of range in '<secret>'' on query. Default database: ''. Query: 'UPDATE "
       "rpl.t SET a = a - '<secret>''"},
      // A statement's secret goes with its literals; its comments' bodies
      // too.
      {1396,
       "Error 'Operation CREATE USER failed for 'u'@'%'' on query. Default database: ''. Query: 'CREATE USER u "
       "IDENTIFIED BY 'pw-in-repl''",
       "Error 'Operation CREATE USER failed for 'u'@'%'' on query. Default database: ''. Query: 'CREATE USER u "
       "IDENTIFIED BY '<secret>''"},
      {1062,
       "Error 'Duplicate entry '1' for key 'PRIMARY'' on query. Default database: 'shop'. Query: 'INSERT INTO login "
       "VALUES (1, 'a') /* password pw-in-repl */'",
       "Error 'Duplicate entry '<secret>' for key 'PRIMARY'' on query. Default database: 'shop'. Query: 'INSERT INTO "
       "login VALUES ('<secret>', '<secret>') /* '<secret>' */'"},
      // MariaDB, row-based.
      {1146, "Error executing row event: 'Table 'rpl.only_p' doesn't exist'",
       "Error executing row event: 'Table 'rpl.only_p' doesn't exist'"},
      {1062,
       "Could not execute Write_rows_v1 event on table rpl.tok; Duplicate entry '2' for key 'PRIMARY', Error_code: "
       "1062; handler error HA_ERR_FOUND_DUPP_KEY; the event's master log pbin.000001, end_log_pos 1523",
       "Could not execute Write_rows_v1 event on table rpl.tok; Duplicate entry '<secret>' for key 'PRIMARY', "
       "Error_code: 1062; handler error HA_ERR_FOUND_DUPP_KEY; the event's master log pbin.000001, end_log_pos 1523"},
      {1062,
       "Could not execute Write_rows_v1 event on table rpl.tok; Duplicate entry 'ccccccccccccccccccccccccccccccccccc"
       "cccccccccccccccccccccccccc...' for key 'uk1', Error_code: 1062; handler error HA_ERR_FOUND_DUPP_KEY; the "
       "event's master log pbin.000001, end_log_pos 3877",
       "Could not execute Write_rows_v1 event on table rpl.tok; Duplicate entry '<secret>' for key 'uk1', Error_code: "
       "1062; handler error HA_ERR_FOUND_DUPP_KEY; the event's master log pbin.000001, end_log_pos 3877"},
      {1032,
       "Could not execute Update_rows_v1 event on table rpl.tok; Can't find record in 'tok', Error_code: 1032; "
       "handler error HA_ERR_KEY_NOT_FOUND; the event's master log pbin.000001, end_log_pos 1750",
       "Could not execute Update_rows_v1 event on table rpl.tok; Can't find record in 'tok', Error_code: 1032; "
       "handler error HA_ERR_KEY_NOT_FOUND; the event's master log pbin.000001, end_log_pos 1750"},
      {1451,
       "Could not execute Delete_rows_v1 event on table rpl.par; Cannot delete or update a parent row: a foreign key "
       "constraint fails (`rpl`.`ch`, CONSTRAINT `fkc` FOREIGN KEY (`pid`) REFERENCES `par` (`id`)), Error_code: "
       "1451; handler error HA_ERR_ROW_IS_REFERENCED; the event's master log pbin.000001, end_log_pos 5845",
       "Could not execute Delete_rows_v1 event on table rpl.par; Cannot delete or update a parent row: a foreign key "
       "constraint fails (`rpl`.`ch`, CONSTRAINT `fkc` FOREIGN KEY (`pid`) REFERENCES `par` (`id`)), Error_code: "
       "1451; handler error HA_ERR_ROW_IS_REFERENCED; the event's master log pbin.000001, end_log_pos 5845"},
      // Each of a row event's conditions as the message of its own number.
      {1062,
       "Could not execute Write_rows_v1 event on table rpl.tok; Data truncated for column 'v' at row 1, Error_code: "
       "1265; Duplicate entry 'abcde' for key 'ua', Error_code: 1062; handler error HA_ERR_FOUND_DUPP_KEY; the "
       "event's master log pbin.000001, end_log_pos 6464",
       "Could not execute Write_rows_v1 event on table rpl.tok; Data truncated for column 'v' at row 1, Error_code: "
       "1265; Duplicate entry '<secret>' for key 'ua', Error_code: 1062; handler error HA_ERR_FOUND_DUPP_KEY; the "
       "event's master log pbin.000001, end_log_pos 6464"},
      {1677,
       "Column 0 of table 'rpl.conv' cannot be converted from type 'varchar(20 octets)' to type 'varchar(5 octets) "
       "character set latin1'",
       "Column 0 of table 'rpl.conv' cannot be converted from type 'varchar(20 octets)' to type 'varchar(5 octets) "
       "character set latin1'"},
      // MariaDB, the IO thread: the account, host and port it connects
      // with, and what the connection met.
      {1045,
       "error connecting to master 'repl@127.0.0.1:33061' - retry-time: 1  maximum-retries: 100000  message: Access "
       "denied for user 'repl'@'127.0.0.1' (using password: YES)",
       "error connecting to master 'repl@127.0.0.1:33061' - retry-time: 1  maximum-retries: 100000  message: Access "
       "denied for user 'repl'@'127.0.0.1' (using password: YES)"},
      {2003,
       "error connecting to master 'repl@127.0.0.1:1' - retry-time: 1  maximum-retries: 100000  message: Can't "
       "connect to server on '127.0.0.1' (111 \"Connection refused\")",
       "error connecting to master 'repl@127.0.0.1:1' - retry-time: 1  maximum-retries: 100000  message: Can't "
       "connect to server on '127.0.0.1' (111 \"Connection refused\")"},
      {1698,
       "error connecting to master 'nouser@127.0.0.1:23306' - retry-time: 1  maximum-retries: 100000  message: "
       "Access denied for user 'nouser'@'127.0.0.1'",
       "error connecting to master 'nouser@127.0.0.1:23306' - retry-time: 1  maximum-retries: 100000  message: "
       "Access denied for user 'nouser'@'127.0.0.1'"},
      {2005,
       "error reconnecting to master 'repl@db-1.example:3306' - retry-time: 60  maximum-retries: 86400  message: "
       "Unknown server host 'db-1.example' (-2)",
       "error reconnecting to master 'repl@db-1.example:3306' - retry-time: 60  maximum-retries: 86400  message: "
       "Unknown server host 'db-1.example' (-2)"},
      {1236,
       "Got fatal error 1236 from master when reading data from binary log: 'Could not find first log file name in "
       "binary log index file'",
       "Got fatal error 1236 from master when reading data from binary log: 'Could not find first log file name in "
       "binary log index file'"},
      {1236,
       "Got fatal error 1236 from master when reading data from binary log: 'Client requested master to start "
       "replication from impossible position; the first event 'pbin.000001' at 999999, the last event read from "
       "'pbin.000001' at 4, the last byte read from 'pbin.000001' at 4.'",
       "Got fatal error 1236 from master when reading data from binary log: 'Client requested master to start "
       "replication from impossible position; the first event 'pbin.000001' at 999999, the last event read from "
       "'pbin.000001' at 4, the last byte read from 'pbin.000001' at 4.'"},
      {1236,
       "Got fatal error 1236 from master when reading data from binary log: 'Error: connecting slave requested to "
       "start from GTID 0-1-999, which is not in the master's binlog'",
       "Got fatal error 1236 from master when reading data from binary log: 'Error: connecting slave requested to "
       "start from GTID 0-1-999, which is not in the master's binlog'"},
      // MySQL 8.0: the coordinator and a worker, over either error.
      {1062,
       "Coordinator stopped because there were error(s) in the worker(s). The most recent failure being: Worker 1 "
       "failed executing transaction 'ANONYMOUS' at master log binlog.000002, end_log_pos 1393. See error log "
       "and/or performance_schema.replication_applier_status_by_worker table for more details about this failure or "
       "others, if any.",
       "Coordinator stopped because there were error(s) in the worker(s). The most recent failure being: Worker 1 "
       "failed executing transaction 'ANONYMOUS' at master log binlog.000002, end_log_pos 1393. See error log "
       "and/or performance_schema.replication_applier_status_by_worker table for more details about this failure or "
       "others, if any."},
      {1062,
       "Worker 1 failed executing transaction 'ANONYMOUS' at master log binlog.000002, end_log_pos 1393; Error "
       "'Duplicate entry '1' for key 'PRIMARY'' on query. Default database: 'test'. Query: 'insert into t values "
       "(1)'",
       "Worker 1 failed executing transaction 'ANONYMOUS' at master log binlog.000002, end_log_pos 1393; Error "
       "'Duplicate entry '<secret>' for key 'PRIMARY'' on query. Default database: 'test'. Query: 'insert into t "
       "values ('<secret>')'"},
      {1062,
       "Worker 1 failed executing transaction '3E11FA47-71CA-11E1-9E33-C80AA9429562:23' at source log "
       "binlog.000002, end_log_pos 1393; Could not execute Write_rows event on table test.t; Duplicate entry '1' for "
       "key 't.PRIMARY', Error_code: 1062; handler error HA_ERR_FOUND_DUPP_KEY; the event's source log "
       "binlog.000002, end_log_pos 1393",
       "Worker 1 failed executing transaction '3E11FA47-71CA-11E1-9E33-C80AA9429562:23' at source log "
       "binlog.000002, end_log_pos 1393; Could not execute Write_rows event on table test.t; Duplicate entry "
       "'<secret>' for key 't.PRIMARY', Error_code: 1062; handler error HA_ERR_FOUND_DUPP_KEY; the event's source "
       "log binlog.000002, end_log_pos 1393"},
      {3819,
       "Error 'Check constraint 't_chk_1' is violated.' on query. Default database: 'test'. Query: 'insert into t "
       "values (5)'",
       "Error 'Check constraint 't_chk_1' is violated.' on query. Default database: 'test'. Query: 'insert into t "
       "values ('<secret>')'"},
      // MySQL 5.7.
      {1062,
       "Could not execute Write_rows event on table test.t; Duplicate entry '1' for key 'PRIMARY', Error_code: 1062; "
       "handler error HA_ERR_FOUND_DUPP_KEY; the event's master log mysql-bin.000003, end_log_pos 1393",
       "Could not execute Write_rows event on table test.t; Duplicate entry '<secret>' for key 'PRIMARY', "
       "Error_code: 1062; handler error HA_ERR_FOUND_DUPP_KEY; the event's master log mysql-bin.000003, end_log_pos "
       "1393"},
      {2003, "error connecting to master 'repl@10.0.0.5:3306' - retry-time: 60  retries: 1",
       "error connecting to master 'repl@10.0.0.5:3306' - retry-time: 60  retries: 1"},
      // MySQL 8.0, the IO thread.
      {1045,
       "error connecting to master 'repl@db-1:3306' - retry-time: 60 retries: 1 message: Access denied for user "
       "'repl'@'db-2' (using password: YES)",
       "error connecting to master 'repl@db-1:3306' - retry-time: 60 retries: 1 message: Access denied for user "
       "'repl'@'db-2' (using password: YES)"},
      {2003,
       "Error connecting to source 'repl@127.0.0.1:3306'. This was attempt 1/86400, with a delay of 60 seconds "
       "between attempts. Message: Can't connect to MySQL server on '127.0.0.1:3306' (111)",
       "Error connecting to source 'repl@127.0.0.1:3306'. This was attempt 1/86400, with a delay of 60 seconds "
       "between attempts. Message: Can't connect to MySQL server on '127.0.0.1:3306' (111)"},
      {1236,
       "Got fatal error 1236 from source when reading data from binary log: 'Could not find first log file name in "
       "binary log index file'",
       "Got fatal error 1236 from source when reading data from binary log: 'Could not find first log file name in "
       "binary log index file'"},
  };
  for (const Case& c : cases) expectShown(c);
}

// A value may hold quotes, line breaks and the message's own words,
// unescaped ("Duplicate entry 'c's<LF>x' for key 'y' for key 'uk1'" is
// one value): the text then reads several ways, and what any of them takes
// for a value goes.
TEST(ShownReplicaErrorTest, AValueThatReadsAsMoreOfTheMessageStillGoes) {
  const Case cases[] = {
      {1062,
       "Could not execute Write_rows_v1 event on table rpl.tok; Duplicate entry 'c's\nx' for key 'y' for key 'uk1', "
       "Error_code: 1062; handler error HA_ERR_FOUND_DUPP_KEY; the event's master log pbin.000001, end_log_pos 915",
       "Could not execute Write_rows_v1 event on table rpl.tok; Duplicate entry '<secret>' for key 'uk1', "
       "Error_code: 1062; handler error HA_ERR_FOUND_DUPP_KEY; the event's master log pbin.000001, end_log_pos 915"},
      {1062,
       "Error 'Duplicate entry 'c's\nx' for key 'y' for key 'uk1'' on query. Default database: ''. Query: 'INSERT "
       "INTO rpl.tok VALUES (3,'c''s\\nx'' for key ''y',0)'",
       "Error 'Duplicate entry '<secret>' for key 'uk1'' on query. Default database: ''. Query: 'INSERT INTO rpl.tok "
       "VALUES ('<secret>','<secret>','<secret>')'"},
      // The rest of a row event's text, inside the value.
      {1062,
       "Could not execute Write_rows_v1 event on table rpl.tok; Duplicate entry 'x', Error_code: 1062; handler error "
       "H; the event's master log l, end_log_pos 1' for key 'uk1', Error_code: 1062; handler error "
       "HA_ERR_FOUND_DUPP_KEY; the event's master log pbin.000001, end_log_pos 915",
       "Could not execute Write_rows_v1 event on table rpl.tok; Duplicate entry '<secret>' for key 'uk1', "
       "Error_code: 1062; handler error HA_ERR_FOUND_DUPP_KEY; the event's master log pbin.000001, end_log_pos 915"},
      // The rest of a statement's text, inside the value and the statement:
      // the statement's place is unsure, so it goes whole.
      {1062,
       "Error 'Duplicate entry 'x' for key 'k'' on query. Default database: 'd'. Query: 'y' for key 'uk1'' on query. "
       "Default database: ''. Query: 'INSERT INTO rpl.tok VALUES (3,'x'' for key ''k'''' on query. Default "
       "database: ''d''. Query: ''y',0)'",
       "Error 'Duplicate entry '<secret>''"},
      // A key named like a message's words stays a name.
      {1062,
       "Error 'Duplicate entry '7' for key 'k' for key 'k2'' on query. Default database: ''. Query: 'INSERT INTO t "
       "VALUES (7)'",
       "Error 'Duplicate entry '<secret>' for key 'k2'' on query. Default database: ''. Query: 'INSERT INTO t VALUES "
       "('<secret>')'"},
  };
  for (const Case& c : cases) expectShown(c);
}

// What does not read as a known message is hidden from its first quote to
// its last, as far as it cannot be read: a message of a number not known
// here (or worded otherwise) inside a known wrapper, a wrapper not known,
// a text without its number.
TEST(ShownReplicaErrorTest, AnUnknownFormLosesItsQuotedPart) {
  const Case cases[] = {
      {9999, "Error 'Some new message about 'x'' on query. Default database: 'rpl'. Query: 'INSERT INTO t VALUES (1)'",
       "Error 'Some new message about '<secret>'' on query. Default database: 'rpl'. Query: 'INSERT INTO t VALUES "
       "('<secret>')'"},
      {1146, "Error 'Table 'rpl.only_p' is gone' on query. Default database: 'rpl'. Query: 'INSERT INTO t VALUES (1)'",
       "Error 'Table '<secret>' is gone' on query. Default database: 'rpl'. Query: 'INSERT INTO t VALUES "
       "('<secret>')'"},
      {0,
       "Error 'Table 'rpl.only_p' doesn't exist' on query. Default database: 'rpl'. Query: 'INSERT INTO t VALUES "
       "(1)'",
       "Error 'Table '<secret>' doesn't exist' on query. Default database: 'rpl'. Query: 'INSERT INTO t VALUES "
       "('<secret>')'"},
      {0, "Error executing row event: 'Table 'rpl.tok' doesn't exist'",
       "Error executing row event: 'Table '<secret>' doesn't exist'"},
      // A message a trigger raised with words of its own.
      {1644, "Error 'no 'x' here' on query. Default database: ''. Query: 'INSERT INTO t VALUES (1)'",
       "Error 'no '<secret>' here' on query. Default database: ''. Query: 'INSERT INTO t VALUES ('<secret>')'"},
      // A statement's text after words not known here.
      {1396,
       "Error 'Server name already exists' on query. Query: 'CREATE SERVER s FOREIGN DATA WRAPPER mysql OPTIONS "
       "(PASSWORD 'pw-in-repl')'",
       "Error '<secret>'"},
      {1054, "Error 'Unknown column' on query. Query: 'SET PASSWORD FOR u = PASSWORD(\"pw-in-repl\")'",
       "Error '<secret>'"},
      {1062, "Duplicate entry 'c' for key 'uk1'", "Duplicate entry '<secret>' for key 'uk1'"},
      {0, "Duplicate entry 'c' for key 'uk1'", "Duplicate entry '<secret>'"},
      {1062, "Some new error 'x' here, end_log_pos 5", "Some new error '<secret>' here, end_log_pos 5"},
      {1062, "Duplicate entry 'c for key uk1", "Duplicate entry '<secret>'"},
      {0, "x \"y\" z", "x '<secret>' z"},
      {0, "'c'", "'<secret>'"},
      // An apostrophe of the server's words bounds nothing.
      {0, "Could not find the master's 'x' log", "Could not find the master's '<secret>' log"},
      // A URL's password, wherever it stands.
      {0, "Error 'x' while replaying mysql://repl:c@db1/rpl",
       "Error '<secret>' while replaying mysql://repl:<secret>@db1/rpl"},
      {1146, "Error executing row event: 'Table 'shop.hooks' doesn't exist' while replaying mysql://repl:pw@db1/shop",
       "Error executing row event: '<secret>' while replaying mysql://repl:<secret>@db1/shop"},
      {2003,
       "error connecting to master 'repl@127.0.0.1:1' - retry-time: 1  maximum-retries: 100000  message: Can't "
       "connect to server on 'mysql://u:c@h' (111 \"Connection refused\")",
       "error connecting to master 'repl@127.0.0.1:1' - retry-time: 1  maximum-retries: 100000  message: Can't "
       "connect to server on 'mysql://u:<secret>@h' (111 \"Connection refused\")"},
      {0, "", ""},
  };
  for (const Case& c : cases) expectShown(c);
}

// The server keeps 1,023 bytes of an error and drops the rest without a
// mark (MariaDB 10.11 cut a replicated 3,064-byte INSERT's error so, its
// "/* password */" gone): such a text reads as the start of a message,
// and what the cut part was is hidden as it would be at its end: the
// statement's literal the cut leaves open runs to the end, a value that
// may run into the cut goes to the end.
TEST(ShownReplicaErrorTest, ACutTextReadsAsTheStartOfAMessage) {
  const std::string head = "Error 'Duplicate entry '1' for key 'PRIMARY'' on query. Default database: 'shop'. Query: '";
  const std::string shownHead =
      "Error 'Duplicate entry '<secret>' for key 'PRIMARY'' on query. Default database: 'shop'. Query: '";
  // Values of numbers up to the cut, which leaves ", (2, 3".
  std::string numbers = head + "INSERT INTO t123456 VALUES (1, 'c1')";
  std::string shownNumbers = shownHead + "INSERT INTO t123456 VALUES ('<secret>', '<secret>')";
  while (numbers.size() + 7 < 1023) {
    numbers += ", (2, 345)";
    shownNumbers += ", ('<secret>', '<secret>')";
  }
  numbers += ", (2, 3";
  shownNumbers += ", ('<secret>', '<secret>'";
  // Row conditions up to the cut, the last one's value cut.
  const std::string rowHead = "Could not execute Write_rows_v1 event on table rpl.tok;";
  const std::string truncated = " Data truncated for column 'v' at row 1, Error_code: 1265;";
  std::string rows = rowHead, shownRows = rowHead;
  while (rows.size() < 1023 - 200) {
    rows += truncated;
    shownRows += truncated;
  }
  const std::string dup = " Duplicate entry '";
  const std::string cutValue = sized(rows + dup, 1023, 'c');
  const std::string shownCutValue = shownRows + " Duplicate entry '<secret>'";
  // The cut in the row event's closing words.
  const std::string tail = " handler error HA_ERR_FOUND_DUPP_KEY; the event's master log pbin.000001";
  std::string closing = rowHead;
  while (closing.size() + truncated.size() + 30 < 1023) closing += truncated;
  closing = (closing + tail).substr(0, 1023);
  const Case cases[] = {
      {1062, sized(head + "INSERT INTO shop.t VALUES (1, CONCAT('c1', '", 1023),
       shownHead + "INSERT INTO shop.t VALUES ('<secret>', CONCAT('<secret>', '<secret>'"},
      {1062, numbers, shownNumbers},
      // Whole at 1,022 bytes: the statement ends at the last quote.
      {1062, sized(head + "INSERT INTO t VALUES (1, 'c1', '", 1019) + "')'",
       shownHead + "INSERT INTO t VALUES ('<secret>', '<secret>', '<secret>')'"},
      // At 1,023 the last quote may be the statement's own.
      {1062, sized(head + "INSERT INTO t VALUES (1, 'c1', '", 1020) + "')'",
       shownHead + "INSERT INTO t VALUES ('<secret>', '<secret>', '<secret>')'"},
      {1062, sized(head + "INSERT INTO t VALUES ('", 1023 - 21) + "')', end_log_pos 1393",
       shownHead + "INSERT INTO t VALUES ('<secret>')'<secret>'"},
      {1062, sized(head + "INSERT INTO t VALUES ('", 1022 - 21) + "')', end_log_pos 1393",
       "Error '<secret>', end_log_pos 1393"},
      {1062, cutValue, shownCutValue},
      {1062, closing, closing},
      // What reads as nothing known, from its first quote to its end.
      {1062, sized("Some new error 'x' here ", 1023), "Some new error '<secret>'"},
  };
  for (const Case& c : cases) expectShown(c);
}

// A text of repeated shapes reads more ways than could be listed (each
// condition's column name may run on over the next, a table name of many
// dots splits at each): what any reading hides is found without listing
// them, and only that goes.
TEST(ShownReplicaErrorTest, ATextOfManyReadingsIsReadWhole) {
  std::string dots;
  for (int i = 0; i < 30; ++i) dots += "a.";
  std::string conditions;
  for (int i = 0; i < 12; ++i) conditions += " Data truncated for column 'v' at row 1, Error_code: 1265;";
  const std::string text = "Could not execute Write_rows_v1 event on table " + dots + "t;" + conditions +
                           " Duplicate entry '2' for key 'PRIMARY', Error_code: 1062; handler error "
                           "HA_ERR_FOUND_DUPP_KEY; the event's master log pbin.000001, end_log_pos 1523";
  EXPECT_EQ(ShownReplicaError(text, 1062),
            "Could not execute Write_rows_v1 event on table " + dots + "t;" + conditions +
                " Duplicate entry '<secret>' for key 'PRIMARY', Error_code: 1062; handler error "
                "HA_ERR_FOUND_DUPP_KEY; the event's master log pbin.000001, end_log_pos 1523");
  ASSERT_LT(text.size(), kReplicaErrorBytes);
}

// Every text conversion of a known format has its letter.
TEST(ReplicaErrorFormatsTest, OneLetterForEachTextConversion) {
  auto check = [](const ReplicaErrorFormat& f) {
    size_t texts = 0;
    for (size_t i = 0; i + 1 < f.format.size(); ++i) {
      if (f.format[i] != '%') continue;
      if (f.format[i + 1] == '%') {
        ++i;
        continue;
      }
      size_t j = i + 1;
      while (j < f.format.size() &&
             std::string_view("-`'#0 +0123456789.*hlzjtL").find(f.format[j]) != std::string_view::npos) {
        ++j;
      }
      if (j < f.format.size() && (f.format[j] == 's' || f.format[j] == 'T')) ++texts;
      i = j;
    }
    EXPECT_EQ(texts, f.parts.size()) << f.format;
    EXPECT_EQ(f.parts.find_first_not_of("niwvxqmelb"), std::string_view::npos) << f.format;
  };
  for (const ReplicaErrorFormat& f : ReplicaErrorMessages()) check(f);
  for (const ReplicaErrorFormat& f : ReplicaErrorWrappers()) check(f);
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::status::detectors
