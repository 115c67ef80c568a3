/*
 * Decides whether a lower-case name may stand before a parenthesis for one kind of server, using
 * three lists sorted at compile time. One list holds names every kind accepts, one holds names
 * only MariaDB accepts and one names only MySQL accepts. IsSafeBeforeParenthesis searches the
 * shared list first and then the given kind's own list, each by binary search.
 * SafeNamesBeforeParenthesis returns the same accepted set as one vector. The static_asserts hold
 * the sort order the searches depend on, so an entry added out of place stops the build; nothing
 * changes after compile time, so calls need no ordering.
 */
#include "bw-mysql-metrics/builtin_functions.h"

#include <algorithm>
#include <iterator>

namespace bw::bw_mysql_metrics {

namespace {

// Each list sorted, for binary search.
constexpr std::string_view kShared[] = {
    "abs", "accessible", "acos", "add", "adddate", "addtime", "aes_decrypt", "aes_encrypt", "all", "alter",
    "analyze", "and", "any", "as", "asc", "ascii", "asensitive", "asin", "atan", "atan2", "avg", "before",
    "between", "bigint", "bin", "binary", "bit_and", "bit_count", "bit_length", "bit_or", "bit_xor", "blob",
    "both", "by", "call", "cascade", "case", "cast", "ceil", "ceiling", "change", "char", "char_length",
    "character", "character_length", "charset", "check", "coalesce", "coercibility", "collate", "collation",
    "column", "compress", "concat", "concat_ws", "condition", "connection_id", "constraint", "continue", "conv",
    "convert", "convert_tz", "cos", "cot", "count", "crc32", "create", "cross", "cume_dist", "curdate",
    "current_date", "current_role", "current_time", "current_timestamp", "current_user", "cursor", "curtime",
    "database", "databases", "date", "date_add", "date_format", "date_sub", "datediff", "day", "day_hour",
    "day_microsecond", "day_minute", "day_second", "dayname", "dayofmonth", "dayofweek", "dayofyear", "dec",
    "decimal", "declare", "default", "degrees", "delayed", "delete", "dense_rank", "desc", "describe",
    "deterministic", "distinct", "distinctrow", "div", "double", "drop", "dual", "each", "else", "elseif",
    "elt", "enclosed", "escaped", "except", "exists", "exit", "exp", "explain", "export_set", "extract",
    "extractvalue", "false", "fetch", "field", "find_in_set", "first_value", "float", "float4", "float8",
    "floor", "for", "force", "foreign", "format", "found_rows", "from", "from_base64", "from_days",
    "from_unixtime", "fulltext", "function", "get", "get_format", "grant", "greatest", "group", "group_concat",
    "having", "hex", "high_priority", "hour", "hour_microsecond", "hour_minute", "hour_second", "if", "ifnull",
    "ignore", "in", "index", "inet6_aton", "inet6_ntoa", "inet_aton", "inet_ntoa", "infile", "inner", "inout",
    "insensitive", "insert", "instr", "int", "int1", "int2", "int3", "int4", "int8", "integer", "intersect",
    "interval", "into", "is", "is_free_lock", "is_ipv4", "is_ipv4_compat", "is_ipv4_mapped", "is_ipv6",
    "is_used_lock", "isnull", "iterate", "join", "json_array", "json_array_append", "json_array_insert",
    "json_arrayagg", "json_contains", "json_contains_path", "json_depth", "json_extract", "json_insert",
    "json_keys", "json_length", "json_merge", "json_merge_patch", "json_merge_preserve", "json_object",
    "json_objectagg", "json_overlaps", "json_pretty", "json_quote", "json_remove", "json_replace",
    "json_search", "json_set", "json_type", "json_unquote", "json_valid", "json_value", "key", "keys", "kill",
    "lag", "last_day", "last_insert_id", "last_value", "lcase", "lead", "leading", "least", "leave", "left",
    "length", "like", "limit", "linear", "lines", "ln", "load", "localtime", "localtimestamp", "locate", "lock",
    "log", "log10", "log2", "long", "longblob", "longtext", "loop", "low_priority", "lower", "lpad", "ltrim",
    "make_set", "makedate", "maketime", "master_ssl_verify_server_cert", "match", "max", "maxvalue",
    "mbrcontains", "mbrdisjoint", "mbrequals", "mbrintersects", "mbroverlaps", "mbrtouches", "mbrwithin", "md5",
    "mediumblob", "mediumint", "mediumtext", "microsecond", "mid", "middleint", "min", "minute",
    "minute_microsecond", "minute_second", "mod", "modifies", "month", "monthname", "name_const", "natural",
    "no_write_to_binlog", "not", "now", "nth_value", "ntile", "null", "nullif", "numeric", "oct",
    "octet_length", "on", "optimize", "option", "optionally", "or", "ord", "order", "out", "outer", "outfile",
    "over", "partition", "percent_rank", "period_add", "period_diff", "pi", "position", "pow", "power",
    "precision", "primary", "procedure", "purge", "quarter", "quote", "radians", "rand", "random_bytes",
    "range", "rank", "read", "read_write", "reads", "real", "recursive", "references", "regexp", "regexp_instr",
    "regexp_replace", "regexp_substr", "release", "rename", "repeat", "replace", "require", "resignal",
    "restrict", "return", "reverse", "revoke", "right", "rlike", "round", "row", "row_count", "row_number",
    "rows", "rpad", "rtrim", "schema", "schemas", "sec_to_time", "second", "second_microsecond", "select",
    "sensitive", "separator", "session_user", "set", "sha", "sha1", "sha2", "show", "sign", "signal", "sin",
    "smallint", "some", "soundex", "space", "spatial", "specific", "sql", "sql_big_result",
    "sql_calc_found_rows", "sql_small_result", "sqlexception", "sqlstate", "sqlwarning", "sqrt", "ssl",
    "st_area", "st_asbinary", "st_asgeojson", "st_astext", "st_aswkb", "st_aswkt", "st_buffer", "st_centroid",
    "st_contains", "st_convexhull", "st_crosses", "st_difference", "st_dimension", "st_disjoint", "st_distance",
    "st_distance_sphere", "st_endpoint", "st_envelope", "st_equals", "st_exteriorring", "st_geomcollfromtext",
    "st_geomcollfromwkb", "st_geometrycollectionfromtext", "st_geometrycollectionfromwkb",
    "st_geometryfromtext", "st_geometryfromwkb", "st_geometryn", "st_geometrytype", "st_geomfromgeojson",
    "st_geomfromtext", "st_geomfromwkb", "st_interiorringn", "st_intersection", "st_intersects", "st_isclosed",
    "st_isempty", "st_issimple", "st_length", "st_linefromtext", "st_linefromwkb", "st_linestringfromtext",
    "st_linestringfromwkb", "st_mlinefromtext", "st_mlinefromwkb", "st_mpointfromtext", "st_mpointfromwkb",
    "st_mpolyfromtext", "st_mpolyfromwkb", "st_multilinestringfromtext", "st_multilinestringfromwkb",
    "st_multipointfromtext", "st_multipointfromwkb", "st_multipolygonfromtext", "st_multipolygonfromwkb",
    "st_numgeometries", "st_numinteriorrings", "st_numpoints", "st_overlaps", "st_pointfromtext",
    "st_pointfromwkb", "st_pointn", "st_polyfromtext", "st_polyfromwkb", "st_polygonfromtext",
    "st_polygonfromwkb", "st_srid", "st_startpoint", "st_symdifference", "st_touches", "st_union", "st_within",
    "st_x", "st_y", "starting", "std", "stddev", "stddev_pop", "stddev_samp", "stored", "str_to_date",
    "straight_join", "strcmp", "subdate", "substr", "substring", "substring_index", "subtime", "sum", "sysdate",
    "system_user", "table", "tan", "terminated", "then", "time", "time_format", "time_to_sec", "timediff",
    "timestamp", "timestampadd", "timestampdiff", "tinyblob", "tinyint", "tinytext", "to", "to_base64",
    "to_days", "to_seconds", "trailing", "trigger", "trim", "true", "truncate", "ucase", "uncompress",
    "uncompressed_length", "undo", "unhex", "union", "unique", "unix_timestamp", "unlock", "unsigned", "update",
    "updatexml", "upper", "usage", "use", "user", "using", "utc_date", "utc_time", "utc_timestamp", "uuid",
    "uuid_short", "values", "var_pop", "var_samp", "varbinary", "varchar", "varcharacter", "variance",
    "varying", "version", "week", "weekday", "weekofyear", "weight_string", "when", "where", "while", "window",
    "with", "write", "xor", "year", "year_month", "yearweek", "zerofill",
};

// Names accepted only for kMariaDB. For example "to_char" and "nvl" give true for kMariaDB but
// false for kMySQL and kUnknown, since neither kShared nor kMySQLOnly holds them. A name placed
// both here and in kShared would still look up the same, because kShared is searched first, but it
// would appear twice in SafeNamesBeforeParenthesis(kMariaDB).
constexpr std::string_view kMariaDBOnly[] = {
    "add_months", "area", "asbinary", "astext", "aswkb", "aswkt", "backup", "begin", "binlog", "bit", "bool", "boolean", "boundary", "buffer", "byte", "cache", "centroid",
    "checkpoint", "checksum", "chr", "clob", "close", "code", "column_add", "column_check", "column_create",
    "column_delete", "column_exists", "column_get", "column_json", "column_list", "comment", "commit",
    "compressed", "concat_operator_oracle", "contains", "convexhull", "crc32c", "crosses", "datetime",
    "deallocate", "decode", "decode_histogram", "decode_oracle", "delete_domain_id", "des_decrypt",
    "des_encrypt", "dimension", "disjoint", "do", "do_domain_ids", "encode", "encrypt", "end", "endpoint",
    "enum", "envelope", "equals", "examined", "exclude", "execute", "exteriorring", "fixed", "flush",
    "following", "follows", "geomcollfromtext", "geomcollfromwkb", "geometrycollectionfromtext",
    "geometrycollectionfromwkb", "geometryfromtext", "geometryfromwkb", "geometryn", "geometrytype",
    "geomfromtext", "geomfromwkb", "glength", "global", "handler", "help", "host", "id", "ignore_domain_ids",
    "ignored", "install", "interiorringn", "intersects", "isclosed", "isempty", "isring", "issimple", "json",
    "json_compact", "json_detailed", "json_equals", "json_exists", "json_loose", "json_normalize", "json_query",
    "language", "lastval", "lengthb", "linefromtext", "linefromwkb", "linestringfromtext", "linestringfromwkb",
    "local", "lpad_oracle", "ltrim_oracle", "master_demote_to_replica", "master_demote_to_slave", "mbrequal",
    "median", "medium", "mlinefromtext", "mlinefromwkb", "mpointfromtext", "mpointfromwkb", "mpolyfromtext",
    "mpolyfromwkb", "multilinestringfromtext", "multilinestringfromwkb", "multipointfromtext",
    "multipointfromwkb", "multipolygonfromtext", "multipolygonfromwkb", "names", "national", "natural_sort_key",
    "nchar", "no", "number", "numgeometries", "numinteriorrings", "numpoints", "nvarchar", "nvl", "nvl2",
    "offset", "old_password", "open", "options", "others", "overlaps", "owner", "page_checksum",
    "parse_vcol_expr", "parser", "password", "percentile_cont", "percentile_disc", "period", "pointfromtext",
    "pointfromwkb", "pointn", "pointonsurface", "polyfromtext", "polyfromwkb", "polygonfromtext",
    "polygonfromwkb", "port", "portion", "precedes", "preceding", "prepare", "raw", "ref_system_id", "remove",
    "repair", "replace_oracle", "replica", "replicas", "reset", "restore", "returning", "role", "rollback",
    "rownum", "rpad_oracle", "rtrim_oracle", "savepoint", "security", "serial", "server", "session", "sformat",
    "shutdown", "signed", "slave", "slaves", "socket", "soname", "sounds", "sql_buffer_result", "sql_cache",
    "sql_no_cache", "sql_tsi_day", "sql_tsi_hour", "sql_tsi_minute", "sql_tsi_month", "sql_tsi_second",
    "sql_tsi_year", "srid", "st_boundary", "st_isring", "st_pointonsurface", "st_relate", "start", "startpoint",
    "stats_auto_recalc", "stats_persistent", "stats_sample_pages", "stop", "substr_oracle", "sys_guid", "text",
    "ties", "to_char", "touches", "trim_oracle", "unbounded", "unicode", "uninstall", "upgrade", "value",
    "varchar2", "within", "wrapper", "wsrep_last_seen_gtid", "wsrep_last_written_gtid", "x", "xa", "y",
};

// Names accepted only for kMySQL: "any_value" or "lateral" gives true for kMySQL and false for
// kMariaDB and kUnknown. Names such as "point" and "polygon" sit here and in no other list, so no
// other kind accepts them.
constexpr std::string_view kMySQLOnly[] = {
    "any_value", "bin_to_uuid", "format_bytes", "format_pico_time", "geomcollection", "geometrycollection",
    "grouping", "gtid_subset", "gtid_subtract", "icu_version", "is_uuid", "json_schema_valid",
    "json_schema_validation_report", "json_storage_free", "json_storage_size", "json_table", "lateral",
    "linestring", "mbrcoveredby", "mbrcovers", "multilinestring", "multipoint", "multipolygon", "of", "point",
    "polygon", "ps_current_thread_id", "ps_thread_id", "regexp_like", "roles_graphml", "st_buffer_strategy",
    "st_collect", "st_frechetdistance", "st_geohash", "st_hausdorffdistance", "st_isvalid", "st_latfromgeohash",
    "st_latitude", "st_lineinterpolatepoint", "st_lineinterpolatepoints", "st_longfromgeohash", "st_longitude",
    "st_makeenvelope", "st_pointatdistance", "st_pointfromgeohash", "st_simplify", "st_swapxy", "st_transform",
    "st_validate", "statement_digest", "statement_digest_text", "uuid_to_bin", "validate_password_strength",
};

// std::is_sorted is constexpr, so the order is checked while compiling. It compares string_view
// bytes, which puts digits before '_' and '_' before letters: "inet6_aton" sorts before
// "inet_aton", and every "st_" name sorts before "starting". Ordering by eye is not enough when
// adding names.
static_assert(std::is_sorted(std::begin(kShared), std::end(kShared)));
static_assert(std::is_sorted(std::begin(kMariaDBOnly), std::end(kMariaDBOnly)));
// Each list is checked and searched on its own, so an entry only has to be in order within its own
// list, whatever its place relative to the other two.
static_assert(std::is_sorted(std::begin(kMySQLOnly), std::end(kMySQLOnly)));

// Takes each list by reference to its array type, so N is deduced per list and the search always
// covers the whole array without a separate length.
template <size_t N>
bool in(const std::string_view (&list)[N], std::string_view name) {
  // binary_search reports membership only, by exact and case-sensitive comparison, so "ABS" misses
  // where "abs" hits; this is why the name must arrive in lower case.
  return std::binary_search(std::begin(list), std::end(list), name);
}

}  // namespace

// A hit in kShared is accepted for every kind, kUnknown included, before the kind is looked at;
// only a miss there consults the kind's own list. So "abs" is true for all three kinds, "nvl" only
// for kMariaDB, "lateral" only for kMySQL, and kUnknown accepts nothing beyond kShared.
bool IsSafeBeforeParenthesis(std::string_view name, ServerKind server) {
  if (in(kShared, name)) return true;
  switch (server) {
    case ServerKind::kMariaDB:
      return in(kMariaDBOnly, name);
    case ServerKind::kMySQL:
      return in(kMySQLOnly, name);
    // An unknown server may be either product, so a name that only one product's list holds is
    // refused here.
    case ServerKind::kUnknown:
      return false;
  }
  // Reached only when server holds a value outside the three enumerators, such as one cast from an
  // integer, or a kind with no case above; it is refused like kUnknown. It also gives the function
  // a return on every path.
  return false;
}

// Builds the accepted set as kShared followed by the kind's own list, so the result is not sorted
// as a whole: kShared ends with "zerofill" and kMariaDBOnly starts with "add_months". Sort it
// before searching it. For kUnknown it is kShared alone, matching IsSafeBeforeParenthesis.
std::vector<std::string_view> SafeNamesBeforeParenthesis(ServerKind server) {
  // The string_views refer to string literals held by the static arrays, so they stay valid for
  // the life of the program, after the vector is gone.
  std::vector<std::string_view> out(std::begin(kShared), std::end(kShared));
  // server holds one kind, so at most one of these two appends runs.
  if (server == ServerKind::kMariaDB) out.insert(out.end(), std::begin(kMariaDBOnly), std::end(kMariaDBOnly));
  if (server == ServerKind::kMySQL) out.insert(out.end(), std::begin(kMySQLOnly), std::end(kMySQLOnly));
  return out;
}

}  // namespace bw::bw_mysql_metrics
