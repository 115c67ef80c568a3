/*
 * Converts the gateway records to JSON and back. Writing goes through api_client::JSONWriter, with
 * keys in a fixed order. Reading parses only the first JSON value with nlohmann's ordered_json,
 * then copies the known keys one by one through helpers. A missing or null key leaves the field as
 * it was, and a wrongly typed key fails with an error naming it. Each reader builds its result in
 * a local and moves it into *out only on success, so a failure leaves *out untouched.
 */
#include "security-gateway/client/records.h"

#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "text/utf8.h"

namespace bw::security_gateway::client {

namespace {

using Json = nlohmann::ordered_json;

// The first JSON value of input; the rest is left unread.
Result<Json> parseFirst(std::string_view input) {
  // Input of only whitespace counts as having no value, so callers can test for errors::kEOF.
  if (input.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail(errors::kEOF);
  // Invalid UTF-8 is replaced before parsing, so such bytes never cause a parse error.
  std::istringstream in(text::ToValidUTF8(input));
  Json j;
  try {
    in >> j;
  } catch (const Json::exception& e) {
    std::string_view m = e.what();
    // A message that opens with a bracketed tag loses the tag and the blank after it; any other
    // message is kept whole.
    if (const auto close = m.find("] "); !m.empty() && m[0] == '[' && close != std::string_view::npos) {
      m.remove_prefix(close + 2);
    }
    return Fail("json: " + std::string(m));
  }
  return j;
}

Error keyError(std::string_view key, std::string_view want) {
  return Error("json: cannot read \"" + std::string(key) + "\" as " + std::string(want));
}

Status readString(const Json& obj, std::string_view key, std::string* out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(keyError(key, "string"));
  *out = it->get<std::string>();
  return Ok();
}

Status readInt(const Json& obj, std::string_view key, int64_t* out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  // Negative and small values arrive as signed integers and are taken directly.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    *out = it->get<int64_t>();
    return Ok();
  }
  // A non-negative value parsed as unsigned is accepted up to INT64_MAX; 18446744073709551615 is
  // larger, so it fails, as does 1.5, which is not an integer.
  if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    *out = static_cast<int64_t>(it->get<uint64_t>());
    return Ok();
  }
  return Fail(keyError(key, "signed 64-bit integer"));
}

Status readSample(const Json& j, QuerySample* out) {
  if (!j.is_object()) return Fail("json: cannot read a sample from a non-object");
  if (auto st = readString(j, "text", &out->Text); !st) return st;
  const auto plan = j.find("plan");
  // A missing plan becomes "null". A present one is dumped compactly and then checked again by
  // Parse, so Plan always holds exactly one value.
  auto raw = RawJsonString::Parse(plan == j.end() ? "null" : plan->dump());
  if (!raw) return Fail(raw.error());
  out->Plan = std::move(*raw);
  if (auto st = readString(j, "planErrMsg", &out->PlanErrMsg); !st) return st;
  // The last field's status is returned directly, ending the sample.
  return readString(j, "bwsgId", &out->BwSgID);
}

}  // namespace

// Validation is left entirely to api_client::RawJSON::Parse, whose error is passed on unchanged.
Result<RawJsonString> RawJsonString::Parse(std::string_view text) {
  auto raw = api_client::RawJSON::Parse(text);
  if (!raw) return Fail(raw.error());
  RawJsonString out;
  out.raw_ = std::move(*raw);
  return out;
}

void Write(api_client::JSONWriter& w, const QuerySample& v) {
  w.BeginObject();
  w.Key("text").String(v.Text);
  // The plan is embedded as raw JSON rather than quoted; an empty plan is written as null.
  w.Key("plan").Raw(v.Plan.Raw());
  w.Key("planErrMsg").String(v.PlanErrMsg);
  // bwsgId is the only optional key: it is left out when empty, and every other key is always
  // written.
  if (!v.BwSgID.empty()) w.Key("bwsgId").String(v.BwSgID);
  w.EndObject();
}

void Write(api_client::JSONWriter& w, const SaveSamplesResponse& v) {
  w.BeginObject();
  // The identifiers are written under "hashes", the key the reader expects.
  w.Key("hashes").BeginArray();
  for (const SampleID& id : v.SampleIds) w.String(id);
  w.EndArray();
  w.Key("known").Int(v.Known);
  w.Key("queued").Int(v.Queued);
  w.Key("overload").Int(v.Overload);
  w.EndObject();
}

std::string ToJSON(const std::vector<QuerySample>& samples) {
  api_client::JSONWriter w;
  w.BeginArray();
  for (const QuerySample& s : samples) Write(w, s);
  w.EndArray();
  return w.Take();
}

std::string ToJSON(const SaveSamplesResponse& response) {
  api_client::JSONWriter w;
  Write(w, response);
  return w.Take();
}

Status FromJSON(std::string_view json, SaveSamplesResponse* out) {
  auto j = parseFirst(json);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("json: cannot read the answer from a non-object");
  SaveSamplesResponse v;
  // A missing or null "hashes" leaves the list empty, while any non-string element rejects the
  // whole answer.
  if (const auto it = j->find("hashes"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return Fail(keyError("hashes", "list of strings"));
    for (const Json& e : *it) {
      if (!e.is_string()) return Fail(keyError("hashes", "list of strings"));
      v.SampleIds.push_back(e.get<std::string>());
    }
  }
  // The counts are read in order, and the first bad one stops the read before *out is touched.
  if (auto st = readInt(*j, "known", &v.Known); !st) return st;
  if (auto st = readInt(*j, "queued", &v.Queued); !st) return st;
  if (auto st = readInt(*j, "overload", &v.Overload); !st) return st;
  *out = std::move(v);
  return Ok();
}

Status FromJSON(std::string_view json, std::vector<QuerySample>* out) {
  auto j = parseFirst(json);
  if (!j) return Fail(j.error());
  if (!j->is_array()) return Fail("json: cannot read samples from a non-array");
  std::vector<QuerySample> v;
  // One bad element fails the whole list; none of the samples already read are kept.
  for (const Json& e : *j) {
    QuerySample s;
    if (auto st = readSample(e, &s); !st) return st;
    v.push_back(std::move(s));
  }
  *out = std::move(v);
  return Ok();
}

}  // namespace bw::security_gateway::client
