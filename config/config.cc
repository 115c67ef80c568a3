/*
 * Builds a program's option set and fills it from the command line or given arguments, the
 * environment, JSON configuration files and a parameter store, in falling priority, recording each
 * option's source. Each source sets only options no earlier source set. A bundle option expands
 * into presets ranking just beneath the source that chose it, which needs a dry pass over the
 * sources before the real one. The parser is made on first use and carries the informational
 * flags, whose process-wide variables lead to version or help output and an exit. Sensitive
 * options show masked in usage, reports and validation errors.
 */
#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "config/config_internal.h"
#include "log/exit.h"
#include "log/log.h"
#include "text/quote.h"
#include "text/strings.h"

extern char** environ;

namespace bw::config {
namespace {

constexpr char kFailedSSMClient[] = "Failed to create ssm client";

// A configuration file is an administrator's small JSON object; anything
// bigger is a wrong path (a device, a log) and must not exhaust memory.
constexpr size_t kMaxConfigFileBytes = 16u << 20;
// Option values are flat texts; a value nested deeper than this is a broken
// file, and turning it into text would recurse until the stack runs out.
constexpr int kMaxJsonDepth = 100;
// Bounds the page loop should a store keep handing back continuation tokens.
constexpr int kMaxParameterPages = 10000;

// The informational options are process-wide: every option set registers
// them on the same variables.
bool showVersion = false;
bool showHelp = false;
bool showHelpJSON = false;

// A function-local static, made on first use, holds the arguments SetCommandLine stores for
// Parse().
std::vector<std::string>& commandLine() {
  static std::vector<std::string> args;
  return args;
}

// Always returns at least one piece: "" gives one empty piece, and "a,,b" gives a, "" and b.
std::vector<std::string> splitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, comma - start));
    start = comma + 1;
  }
}

// Width in code points, as the usage pads it (%q output is valid UTF-8).
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts
    // once.
    if ((c & 0xC0) != 0x80) n++;
  }
  return n;
}

void padRight(std::string& s, size_t width) {
  size_t n = runeCount(s);
  // A text already at or past the width is left unchanged.
  if (n < width) s.append(width - n, ' ');
}

std::string jsonErrorText(const std::string& path, const nlohmann::json::parse_error& e) {
  std::string what = e.what();
  // Drops the library's bracketed exception tag, leaving "path: message".
  if (what.rfind("[json.exception.", 0) == 0) {
    if (size_t p = what.find("] "); p != std::string::npos) what.erase(0, p + 2);
  }
  // The reader quotes the token it stopped at, which may be part of a
  // secret; the position is enough to find the fault.
  if (size_t p = what.find("; last read: "); p != std::string::npos) what.erase(p);
  return path + ": " + what;
}

}  // namespace

// ---- bundle ----

Status bundle::Set(std::string_view text) {
  // Only names among the bundle's values are accepted; on failure the selection stays as it was.
  if (values_.find(std::string(text)) == values_.end()) return Fail("invalid bundle value " + std::string(text));
  selected_.assign(text);
  return Ok();
}

// Each preset is "name=value" or a bare name meaning "true", split at the first '=' so values may
// hold '='; {"fast", "level=a=b"} gives fast=true and level=a=b. With no valid selection the
// result is empty, and a later preset of the same name overwrites an earlier one.
std::map<std::string, std::string> bundle::Presets() const {
  std::map<std::string, std::string> out;
  auto it = values_.find(selected_);
  if (it == values_.end()) return out;
  for (const auto& preset : it->second) {
    size_t eq = preset.find('=');
    if (eq == std::string::npos) {
      out[preset] = "true";
    } else {
      out[preset.substr(0, eq)] = preset.substr(eq + 1);
    }
  }
  return out;
}

// ---- JSON ----

std::string writeJSON(const ConfigSt& st, bool indent) {
  nlohmann::ordered_json j;
  j["name"] = st.Name;
  j["version"] = st.Version.String();
  if (!st.Synopsis.empty()) j["synopsis"] = st.Synopsis;
  auto options = nlohmann::ordered_json::array();
  for (const auto& spec : st.Options) {
    nlohmann::ordered_json o;
    o["name"] = spec.name;
    o["description"] = spec.description;
    o["default"] = spec.def;
    if (spec.with_scope) o["scope"] = spec.hidden ? "hidden" : "public";
    options.push_back(std::move(o));
  }
  j["options"] = std::move(options);
  return j.dump(indent ? 2 : -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string jsonValueText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Every JSON number is a 64-bit float here, written the way a float
      // option writes it; an integer option then refuses 1e+06.
      return text::FormatFloat(v.get<double>(), 'g');
    // Null, arrays and objects are set as their compact JSON text, e.g. [1,2] as "[1,2]".
    default:
      return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

// ---- Config ----

Config::Config(const ConfigTemplate& t)
    : Name(t.Name),
      Version(t.Version),
      Synopsis(t.Synopsis),
      ConfigFile(t.ConfigFile),
      EnvPrefix(t.EnvPrefix),
      ParameterStorePrefix(t.ParameterStorePrefix) {}

Config::~Config() = default;

// Made once; every entry point calls this first, so options added before parsing land on the same
// parser. The sensitivity callback captures this, so the parser must not outlive its Config. -h
// shares showHelp with -help and is hidden from the short usage.
void Config::ensureParser() {
  if (FlagSet) return;
  FlagSet = std::make_unique<OptionParser>(Name);
  FlagSet->SetSensitive([this](std::string_view name) { return IsSensitive(name); });
  FlagSet->StringVar(&ConfigFile, "config-file", ConfigFile, "Read configuration from this array of files");
  FlagSet->StringVar(&ParameterStorePrefix, "parameter-store-prefix", ParameterStorePrefix,
                     "Parameter store prefixes comma separated");
  FlagSet->BoolVar(&showVersion, "version", false, "Show version and exit");
  FlagSet->BoolVar(&showHelp, "help", false, "Show this usage message");
  FlagSet->BoolVar(&showHelp, "h", false, "Show this usage message");
  FlagSet->BoolVar(&showHelpJSON, "help-json", false, "Show this usage message as JSON");
  Hide({"h"});
}

// Clears recorded sources and bundle presets so each parse starts afresh; the parser and its
// current values stay.
void Config::Init() {
  ensureParser();
  sources_.clear();
  bundles_.clear();
}

void Config::AddBundle(std::string_view name, std::string_view help,
                       std::map<std::string, std::vector<std::string>> presets) {
  ensureParser();
  // The parser takes the bundle by unique_ptr; collectBundleHits and SetMultipleWithSource find it
  // again by dynamic_cast.
  FlagSet->Var(std::make_unique<bundle>(std::move(presets)), name, help);
}

void Config::Hide(const std::vector<std::string>& names) { hidden_.insert(hidden_.end(), names.begin(), names.end()); }

void Config::MarkSensitive(const std::vector<std::string>& names) { sensitive_.insert(names.begin(), names.end()); }

bool Config::isHidden(std::string_view name) const {
  for (const auto& h : hidden_) {
    if (h == name) return true;
  }
  return false;
}

std::string Config::shownValue(const Flag& f) const {
  if (IsSensitive(f.name)) return std::string(kSensitiveMask);
  return f.value->String();
}

std::string Config::shownDefault(const Flag& f) const {
  // An empty default reveals nothing and tells the reader the option is unset.
  if (IsSensitive(f.name) && !f.def_value.empty()) return std::string(kSensitiveMask);
  return f.def_value;
}

// Checks pile up per option name; Validate runs them in name order and stops at the first failure.
void Config::AddCheck(std::string_view name, Check check) {
  checks_[std::string(name)].push_back(std::move(check));
}

Status Config::Validate() const {
  for (const auto& [name, checks] : checks_) {
    const Flag* f = FlagSet ? FlagSet->Lookup(name) : nullptr;
    for (const auto& check : checks) {
      auto st = check();
      if (st) continue;
      // The value is shown through shownValue, so a sensitive one stays masked; a check on a name
      // with no option reports an empty value.
      std::string value = f ? shownValue(*f) : std::string();
      return Fail("invalid value " + text::Quote(value) + " for flag -" + name + ": " + st.error().Text());
    }
  }
  return Ok();
}

std::vector<std::string> Config::processEnviron() const {
  // An injected list, when set, replaces the process environment.
  if (environ_) return *environ_;
  std::vector<std::string> out;
  for (char** e = ::environ; e != nullptr && *e != nullptr; e++) out.emplace_back(*e);
  return out;
}

// Keeps PREFIX_NAME=value entries and makes NAME an option name, with underscores turned to dashes
// and letters lowercased: with prefix APP, "APP_LOG_LEVEL=debug" sets log-level to debug. Entries
// with no '=' are skipped, and a repeated name keeps the last value.
std::map<std::string, std::string> Config::Normalize(const std::vector<std::string>& env) const {
  std::map<std::string, std::string> out;
  const std::string prefix = EnvPrefix + "_";
  for (const auto& entry : env) {
    if (entry.compare(0, prefix.size(), prefix) != 0) continue;
    size_t eq = entry.find('=', prefix.size());
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(prefix.size(), eq - prefix.size());
    for (char& c : name) {
      if (c == '_') c = '-';
      else c = text::LowerASCII(c);
    }
    out[name] = entry.substr(eq + 1);
  }
  return out;
}

Status Config::setMultiple(const std::map<std::string, std::string>& values, std::string_view source) {
  if (values.empty()) return Ok();
  // Snapshot of what earlier sources set; only those names are skipped. A failing value does not
  // stop the rest: it gets no source, and the last error is returned after the loop.
  const OptionParser::SetRecord set_before = FlagSet->Record();
  std::optional<Error> last;
  for (const auto& [name, text] : values) {
    if (set_before.count(name) > 0) continue;
    if (auto st = FlagSet->Set(name, text); !st) {
      last = st.error();
      continue;
    }
    sources_[name] = std::string(source);
  }
  if (last) return Fail(*last);
  return Ok();
}

Status Config::collectBundleHits(const std::vector<std::string>& args, std::string_view source) {
  // Bundle presets rank just beneath the source that chose the bundle, so we
  // learn which bundles each source chooses before the real pass: run the
  // sources once, then put back what counts as set, the file list and the
  // recorded sources. Values assigned here are overwritten by the real pass.
  const OptionParser::SetRecord saved_record = FlagSet->Record();
  const std::string saved_config_file = ConfigFile;
  const auto saved_sources = sources_;
  // Runs on every return, including the early error returns, putting back the saved record, file
  // list and sources; its references stay valid because the saved copies are declared earlier and
  // so destroyed later.
  struct Restore {
    Config* c;
    const OptionParser::SetRecord& record;
    const std::string& config_file;
    const std::map<std::string, std::string, std::less<>>& sources;
    ~Restore() {
      c->FlagSet->RestoreRecord(record);
      c->ConfigFile = config_file;
      c->sources_ = sources;
    }
  } restore{this, saved_record, saved_config_file, saved_sources};

  // Visit reaches the options counted as set, and the record is restored after each source, so
  // each source's pass sees only what it set; seen credits a bundle only to the first source that
  // chose it.
  std::set<std::string> seen;
  auto collect = [&](const std::string& src) {
    FlagSet->Visit([&](const Flag& f) {
      auto* b = dynamic_cast<const bundle*>(f.value);
      if (b == nullptr || !seen.insert(f.name).second) return;
      for (auto& [name, text] : b->Presets()) bundles_[src][name] = text;
    });
    FlagSet->RestoreRecord(saved_record);
  };

  if (auto st = FlagSet->Parse(args); !st) return st;
  collect(std::string(source));

  (void)setMultiple(Normalize(processEnviron()), kSourceEnviron);
  collect(std::string(kSourceEnviron));

  if (!ConfigFile.empty()) {
    for (const auto& file : splitComma(ConfigFile)) {
      if (auto st = readFile(file); !st) return st;
    }
  }
  collect(std::string(kSourceCfgfile));
  return Ok();
}

Status Config::readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // A file that cannot be opened fails the parse only when config-file counts as set; a missing
    // default is skipped.
    if (FlagSet->IsSet("config-file")) {
      return Fail("open " + path + ": " + std::generic_category().message(err));
    }
    return Ok();
  }
  std::string buf;
  char chunk[65536];
  bool read_failed = false;
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      read_failed = true;
      break;
    }
    if (n == 0) break;
    // Checked before appending, so the buffer never exceeds kMaxConfigFileBytes, 16 MiB; the
    // descriptor is closed on this path too.
    if (buf.size() + static_cast<size_t>(n) > kMaxConfigFileBytes) {
      ::close(fd);
      return Fail("read " + path + ": configuration file larger than " + std::to_string(kMaxConfigFileBytes) +
                  " bytes");
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  if (read_failed) return Ok();  // unreadable (a directory, say): skipped like a missing default
  return readJsonBuffer(path, buf);
}

Status Config::readJsonBuffer(const std::string& path, std::string_view buf) {
  nlohmann::json doc;
  bool too_deep = false;
  // Refusing a container at its start also keeps its contents out of memory.
  auto limit_depth = [&too_deep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    // Only a container opening at depth kMaxJsonDepth or deeper is refused; every other event at
    // that depth passes.
    if (depth < kMaxJsonDepth) return true;
    if (event != nlohmann::json::parse_event_t::object_start && event != nlohmann::json::parse_event_t::array_start) {
      return true;
    }
    too_deep = true;
    return false;
  };
  try {
    doc = nlohmann::json::parse(buf, limit_depth);
  } catch (const nlohmann::json::parse_error& e) {
    return Fail(jsonErrorText(path, e));
  }
  if (too_deep) return Fail(path + ": JSON nested more than " + std::to_string(kMaxJsonDepth) + " levels deep");
  if (!doc.is_object()) return Fail(path + ": configuration is not a JSON object");
  // Unknown keys are skipped, but a known key with an unacceptable value ends the whole parse with
  // that error; keys set before it keep their values.
  for (const auto& [key, value] : doc.items()) {
    // The first file that names an option wins, as does any source before.
    if (FlagSet->IsSet(key)) continue;
    if (FlagSet->Lookup(key) == nullptr) continue;  // keys of other programs
    if (auto st = FlagSet->Set(key, jsonValueText(value)); !st) return st;
    sources_[key] = std::string(kSourceCfgfile);
  }
  return Ok();
}

Result<std::map<std::string, std::string>> Config::readParameterStore() {
  std::map<std::string, std::string> values;
  if (ParameterStorePrefix.empty()) return values;
  if (!ps_client_) return Fail(kFailedSSMClient);
  for (std::string path : splitComma(ParameterStorePrefix)) {
    // A prefix "/app" is queried as "/app/", and parameter "/app/log-level" then names option
    // log-level; an empty piece queries "/".
    if (path.empty() || path.back() != '/') path.push_back('/');
    GetParametersByPathInput in;
    in.path = path;
    in.with_decryption = true;
    in.recursive = false;
    for (int page = 0;; page++) {
      // Caps the pages per prefix at 10000, with each prefix counted on its own.
      if (page == kMaxParameterPages) {
        return Fail("parameter store: more than " + std::to_string(kMaxParameterPages) + " pages under " + path);
      }
      auto out = ps_client_->GetParametersByPath(in);
      // The start-up's fatal line must say which source and path failed,
      // not only the service's words.
      if (!out) return Fail(out.error().Wrap("parameter store " + path));
      for (const auto& p : out->parameters) {
        std::string name = p.name.compare(0, path.size(), path) == 0 ? p.name.substr(path.size()) : p.name;
        values.emplace(std::move(name), p.value);  // earlier paths and pages win
      }
      if (out->next_token.empty()) break;
      in.next_token = out->next_token;
    }
  }
  return values;
}

std::ostream& Config::output() const { return out_ ? *out_ : std::cout; }

// The stream is flushed before exiting; should the exit call return, the kExited error lets
// parseOrExit return false without reporting a failure.
Status Config::exitInformational() {
  output().flush();
  if (exit_) {
    exit_(0);
  } else {
    log::Exit(0);
  }
  return Fail(kExited);
}

// Parse() reads the arguments SetCommandLine stored and records them as from the command line;
// Parse(args) records its own source.
Status Config::Parse() { return parse(commandLine(), kSourceCmdline); }

Status Config::Parse(const std::vector<std::string>& args) { return parse(args, kSourceArgs); }

Status Config::parse(const std::vector<std::string>& args, std::string_view source) {
  Init();
  // Rejected because an environment entry's name ends at its first '=', so such a prefix could not
  // match.
  if (EnvPrefix.find('=') != std::string::npos) return Fail("invalid character in environment prefix: '='");
  const std::string src(source);

  if (auto st = collectBundleHits(args, source); !st) return st;

  if (!ParameterStorePrefix.empty()) {
    // The client is made before any option is set, and only when a prefix is configured.
    ps_client_ = ps_factory_ ? ps_factory_() : nullptr;
    if (!ps_client_) return Fail(kFailedSSMClient);
  }

  // Presets chosen on the command line are set before the arguments are parsed, so the arguments
  // override them while later sources still cannot.
  if (auto st = setMultiple(bundles_[src], source); !st) return st;
  std::map<std::string, std::string> before;
  FlagSet->Visit([&](const Flag& f) { before[f.name] = f.value->String(); });
  if (auto st = FlagSet->Parse(args); !st) return st;
  // An option the command line newly set gets its source even when its text
  // is empty (it no longer holds the default); one set before (a preset) only
  // when the command line changed it.
  FlagSet->Visit([&](const Flag& f) {
    auto it = before.find(f.name);
    if (it == before.end() || it->second != f.value->String()) sources_[f.name] = src;
  });

  // Checked before the environment and files are read, so -version works even when a configuration
  // file is broken.
  if (showVersion) {
    output() << Name << " version " << Version.String() << "\n";
    return exitInformational();
  }

  (void)setMultiple(Normalize(processEnviron()), kSourceEnviron);
  // Environment-chosen presets follow the environment's own values, so a value from the
  // environment beats a preset naming the same option.
  if (auto st = setMultiple(bundles_[std::string(kSourceEnviron)], kSourceEnviron); !st) return st;

  if (!ConfigFile.empty()) {
    for (const auto& file : splitComma(ConfigFile)) {
      if (auto st = readFile(file); !st) return st;
    }
  }
  if (auto st = setMultiple(bundles_[std::string(kSourceCfgfile)], kSourceCfgfile); !st) return st;

  auto stored = readParameterStore();
  if (!stored) return Fail(stored.error());
  (void)setMultiple(*stored, kSourceAwsps);

  // Help is printed only after every source has applied, so its current-value table shows the
  // final values.
  if (showHelpJSON) {
    output() << marshal(false);
    return exitInformational();
  }
  if (showHelp) {
    output() << UsageText(false);
    return exitInformational();
  }
  return Validate();
}

void Config::SetMultipleWithSource(std::string_view source, const std::map<std::string, std::string>& values) {
  ensureParser();
  std::map<std::string, std::string> plain;
  std::map<std::string, std::string> presets;
  // Plain values are set before presets, and the second setMultiple counts them as set, so a plain
  // value beats a preset naming the same option; neither overrides a source that came earlier.
  FlagSet->VisitAll([&](const Flag& f) {
    auto it = values.find(f.name);
    if (it == values.end()) return;
    if (auto* b = dynamic_cast<bundle*>(f.value)) {
      // A bundle already selected is left alone, and an unknown bundle name is skipped silently.
      if (!b->Selected().empty()) return;
      if (!b->Set(it->second)) return;
      for (auto& [name, text] : b->Presets()) presets[name] = text;
      return;
    }
    plain[f.name] = it->second;
  });
  (void)setMultiple(plain, source);
  (void)setMultiple(presets, source);
}

CurrentOptions Config::CurrentConfig() {
  ensureParser();
  CurrentOptions out;
  FlagSet->VisitAll([&](const Flag& f) {
    CurrentOption o;
    o.Value = shownValue(f);
    // Options that no source set carry an empty Source.
    if (auto it = sources_.find(f.name); it != sources_.end()) o.Source = it->second;
    o.Sensitive = IsSensitive(f.name);
    out.emplace(f.name, std::move(o));
  });
  return out;
}

std::string Config::UsageText(bool all) {
  // Printing the usage leaves the recorded sources alone: the configuration
  // report may still be made afterwards.
  ensureParser();
  std::string out = Name + " is " + Synopsis + "\n\n";
  FlagSet->VisitAll([&](const Flag& f) {
    if (!all && isHidden(f.name)) return;
    std::string left = "  -" + f.name + "=" + text::Quote(shownDefault(f));
    // Option text longer than 30 bytes puts its help on the next line, indented 30 columns;
    // shorter text is padded to 30 code points.
    if (left.size() > 30) {
      left += "\n" + std::string(30, ' ');
    } else {
      padRight(left, 30);
    }
    out += left + " " + f.usage + "\n";
  });
  out += "\n  Flag                         Current value\n";
  out += std::string(44, '-') + "\n";
  FlagSet->VisitAll([&](const Flag& f) {
    if (!all && isHidden(f.name)) return;
    std::string name = f.name;
    // "  -" plus 27 columns plus a space puts each value at column 31, under "Current value" in
    // the header.
    padRight(name, 27);
    out += "  -" + name + " " + text::Quote(shownValue(f)) + "\n";
  });
  return out;
}

void Config::Usage(bool all) {
  output() << UsageText(all) << std::flush;
}

ConfigSt Config::configSt(bool all) {
  ensureParser();
  ConfigSt st;
  st.Name = Name;
  st.Version = Version;
  st.Synopsis = Synopsis;
  FlagSet->VisitAll([&](const Flag& f) {
    bool hidden = isHidden(f.name);
    if (!all && hidden) return;
    // The last field carries all, so the scope field appears only in the full listing.
    st.Options.push_back(flagSpec{f.name, f.usage, shownDefault(f), hidden, all});
  });
  return st;
}

// Compact and limited to visible options, as -help-json prints it; MarshalJSON includes hidden
// ones.
std::string Config::marshal(bool all) { return writeJSON(configSt(all), false); }

void Config::UsageJSON(bool all, bool indent) {
  output() << writeJSON(configSt(all), indent) << std::flush;
}

std::string Config::MarshalJSON() { return marshal(true); }

// ---- process-wide ----

void SetCommandLine(int argc, const char* const* argv) {
  auto& args = commandLine();
  args.clear();
  // argv[0], the program path, is skipped.
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
}

void DefaultFatal(const std::string& message, int status) {
  // Only status 1 logs the message, through log::Fatal, before the log::Exit call.
  if (status == 1) log::Fatal(message);
  log::Exit(status);
}

namespace {
bool parseOrExit(const Status& st, const FatalFunc& fatal) {
  if (st) return true;
  // An informational exit returns false without calling fatal; any other failure calls fatal with
  // status 1 and also returns false.
  if (st.error().Is(kExited)) return false;
  fatal(st.error().Text(), 1);
  return false;
}
}  // namespace

bool ParseOrExit(Config& cfg, const FatalFunc& fatal) { return parseOrExit(cfg.Parse(), fatal); }

bool ParseOrExit(Config& cfg, const std::vector<std::string>& args, const FatalFunc& fatal) {
  return parseOrExit(cfg.Parse(args), fatal);
}

}  // namespace bw::config
