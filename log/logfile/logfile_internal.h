#pragma once
// Backup naming and listing, shared with the tests.

#include <chrono>
#include <string>
#include <vector>

#include "log/logfile/logfile.h"

namespace bw::log::logfile {

// "<path>.<ts>" and, when index > 0, ".<index>".
std::string backupName(const std::string& path, const backupInfo& b);

// "YYYYMMDD.hhmm" of t in UTC.
std::string backupTimestamp(std::chrono::system_clock::time_point t);

// The backups of path found beside it, newest first (timestamp descending in
// byte order, then index descending). Only names "<path>.DDDDDDDD.DDDD" with
// an optional ".<decimal index>" count; anything else is left alone.
std::vector<backupInfo> backups(const std::string& path);

}  // namespace bw::log::logfile
