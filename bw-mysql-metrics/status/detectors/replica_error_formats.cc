/*
 * Holds the error texts that can appear in a replica's status columns, written as the printf-style
 * formats the servers print them with, so fixed words can be told apart from filled-in values.
 * kMessages lists single error messages, kWrappers the replica threads' sentences that embed
 * another message, and kDumpReasons the reasons a primary gives for ending a binary log dump. Each
 * entry pairs two numbers and a format with a trailing string of letters. The formats use the
 * servers' own conversions (%`s, %M, %T) besides the C ones. The tables have internal linkage, so
 * code elsewhere reaches them only through the three accessors below.
 */
#include "bw-mysql-metrics/status/detectors/replica_errors.h"
#include "bw-mysql-metrics/status/detectors/replica_errors_internal.h"

namespace bw::bw_mysql_metrics::status::detectors {

namespace {

// The messages a replica's error quotes: what a statement or a row event
// meets on the replica (its own schema differing from the primary's), what
// the IO thread's connection meets, and the replica threads' own. The
// texts are the servers' own formats; only a name the server found stays.
constexpr ReplicaErrorFormat kMessages[] = {
    {1005, 1005, "Can't create table %`s.%`s (errno: %M)", "nn"},
    {1007, 1007, "Can't create database '%-.192s'; database exists", "n"},
    {1008, 1008, "Can't drop database '%-.192s'; database doesn't exist", "n"},
    {1022, 1022, "Can't write; duplicate key in table '%-.192s'", "n"},
    {1025, 1025, "Error on rename of '%-.210s' to '%-.210s' (errno: %M)", "nn"},
    {1030, 1030, "Got error %M from storage engine %s", "n"},
    {1032, 1032, "Can't find record in '%-.192s'", "n"},
    {1036, 1036, "Table '%-.192s' is read only", "n"},
    {1040, 1040, "Too many connections", ""},
    {1044, 1044, "Access denied for user '%s'@'%s' to database '%-.192s'", "nnn"},
    {1045, 1045, "Access denied for user '%s'@'%s' (using password: %s)", "nnw"},
    {1047, 1047, "Unknown command", ""},
    {1048, 1048, "Column '%-.192s' cannot be null", "n"},
    {1049, 1049, "Unknown database '%-.192s'", "n"},
    {1050, 1050, "Table '%-.192s' already exists", "n"},
    {1051, 1051, "Unknown table '%-.100T'", "n"},
    {1054, 1054, "Unknown column '%-.192s' in '%-.192s'", "nn"},
    {1060, 1060, "Duplicate column name '%-.192s'", "n"},
    {1061, 1061, "Duplicate key name '%-.192s'", "n"},
    // The key's number, or (as both servers print a duplicate) its name.
    {1062, 1062, "Duplicate entry '%-.192T' for key %d", "v"},
    {1062, 1586, "Duplicate entry '%-.64T' for key '%-.192s'", "vn"},
    // The server's words ("You have an error in your SQL syntax; ..."),
    // then the statement's text where it failed.
    {1064, 1064, "%s near '%-.80T' at line %d", "nv"},
    {1067, 1067, "Invalid default value for '%-.192s'", "n"},
    {1068, 1068, "Multiple primary key defined", ""},
    {1072, 1072, "Key column '%-.192s' doesn't exist in table", "n"},
    {1091, 1091, "Can't DROP %s %`-.192s; check that it exists", "nn"},
    {1100, 1100, "Table '%-.192s' was not locked with LOCK TABLES", "n"},
    {1105, 1105, "Unknown error", ""},
    {1109, 1109, "Unknown table '%-.192s' in %-.32s", "nn"},
    {1114, 1114, "The table '%-.192s' is full", "n"},
    {1129, 1129, "Host '%-.64s' is blocked because of many connection errors; unblock with 'mariadb-admin flush-hosts'",
     "n"},
    {1130, 1130, "Host '%-.64s' is not allowed to connect to this MariaDB server", "n"},
    {1130, 0, "Host '%-.64s' is not allowed to connect to this MySQL server", "n"},
    {1136, 1136, "Column count doesn't match value count at row %lu", ""},
    {1153, 1153, "Got a packet bigger than 'max_allowed_packet' bytes", ""},
    {1158, 1158, "Got an error reading communication packets", ""},
    {1159, 1159, "Got timeout reading communication packets", ""},
    {1141, 1141, "There is no such grant defined for user '%-.48s' on host '%-.64s'", "nn"},
    {1142, 1142, "%-.100T command denied to user '%s'@'%s' for table %`s.%`s", "nnnnn"},
    {1143, 1143, "%-.32s command denied to user '%s'@'%s' for column '%-.192s' in table '%-.192s'", "nnnnn"},
    {1146, 1146, "Table '%-.192s.%-.192s' doesn't exist", "nn"},
    {1176, 1176, "Key '%-.192s' doesn't exist in table '%-.192s'", "nn"},
    {1180, 1180, "Got error %M during COMMIT", ""},
    {1203, 1203, "User %-.64s already has more than 'max_user_connections' active connections", "n"},
    {1205, 1205, "Lock wait timeout exceeded; try restarting transaction", ""},
    {1213, 1213, "Deadlock found when trying to get lock; try restarting transaction", ""},
    {1216, 1216, "Cannot add or update a child row: a foreign key constraint fails", ""},
    {1217, 1217, "Cannot delete or update a parent row: a foreign key constraint fails", ""},
    {1218, 1218, "Error connecting to master: %-.128s", "x"},
    {1226, 1226, "User '%-.64s' has exceeded the '%s' resource (current value: %ld)", "nn"},
    {1227, 1227, "Access denied; you need (at least one of) the %-.128s privilege(s) for this operation", "n"},
    {1231, 1231, "Variable '%-.64s' can't be set to the value of '%-.200T'", "nv"},
    {1232, 1232, "Incorrect argument type to variable '%-.64s'", "n"},
    {1242, 1242, "Subquery returns more than 1 row", ""},
    {1251, 1251,
     "Client does not support authentication protocol requested by server; consider upgrading MariaDB client", ""},
    {1264, 1264, "Out of range value for column '%s' at row %lu", "n"},
    {1265, 1265, "Data truncated for column '%s' at row %lu", "n"},
    {1292, 1292, "Truncated incorrect %-.32T value: '%-.128T'", "nv"},
    {1296, 1296, "Got error %d '%-.200s' from %s", "xn"},
    {1304, 1304, "%s %s already exists", "nn"},
    {1305, 1305, "%s %s does not exist", "nn"},
    {1317, 1317, "Query execution was interrupted", ""},
    {1347, 1347, "'%-.192s.%-.192s' is not of type '%s'", "nnn"},
    {1356, 1356,
     "View '%-.192s.%-.192s' references invalid table(s) or column(s) or function(s) or definer/invoker of view lack "
     "rights to use them",
     "nn"},
    {1359, 1359, "Trigger '%s' already exists", "n"},
    {1360, 1360, "Trigger does not exist", ""},
    {1364, 1364, "Field '%-.192s' doesn't have a default value", "n"},
    {1366, 1366, "Incorrect %-.32s value: '%-.128T' for column `%.192s`.`%.192s`.`%.192s` at row %lu", "nvnnn"},
    {1367, 1367, "Illegal %s '%-.192T' value found during parsing", "nv"},
    // The accounts: 'u'@'%',...
    {1396, 1396, "Operation %s failed for %.256s", "nn"},
    {1406, 1406, "Data too long for column '%s' at row %lu", "n"},
    {1411, 1411, "Incorrect %-.32s value: '%-.128T' for function %-.32s", "nvn"},
    {1449, 1449, "The user specified as a definer ('%-.64s'@'%-.64s') does not exist", "nn"},
    // The constraint: (`db`.`child`, CONSTRAINT `fk` FOREIGN KEY (`c`)
    // REFERENCES `parent` (`c`)), names only.
    {1451, 1451, "Cannot delete or update a parent row: a foreign key constraint fails (%s)", "n"},
    {1452, 1452, "Cannot add or update a child row: a foreign key constraint fails (%s)", "n"},
    {1526, 1526, "Table has no partition for value %-.64s", "v"},
    {1553, 1553, "Cannot drop index '%-.192s': needed in a foreign key constraint", "n"},
    {1586, 1586, "Duplicate entry '%-.64T' for key '%-.192s'", "vn"},
    {1593, 1593, "Fatal error: %s", "x"},
    {1594, 1594, "Relay log read failure: %s", "x"},
    {1595, 1595, "Relay log write failure: %s", "x"},
    {1597, 1597, "Master command %s failed: %s", "nx"},
    {1644, 1644, "Unhandled user-defined exception condition", ""},
    {1677, 1677, "Column %d of table '%-.192s.%-.192s' cannot be converted from type '%-.50s' to type '%-.50s'",
     "nnnn"},
    // The expression may hold the statement's literals.
    {1690, 1690, "%s value is out of range in '%s'", "nv"},
    {1698, 1698, "Access denied for user '%s'@'%s'", "nn"},
    {1701, 1701, "Cannot truncate a table referenced in a foreign key constraint (%.192s)", "n"},
    {1748, 1748, "Found a row not matching the given partition set", ""},
    {1859, 1859, "Duplicate entry for key '%-.192s'", "n"},
    {1927, 1927, "Connection was killed", ""},
    {1945, 1945, "Connecting slave requested to start from GTID %u-%u-%llu, which is not in the master's binlog", ""},
    {1950, 1950,
     "An attempt was made to binlog GTID %u-%u-%llu which would create an out-of-order sequence number with existing "
     "GTID %u-%u-%llu, and gtid strict mode is enabled",
     ""},
    {1969, 1969, "Query execution was interrupted (max_statement_time exceeded)", ""},
    {3002, 3002,
     "Query caused different errors on master and slave. Error on master: message (format)='%s' error code=%d; Error "
     "on slave:actual message='%s', error code=%d. Default database:'%s'. Query:'%s'",
     "nxiq"},
    {4025, 4025, "CONSTRAINT %`s failed for %`-.192s.%`-.192s", "nnn"},
    {4151, 4151, "Access denied, this account is locked", ""},
    {4192, 4192, "Slave log event execution was interrupted (slave_max_statement_time exceeded)", ""},
    // The client library's, as MariaDB's and MySQL's replica threads print
    // them on connecting.
    {2002, 0, "Can't connect to local server through socket '%-.100s' (%M)", "n"},
    {2002, 0, "Can't connect to local MySQL server through socket '%-.100s' (%d)", "n"},
    {2003, 0, "Can't connect to server on '%-.100s' (%M)", "n"},
    {2003, 0, "Can't connect to MySQL server on '%-.100s' (%d)", "n"},
    {2005, 0, "Unknown server host '%-.100s' (%d)", "n"},
    {2005, 0, "Unknown MySQL server host '%-.100s' (%d)", "n"},
    {2006, 0, "Server has gone away", ""},
    {2006, 0, "MySQL server has gone away", ""},
    {2013, 0, "Lost connection to server during query", ""},
    {2013, 0, "Lost connection to MySQL server during query", ""},
    {2026, 0, "SSL connection error: %-.100s", "x"},
    {2055, 0, "Lost connection to server at '%s', system error: %M", "n"},
    {2055, 0, "Lost connection to MySQL server at '%s', system error: %d", "n"},
    {2059, 0, "Authentication plugin '%s' cannot be loaded: %s", "nx"},
    {2061, 0, "Authentication plugin '%s' reported error: %s", "nx"},
    // MySQL 8.0's.
    {3819, 0, "Check constraint '%-.192s' is violated.", "n"},
};

// The replica threads' texts around a message: MariaDB 10.11's, then
// MySQL's (5.7 and 8.0, whose later releases say "source" for "master").
constexpr ReplicaErrorFormat kWrappers[] = {
    {0, 0, "Error '%s' on query. Default database: '%s'. Query: '%s'", "miq"},
    {0, 0, "Could not execute %s event on table %s.%s;%s handler error %s; the event's master log %s, end_log_pos %llu",
     "wiilnn"},
    {0, 0, "Could not execute %s event on table %s.%s;%s handler error %s; the event's source log %s, end_log_pos %llu",
     "wiilnn"},
    {0, 0, "Error executing row event: '%s'", "m"},
    {0, 0, "Error '%s' running LOAD DATA INFILE on table '%s'. Default database: '%s'", "mni"},
    {0, 0,
     "Query caused different errors on master and slave.     Error on master: message (format)='%s' error code=%d ; "
     "Error on slave: actual message='%s', error code=%d. Default database: '%s'. Query: '%s'",
     "nxiq"},
    {0, 0,
     "Slave SQL thread retried transaction %lu time(s) in vain, giving up. Consider raising the value of the "
     "slave_transaction_retries variable.",
     ""},
    {0, 1236, "Got fatal error %d from master when reading data from binary log: '%-.320s'", "b"},
    {0, 0, "Got fatal error %d from source when reading data from binary log: '%-.512s'", "b"},
    {0, 0, "error %s to master '%s@%s:%d' - retry-time: %d  maximum-retries: %lu  message: %s", "wnnm"},
    {0, 0, "error %s to master '%s@%s:%d' - retry-time: %d  retries: %lu", "wnn"},
    {0, 0, "error %s to master '%s@%s:%d' - retry-time: %d retries: %lu message: %s", "wnnm"},
    {0, 0,
     "Error %s to source '%s@%s:%d'. This was attempt %lu/%lu, with a delay of %d seconds between attempts. "
     "Message: %s",
     "wnnm"},
    {0, 0,
     "Coordinator stopped because there were error(s) in the worker(s). The most recent failure being: Worker %u "
     "failed executing transaction '%s' at master log %s, end_log_pos %llu. See error log and/or "
     "performance_schema.replication_applier_status_by_worker table for more details about this failure or others, "
     "if any.",
     "nn"},
    {0, 0,
     "Coordinator stopped because there were error(s) in the worker(s). The most recent failure being: Worker %u "
     "failed executing transaction '%s' at source log %s, end_log_pos %llu. See error log and/or "
     "performance_schema.replication_applier_status_by_worker table for more details about this failure or others, "
     "if any.",
     "nn"},
    {0, 0, "Worker %u failed executing transaction '%s' at master log %s, end_log_pos %llu; %s", "nne"},
    {0, 0, "Worker %u failed executing transaction '%s' at source log %s, end_log_pos %llu; %s", "nne"},
};

// Why the primary ended the binary log dump (the 'b' part): those that
// quote a name.
constexpr ReplicaErrorFormat kDumpReasons[] = {
    {0, 0,
     "%s; the first event '%s' at %lld, the last event read from '%s' at %lld, the last byte read from '%s' at "
     "%lld.",
     "xnnn"},
    {0, 0,
     "Slave requested incorrect position in master binlog. Requested position %u in file '%s', but this position does "
     "not correspond to the location of any binlog event.",
     "n"},
};

}  // namespace

// Returns a view over the static kMessages array: the span stays valid for the life of the
// program, and copying it copies no entries. Texts that differ between MariaDB and MySQL appear as
// separate entries under the same first number, such as 1130 and the client errors from 2002 to
// 2061. A precision such as %-.192s caps the printed argument at that many bytes, so a quoted
// value may be cut at that length.
std::span<const ReplicaErrorFormat> ReplicaErrorMessages() { return kMessages; }
// Returns the wrapper sentences in table order; the MySQL ones come in pairs that differ only in
// "master" versus "source". Every entry carries 0 in both number fields except the binlog
// fatal-error wrapper, which has 1236 as its second.
std::span<const ReplicaErrorFormat> ReplicaErrorWrappers() { return kWrappers; }
// Unlike the two accessors above, this one sits in the internal namespace. It gives the reasons
// that can follow the binlog fatal-error wrapper and, like them, views static storage.
std::span<const ReplicaErrorFormat> internal::ReplicaDumpReasons() { return kDumpReasons; }

}  // namespace bw::bw_mysql_metrics::status::detectors
