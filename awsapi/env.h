#pragma once
// The environment and the shared AWS files as the AWS layer reads them.
//
// Every lookup goes through a Getenv so that tests run on a made-up
// environment; the program uses ProcessEnv(). An empty value counts as unset,
// as the AWS tools treat it.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace bw::awsapi {

// The value of a variable, none when unset or empty.
using Getenv = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment (getenv), read at each call.
Getenv ProcessEnv();
// A fixed environment, for tests.
Getenv FixedEnv(std::map<std::string, std::string> vars);

// AWS_PROFILE, else AWS_DEFAULT_PROFILE, else "default".
std::string ProfileName(const Getenv& env);

// The home directory: HOME, else USERPROFILE; "" when neither is set.
std::string HomeDir(const Getenv& env);

// AWS_SHARED_CREDENTIALS_FILE, else <home>/.aws/credentials ("" without home).
std::string SharedCredentialsPath(const Getenv& env);
// AWS_CONFIG_FILE, else <home>/.aws/config ("" without home).
std::string SharedConfigPath(const Getenv& env);

// One INI file: section name -> key -> value. Keys are lower-cased, values
// trimmed; comments start with '#' or ';' at the beginning of a line.
using IniFile = std::map<std::string, std::map<std::string, std::string>>;

// Reads an INI file of at most 1 MiB. kNotFound when the file does not exist.
inline constexpr errors::Sentinel kNotFound{"file does not exist"};
Result<IniFile> ReadIniFile(const std::string& path);
IniFile ParseIni(std::string_view text);

}  // namespace bw::awsapi
