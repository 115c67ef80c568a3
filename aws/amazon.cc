/*
 * Reads the EC2 instance identity through the metadata client, reports which AWS credential
 * variables and credentials file are in effect, and joins a prefix, namespace and name into a
 * dotted snake_case metric name. GetInstanceIdentity probes availability first, then fetches the
 * document and fills in a missing region. It returns early with Err set at the first step that
 * fails. The DumpRecord specialization lets PrettyPrint show the identity document with named
 * fields when it is logged.
 */
#include "aws/amazon.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/prettyprint.h"
#include "log/log.h"

namespace bw::common {
// Names and orders the document's fields for common::PrettyPrint, which the identity code below
// uses when logging.
template <>
struct DumpRecord<awsapi::InstanceIdentityDocument> {
  static constexpr std::string_view kName = "awsapi.InstanceIdentityDocument";
  template <typename F>
  static void Fields(const awsapi::InstanceIdentityDocument& d, F&& field) {
    field("Region", d.region);
    field("InstanceID", d.instance_id);
    field("AvailabilityZone", d.availability_zone);
    field("AccountID", d.account_id);
    field("InstanceType", d.instance_type);
    field("ImageID", d.image_id);
    field("PrivateIP", d.private_ip);
  }
};
}  // namespace bw::common

namespace bw::aws {
namespace {

bool doesNotExist(const std::string& path) {
  struct stat st {};
  // Only ENOENT counts as missing; if stat fails for another reason, such as EACCES, the path is
  // reported as present.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

enum class Class { kNone, kUpper, kLower, kDigit };

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Lowercases a CamelCase part and inserts '_' where a word starts: after a lowercase letter, or
// between an uppercase run and a capitalised word. "CPUUtilization" gives "cpu_utilization". A
// final "Us" of a run stays joined, so "NumberOfCPUs" gives "number_of_cpus". A digit never starts
// a split, so "EC2Instance" gives "ec2instance".
std::string convertPart(std::string_view part) {
  std::string out;
  Class prev = Class::kNone;
  bool splitting = true;
  for (size_t i = 0; i < part.size(); i++) {
    const char c = part[i];
    if (isUpper(c)) {
      const bool next_lower = i + 1 < part.size() && isLower(part[i + 1]);
      const bool final_s = i + 2 == part.size() && part[i + 1] == 's';
      if (splitting && (prev == Class::kLower || (prev == Class::kUpper && next_lower && !final_s))) {
        out.push_back('_');
        // From an "IOsPS" tail on, no further splits happen, so "ProvisionedIOsPS" gives
        // "provisioned_iosps".
        if (part.substr(i) == "IOsPS") splitting = false;
      }
      out.push_back(static_cast<char>(c - 'A' + 'a'));
      prev = Class::kUpper;
    } else if (isLower(c)) {
      out.push_back(c);
      prev = Class::kLower;
    } else if (isDigit(c)) {
      out.push_back(c);
      prev = Class::kDigit;
    } else {
      // Any other character becomes one '_' unless it starts the part or follows another such
      // character, so "AWS/EC2" gives "aws_ec2".
      if (prev != Class::kNone) out.push_back('_');
      prev = Class::kNone;
    }
  }
  if (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

}  // namespace

InstanceIdentity GetInstanceIdentity(const awsapi::Getenv& env, const awsapi::MetadataOptions& options) {
  InstanceIdentity out;
  awsapi::MetadataClient md(env, options);
  // The availability probe: a service that did not answer this time may
  // answer the next, one that answered "no" will not.
  if (auto probe = md.Available(); !probe) {
    // The temporary flag is copied from the probe's error, so callers can tell a retryable absence
    // from a definite one.
    out.Err = Error(kNoEC2Metadata).AsTemporary(probe.error().Temporary());
    return out;
  }
  auto doc = md.GetInstanceIdentityDocument();
  if (!doc) {
    log::Println("EC2 identity:", common::PrettyPrint(true, out.Document));
    out.Err = doc.error();
    return out;
  }
  out.Document = std::move(*doc);
  if (out.Document.region.empty()) {
    auto region = md.Region();
    // An empty region with no error returns the document with Err unset; only a failed lookup sets
    // Err.
    if (!region || region->empty()) {
      std::string why = region ? std::string("<nil>") : region.error().Text();
      log::Println("EC2 GetRegion failed:", why);
      if (!region) out.Err = region.error();
      return out;
    }
    out.Document.region = std::move(*region);
  }
  if (out.Document.instance_id.empty()) {
    log::Println(kBlankInstanceID);
    out.Err = Error(kBlankInstanceID);
    return out;
  }
  // IAM info is only logged; a failure to get it does not affect the result.
  if (auto info = md.GetIAMInfo()) {
    log::Printf("EC2 IAMinfo: Code: %s, LastUpdated: %s, InstanceProfileArn: %s, InstanceProfileID: %s", info->code,
                info->last_updated, info->instance_profile_arn, info->instance_profile_id);
  }
  return out;
}

std::string ExamineEnvVars(const awsapi::Getenv& env) {
  auto set = [&](const char* name) { return env(name).has_value(); };
  std::string s;
  // Each check accepts either of two variable names, and only the first missing pair is reported.
  if (!set("AWS_ACCESS_KEY_ID") && !set("AWS_ACCESS_KEY")) {
    s = "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set";
  } else if (!set("AWS_SECRET_ACCESS_KEY") && !set("AWS_SECRET_KEY")) {
    s = "AWS_SECRET_ACCESS_KEY / AWS_SECRET_KEY not set";
  } else {
    s = "AWS_*_KEY set";
  }
  if (auto file = env("AWS_SHARED_CREDENTIALS_FILE")) {
    if (doesNotExist(*file)) return s + "; AWS_SHARED_CREDENTIALS_FILE " + *file + " does not exist";
    return s + "; using AWS_SHARED_CREDENTIALS_FILE = " + *file;
  }
  // HOME is checked before USERPROFILE, and the first one set decides the outcome, whether or not
  // its file exists.
  for (const char* var : {"HOME", "USERPROFILE"}) {
    auto dir = env(var);
    if (!dir) continue;
    const std::string p = *dir + "/.aws/credentials";
    if (doesNotExist(p)) return s + "; " + var + " is " + *dir + " but " + p + " does not exist";
    return s + "; using " + var + " for " + p;
  }
  return s + "; creds file not found";
}

std::string CwToBWMetricName(std::string_view prefix, std::string_view ns, std::string_view name) {
  std::string out(prefix);
  const std::string_view parts[] = {ns, name};
  // An empty ns is skipped so that no empty segment appears, and a dot is added only when
  // something precedes it. ("aws", "AWS/EC2", "CPUUtilization") gives
  // "aws.aws_ec2.cpu_utilization", and an empty prefix gives no leading dot.
  for (size_t i = ns.empty() ? 1 : 0; i < 2; i++) {
    if (!out.empty()) out.push_back('.');
    out += convertPart(parts[i]);
  }
  return out;
}

}  // namespace bw::aws
