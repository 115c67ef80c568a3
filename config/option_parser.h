#pragma once
// The command-line option parser: named, typed options, listed in ascending
// byte order of their names, and a record of which options are set.
//
// Command-line syntax, read left to right:
//  - an argument that does not begin with "-", or "-" alone, ends parsing
//    (it and the rest are left unparsed); "--" alone ends parsing and is
//    consumed;
//  - one or two leading dashes alike, then the name up to an "=" that is not
//    its first character;
//  - a bool option is "-x" (true) or "-x=value"; it never takes the next
//    argument;
//  - any other option takes the text after "=", or else the whole next
//    argument, whatever it begins with;
//  - the first failure ends the parse; an option given twice takes its last
//    value.
// The parser writes nothing and never ends the process: every failure is
// returned with its message.
//
// Not safe for concurrent use; the start-up task owns it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "config/value.h"
#include "errors/errors.h"
#include "text/duration.h"

namespace bw::config {

// What a sensitive option shows instead of its value, in messages, the usage
// and the configuration report.
inline constexpr std::string_view kSensitiveMask = "<sensitive>";

struct Flag {
  std::string name;
  std::string usage;      // help text
  std::string def_value;  // text form of the value at registration
  Value* value = nullptr;
  std::unique_ptr<Value> owned;  // set when the parser owns the value
};

class OptionParser {
 public:
  using SetRecord = std::set<std::string, std::less<>>;

  explicit OptionParser(std::string name) : name_(std::move(name)) {}
  OptionParser(const OptionParser&) = delete;
  OptionParser& operator=(const OptionParser&) = delete;

  const std::string& Name() const { return name_; }

  // Registration. The typed forms store the default into the variable first,
  // so the default text is the default's text form. Var registers a value as
  // it stands (the caller keeps ownership unless it hands over a unique_ptr).
  // Registering a name twice is a programming error (throws std::logic_error).
  void BoolVar(bool* p, std::string_view name, bool def, std::string_view usage);
  template <std::integral T>
  void IntVar(T* p, std::string_view name, std::type_identity_t<T> def, std::string_view usage) {
    *p = def;
    Var(std::make_unique<IntValue<T>>(p), name, usage);
  }
  void Float64Var(double* p, std::string_view name, double def, std::string_view usage);
  void StringVar(std::string* p, std::string_view name, std::string_view def, std::string_view usage);
  void DurationVar(text::Duration* p, std::string_view name, text::Duration def, std::string_view usage);
  void Var(Value* value, std::string_view name, std::string_view usage);
  void Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage);

  // Parses a command line (without the program name). Messages:
  //   "bad flag syntax: %s", "flag provided but not defined: -%s",
  //   "invalid boolean value %q for -%s: %v", "flag needs an argument: -%s",
  //   "invalid value %q for flag -%s: %v".
  // A sensitive option's rejected value is shown as "<sensitive>".
  Status Parse(const std::vector<std::string>& args);

  // Sets an option by name: "no such flag -%v" for an unknown name, else the
  // value's own error unchanged. On success the option counts as set.
  Status Set(std::string_view name, std::string_view value);

  const Flag* Lookup(std::string_view name) const;
  bool IsSet(std::string_view name) const { return actual_.count(name) > 0; }

  // Every option / every set option, in name order.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  void Visit(const std::function<void(const Flag&)>& fn) const;

  // The record of set options, to save and restore it around a trial pass.
  const SetRecord& Record() const { return actual_; }
  void RestoreRecord(SetRecord record) { actual_ = std::move(record); }

  // Names whose values must never appear in a message.
  void SetSensitive(std::function<bool(std::string_view)> is_sensitive) { is_sensitive_ = std::move(is_sensitive); }

 private:
  std::string shown(const Flag& f, std::string_view value) const;

  std::string name_;
  std::map<std::string, Flag, std::less<>> formal_;
  SetRecord actual_;
  std::function<bool(std::string_view)> is_sensitive_;
};

}  // namespace bw::config
