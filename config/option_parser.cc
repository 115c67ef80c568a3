/*
 * Registers named options over caller-owned typed values and parses command-line words into them.
 * Each Flag keeps its usage text, its default's text captured at registration, a pointer to its
 * Value and, for the typed helpers, ownership of that Value. Parse and Set both record each
 * successfully assigned name in actual_, which Visit uses to walk only the options that were set,
 * while VisitAll walks every registered one.
 */
#include "config/option_parser.h"

#include <stdexcept>

#include "text/quote.h"

namespace bw::config {

// The default is stored before registration so that Var records its text as def_value; the
// variable must outlive the parser.
void OptionParser::BoolVar(bool* p, std::string_view name, bool def, std::string_view usage) {
  *p = def;
  Var(std::make_unique<BoolValue>(p), name, usage);
}

void OptionParser::Float64Var(double* p, std::string_view name, double def, std::string_view usage) {
  *p = def;
  Var(std::make_unique<Float64Value>(p), name, usage);
}

void OptionParser::StringVar(std::string* p, std::string_view name, std::string_view def, std::string_view usage) {
  *p = std::string(def);
  Var(std::make_unique<StringValue>(p), name, usage);
}

void OptionParser::DurationVar(text::Duration* p, std::string_view name, text::Duration def,
                               std::string_view usage) {
  *p = def;
  Var(std::make_unique<DurationValue>(p), name, usage);
}

// Registering a name twice throws logic_error naming the parser. The Value is only referenced
// here, so the caller keeps it alive.
void OptionParser::Var(Value* value, std::string_view name, std::string_view usage) {
  if (formal_.count(name) > 0) throw std::logic_error(name_ + " flag redefined: " + std::string(name));
  Flag f;
  f.name = std::string(name);
  f.usage = std::string(usage);
  f.def_value = value->String();
  f.value = value;
  formal_.emplace(f.name, std::move(f));
}

void OptionParser::Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage) {
  Value* raw = value.get();
  Var(raw, name, usage);
  // Ownership moves only after insertion succeeded; if the raw Var throws, the unique_ptr still
  // frees the Value.
  formal_.find(name)->second.owned = std::move(value);
}

// Sensitive options always show the mask, whatever the value; is_sensitive_ may be unset, and then
// nothing is masked.
std::string OptionParser::shown(const Flag& f, std::string_view value) const {
  if (is_sensitive_ && is_sensitive_(f.name)) return text::Quote(kSensitiveMask);
  return text::Quote(value);
}

// Stops at the first word that is not a flag, "-" alone included, and consumes a lone "--". For
// "-n 7 rest", n becomes 7 and parsing ends at "rest".
Status OptionParser::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') return Ok();
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) return Ok();  // "--" ends the options and is consumed
    }
    std::string_view name = std::string_view(s).substr(dashes);
    // Rejects forms such as "---x", "-=x" and "--=1".
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + s);
    i++;
    bool has_value = false;
    std::string_view value;
    // An "=" in first place was refused above; the name ends at the next one.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      has_value = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it = formal_.find(name);
    if (it == formal_.end()) return Fail("flag provided but not defined: -" + std::string(name));
    Flag& f = it->second;
    // A boolean flag never takes the next word: "-dry-run false" sets true, then parsing stops at
    // "false".
    if (f.value->IsBoolFlag()) {
      if (has_value) {
        if (auto st = f.value->Set(value); !st) {
          return Fail("invalid boolean value " + shown(f, value) + " for -" + f.name + ": " + st.error().Text());
        }
      } else if (auto st = f.value->Set("true"); !st) {
        return Fail("invalid boolean flag " + f.name + ": " + st.error().Text());
      }
    } else {
      // The next word is taken even when it starts with "-", which is how "-host-id -5" passes
      // "-5".
      if (!has_value && i < args.size()) {
        has_value = true;
        value = args[i];
        i++;
      }
      if (!has_value) return Fail("flag needs an argument: -" + f.name);
      if (auto st = f.value->Set(value); !st) {
        return Fail("invalid value " + shown(f, value) + " for flag -" + f.name + ": " + st.error().Text());
      }
    }
    // Only assignments that succeeded are recorded, so Visit skips options whose value was
    // refused.
    actual_.insert(f.name);
  }
  return Ok();
}

// Assigns by name as Parse would, but returns the value's own error unchanged.
Status OptionParser::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Fail("no such flag -" + std::string(name));
  if (auto st = it->second.value->Set(value); !st) return st;
  actual_.insert(it->second.name);
  return Ok();
}

const Flag* OptionParser::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

void OptionParser::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [_, f] : formal_) fn(f);
}

void OptionParser::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [_, f] : formal_) {
    if (actual_.count(f.name) > 0) fn(f);
  }
}

}  // namespace bw::config
