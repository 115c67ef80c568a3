#pragma once
// The agent's one option set. Components register their options on it; it
// is filled once, at start-up, from these sources in order of precedence:
//   1. the command line ("cmdline"; "args" for an argument list handed in),
//   2. environment variables "<EnvPrefix>_NAME" ("environ"),
//   3. JSON configuration files listed in config-file ("cfgfile"),
//   4. the parameter store under parameter-store-prefix ("awsps"),
//   5. values fetched from the API, applied by the caller ("api").
// The first source that sets an option wins; later ones only fill options
// that no earlier source set. The source of every option is recorded for the
// configuration report; options never set keep their default (source "").
//
// Threading: used by the start-up task alone, before any other task reads an
// option; no locking. Option values are the caller's variables, read freely
// afterwards since nothing writes them after start-up.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "config/option_parser.h"
#include "config/parameter_store.h"
#include "config/value.h"
#include "errors/errors.h"
#include "text/duration.h"
#include "text/number.h"

namespace bw::config {

struct ConfigSt;

// Recorded sources.
inline constexpr std::string_view kSourceCmdline = "cmdline";
inline constexpr std::string_view kSourceArgs = "args";
inline constexpr std::string_view kSourceEnviron = "environ";
inline constexpr std::string_view kSourceCfgfile = "cfgfile";
inline constexpr std::string_view kSourceAwsps = "awsps";
inline constexpr std::string_view kSourceAPI = "api";

// Parse ran an informational option (version, help, help-json): it printed
// its output and called the exit function, which returned (tests only).
inline constexpr errors::Sentinel kExited{"exited after informational option"};

// The program version; its text form is the text itself.
struct Version {
  Version() = default;
  Version(std::string t) : text(std::move(t)) {}  // NOLINT: implicit on purpose
  Version(const char* t) : text(t) {}             // NOLINT: implicit on purpose
  const std::string& String() const { return text; }
  bool operator==(const Version&) const = default;
  std::string text;
};

// One option's current state for the configuration report. The value of a
// sensitive option is replaced by "<sensitive>".
struct CurrentOption {
  std::string Value;
  std::string Source;  // one of the source texts, or empty for the default
  bool Sensitive = false;
  bool operator==(const CurrentOption&) const = default;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

// The fields a program fills its option set from.
struct ConfigTemplate {
  std::string Name;
  config::Version Version;
  std::string Synopsis;
  std::string ConfigFile;  // comma-separated JSON files, read in list order
  std::string EnvPrefix;   // without its "_"
  std::string ParameterStorePrefix;
};

// A start-up check of one option's value, e.g. that a capacity is positive.
// Fails with the reason ("must be at least 1").
using Check = std::function<Status()>;

class Config {
 public:
  Config() = default;
  explicit Config(const ConfigTemplate& t);
  // Options bind to the fields below: the set never moves.
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;
  ~Config();

  // Created by Init; holds the registered options.
  std::unique_ptr<OptionParser> FlagSet;
  std::string Name;
  config::Version Version;
  std::string Synopsis;
  std::string ConfigFile;  // bound to the option config-file
  std::string EnvPrefix;
  std::string ParameterStorePrefix;  // bound to the option parameter-store-prefix

  // The first call creates the parser and registers the built-in options
  // (config-file, parameter-store-prefix, version, help, h, help-json); every
  // call starts new, empty records of sources and bundle presets.
  void Init();

  // Registers an option bound to var with var's current value as default.
  // var may be bool, any integer type, an enumeration (as its integer), double,
  // std::string, text::Duration, Version, or any Value (registered as it is).
  // Any other type does not compile.
  template <typename T>
  void Add(T& var, std::string_view name, std::string_view help);

  // Registers a bundle: an option whose value selects one of the named preset
  // lists. A preset is "option=text", or "option" alone for "true".
  void AddBundle(std::string_view name, std::string_view help,
                 std::map<std::string, std::vector<std::string>> presets);

  // Hidden options are left out of the usage unless all are asked for.
  void Hide(const std::vector<std::string>& names);
  // Sensitive options never show their value: not in the usage, not in
  // CurrentConfig, not in a rejected-value message.
  void MarkSensitive(const std::vector<std::string>& names);
  bool IsSensitive(std::string_view name) const { return sensitive_.count(name) > 0; }

  // Adds a start-up check for an option (see AtLeast, Positive). Parse runs
  // the checks last; a failure reads
  //   invalid value "0" for flag -max-db-conns: must be at least 1
  void AddCheck(std::string_view name, Check check);
  // Runs every check, options in name order; the first failure is returned.
  // Callers run it again after applying values from the API.
  Status Validate() const;

  // Fills the options from all sources. Without arguments the process's own
  // command line (SetCommandLine) is read with source "cmdline"; with an
  // argument list, that list with source "args". version, help and help-json
  // print to the output and call the exit function with status 0. Returns
  // the first error, unchanged; logs nothing.
  Status Parse();
  Status Parse(const std::vector<std::string>& args);

  // Applies name->text values (from the API) to options no source set yet;
  // unknown names and rejected values are skipped.
  void SetMultipleWithSource(std::string_view source, const std::map<std::string, std::string>& values);

  // Every registered option (hidden ones too) with its text, source and
  // sensitivity.
  CurrentOptions CurrentConfig();

  // Maps environment entries "BW_HOST_ID=5" to {"host-id": "5"}: only
  // entries that start with EnvPrefix and "_" (exact case) and contain "=".
  std::map<std::string, std::string> Normalize(const std::vector<std::string>& environ) const;

  // Text usage; all includes hidden options. Usage prints it to the output.
  std::string UsageText(bool all);
  void Usage(bool all);
  // One-line JSON usage; indent re-indents it with two blanks per level.
  void UsageJSON(bool all, bool indent);
  // The JSON usage of all options, each with its "scope".
  std::string MarshalJSON();

  // Replaceable platform: where output goes (standard output), how the
  // process ends (log::Exit), the environment (the process's), and
  // how the parameter-store client is made (no client by default).
  void SetOutput(std::ostream& out) { out_ = &out; }
  void SetExitFunc(std::function<void(int)> exit) { exit_ = std::move(exit); }
  void SetEnviron(std::vector<std::string> entries) { environ_ = std::move(entries); }
  void SetParameterStoreFactory(ParameterStoreFactory factory) { ps_factory_ = std::move(factory); }

 private:
  void ensureParser();
  std::ostream& output() const;  // out_, else standard output
  Status parse(const std::vector<std::string>& args, std::string_view source);
  Status exitInformational();
  Status setMultiple(const std::map<std::string, std::string>& values, std::string_view source);
  Status collectBundleHits(const std::vector<std::string>& args, std::string_view source);
  Status readFile(const std::string& path);
  Status readJsonBuffer(const std::string& path, std::string_view buf);
  Result<std::map<std::string, std::string>> readParameterStore();
  ConfigSt configSt(bool all);
  std::string marshal(bool all);
  std::vector<std::string> processEnviron() const;
  bool isHidden(std::string_view name) const;
  std::string shownValue(const Flag& f) const;
  std::string shownDefault(const Flag& f) const;

  std::vector<std::string> hidden_;
  std::set<std::string, std::less<>> sensitive_;
  std::map<std::string, std::map<std::string, std::string>> bundles_;  // source -> option -> preset
  std::map<std::string, std::string, std::less<>> sources_;
  std::map<std::string, std::vector<Check>, std::less<>> checks_;
  std::unique_ptr<ParameterStoreClient> ps_client_;

  std::ostream* out_ = nullptr;  // null: standard output
  std::function<void(int)> exit_;
  std::optional<std::vector<std::string>> environ_;
  ParameterStoreFactory ps_factory_;
};

// Records the process's command line for Parse(); main calls it first thing.
void SetCommandLine(int argc, const char* const* argv);

// Ends the process after a failed parse: status 1 (the only one Parse
// failures use) writes the message as the log's fatal line, which ends the
// process; any other status ends it through log::Exit without a line.
void DefaultFatal(const std::string& message, int status);
using FatalFunc = std::function<void(const std::string& message, int status)>;

// Parses, and on failure hands the error text and status 1 to fatal.
// Returns true when the options are ready; false only when fatal or the
// informational exit returned (tests).
bool ParseOrExit(Config& cfg, const FatalFunc& fatal = DefaultFatal);
bool ParseOrExit(Config& cfg, const std::vector<std::string>& args, const FatalFunc& fatal = DefaultFatal);

// ---- checks ----

namespace internal {
inline std::string limitText(text::Duration d) { return text::FormatDuration(d); }
inline std::string limitText(double v) { return text::FormatFloat(v, 'g'); }
template <std::integral T>
std::string limitText(T v) {
  return std::to_string(v);
}

class VersionValue final : public Value {
 public:
  explicit VersionValue(config::Version* p) : p_(p) {}
  Status Set(std::string_view text) override {
    p_->text.assign(text);
    return Ok();
  }
  std::string String() const override { return p_->text; }

 private:
  config::Version* p_;
};

template <typename>
inline constexpr bool kUnsupported = false;

template <typename T>
inline constexpr bool kCharLike = std::is_same_v<T, char> || std::is_same_v<T, signed char> ||
                                  std::is_same_v<T, unsigned char> || std::is_same_v<T, wchar_t> ||
                                  std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t> ||
                                  std::is_same_v<T, char32_t>;
}  // namespace internal

// var must be at least min: "must be at least 1".
template <typename T>
Check AtLeast(const T& var, T min) {
  return [&var, min]() -> Status {
    if (var < min) return Fail("must be at least " + internal::limitText(min));
    return Ok();
  };
}

// var must be at most max: "must be at most 100".
template <typename T>
Check AtMost(const T& var, T max) {
  return [&var, max]() -> Status {
    if (var > max) return Fail("must be at most " + internal::limitText(max));
    return Ok();
  };
}

// var must be above zero: "must be greater than 0" ("0s" for durations).
template <typename T>
Check Positive(const T& var) {
  return [&var]() -> Status {
    if (!(var > T{})) return Fail("must be greater than " + internal::limitText(T{}));
    return Ok();
  };
}

template <typename T>
void Config::Add(T& var, std::string_view name, std::string_view help) {
  ensureParser();
  if constexpr (std::is_base_of_v<Value, T>) {
    FlagSet->Var(static_cast<Value*>(&var), name, help);
  } else if constexpr (std::is_same_v<T, bool>) {
    FlagSet->Var(std::make_unique<BoolValue>(&var), name, help);
  } else if constexpr (std::is_enum_v<T>) {
    FlagSet->Var(std::make_unique<EnumIntValue<T>>(&var), name, help);
  } else if constexpr (std::is_integral_v<T> && !internal::kCharLike<T>) {
    FlagSet->Var(std::make_unique<IntValue<T>>(&var), name, help);
  } else if constexpr (std::is_same_v<T, double>) {
    FlagSet->Var(std::make_unique<Float64Value>(&var), name, help);
  } else if constexpr (std::is_same_v<T, std::string>) {
    FlagSet->Var(std::make_unique<StringValue>(&var), name, help);
  } else if constexpr (std::is_same_v<T, text::Duration>) {
    FlagSet->Var(std::make_unique<DurationValue>(&var), name, help);
  } else if constexpr (std::is_same_v<T, config::Version>) {
    FlagSet->Var(std::make_unique<internal::VersionValue>(&var), name, help);
  } else {
    static_assert(internal::kUnsupported<T>, "variable type not supported for option");
  }
}

}  // namespace bw::config
