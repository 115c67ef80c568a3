/*
 * Reads environment variables through a Getenv function and reads the shared AWS files. Lookups
 * treat an empty value as unset, the profile name and the file paths fall back in a fixed order,
 * and INI text is parsed into sections of lower-cased keys. ReadIniFile checks the file with stat
 * before reading it and passes the text to ParseIni.
 */
#include "awsapi/env.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "text/strings.h"

namespace bw::awsapi {
namespace {

constexpr size_t kMaxIniBytes = 1u << 20;

// Strips spaces, tabs and carriage returns from both ends, so CRLF line endings parse the same as
// LF.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

Getenv ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    // An empty variable reads as unset, matching how FixedEnv treats an empty map value.
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
  };
}

Getenv FixedEnv(std::map<std::string, std::string> vars) {
  // The map is moved into the closure, so the returned function owns its own copy and can outlive
  // the caller's map.
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
}

std::string ProfileName(const Getenv& env) {
  if (auto p = env("AWS_PROFILE")) return *p;
  if (auto p = env("AWS_DEFAULT_PROFILE")) return *p;
  return "default";
}

std::string HomeDir(const Getenv& env) {
  if (auto h = env("HOME")) return *h;
  if (auto h = env("USERPROFILE")) return *h;
  return "";
}

std::string SharedCredentialsPath(const Getenv& env) {
  if (auto p = env("AWS_SHARED_CREDENTIALS_FILE")) return *p;
  std::string home = HomeDir(env);
  return home.empty() ? "" : home + "/.aws/credentials";
}

std::string SharedConfigPath(const Getenv& env) {
  if (auto p = env("AWS_CONFIG_FILE")) return *p;
  std::string home = HomeDir(env);
  return home.empty() ? "" : home + "/.aws/config";
}

IniFile ParseIni(std::string_view text) {
  IniFile out;
  std::string section;
  bool in_section = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    // The last line needs no trailing newline: with no '\n' found, the rest becomes empty and the
    // loop ends after that line.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      // A header without ']' ends the current section, so the keys after it are dropped until the
      // next valid header.
      if (close == std::string_view::npos) {
        in_section = false;
        continue;
      }
      section = std::string(trim(line.substr(1, close - 1)));
      in_section = true;
      // out[section] creates the section even if no keys follow it.
      out[section];
      continue;
    }
    if (!in_section) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The line is split at its first '=', so a value may hold '=': "k=a=b" gives key "k" and value
    // "a=b". If a key repeats, its last value wins.
    out[section][text::ToLowerASCII(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
  }
  return out;
}

Result<IniFile> ReadIniFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file, or a path that runs through a non-directory, returns the kNotFound sentinel,
    // so callers can tell an absent file from a read error.
    if (errno == ENOENT || errno == ENOTDIR) return Fail(kNotFound);
    return Fail("open " + path + ": " + std::strerror(errno));
  }
  // Directories, FIFOs and other non-regular files are refused, and the size is checked before any
  // reading starts.
  if (!S_ISREG(st.st_mode)) return Fail("open " + path + ": not a regular file");
  if (static_cast<size_t>(st.st_size) > kMaxIniBytes) return Fail("open " + path + ": file too large");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  return ParseIni(buf.str());
}

}  // namespace bw::awsapi
