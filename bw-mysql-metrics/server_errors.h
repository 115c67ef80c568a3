#pragma once
// The server's error numbers the agent's program reacts to, by their
// server names. Callers compare Error::Code() with these, never the text.

namespace bw::bw_mysql_metrics {

inline constexpr int kErTooManyConnections = 1040;
inline constexpr int kErDBAccessDenied = 1044;
inline constexpr int kErAccessDenied = 1045;
inline constexpr int kErBadDB = 1049;
inline constexpr int kErBadField = 1054;
inline constexpr int kErParse = 1064;
inline constexpr int kErUnknownTable = 1109;
inline constexpr int kErTableAccessDenied = 1142;
inline constexpr int kErNoSuchTable = 1146;
inline constexpr int kErTooManyUserConnections = 1203;
inline constexpr int kErOptionPreventsStatement = 1290;
inline constexpr int kErViewNoExplain = 1345;
inline constexpr int kErUnknownExplainFormat = 1791;
inline constexpr int kErUnknownSystemVariable = 3167;

}  // namespace bw::bw_mysql_metrics
