#include "aws/tags/tag.h"

#include <array>
#include <cstdio>
#include <functional>

#include <re2/re2.h>

#include "aws/amazon.h"
#include "awsapi/sts.h"
#include "chan/either_stop.h"
#include "checkin/checkin.h"
#include "core/ts/unix_seconds.h"
#include "log/log.h"

namespace bw::aws::tags {
namespace {

constexpr char kInitFailed[] = "Cloud tags enabled but failed to initialize: ";
constexpr char kInitRetry[] = "Cloud tags failed to initialize, will retry: ";
constexpr char kEC2Retry[] = "EC2 tags: will retry at the next read";
constexpr std::array<std::string_view, 3> kNotFoundCodes = {"DBInstanceNotFound", "DBSnapshotNotFound",
                                                            "DBClusterNotFoundFault"};

const re2::RE2& tagPattern() {
  static const re2::RE2 re("^[[:alnum:].:_#-]+(?:=[[:alnum:].:_#-]+)??$");
  return re;
}

std::shared_ptr<awsapi::Session> session(const TagsEnv& env, const std::string& region, const chan::Signal& stop) {
  awsapi::SessionOptions o = env.aws;
  if (!region.empty()) o.region = region;
  o.stop = &stop;
  return std::make_shared<awsapi::Session>(o);
}

const std::vector<api_client::Tag>& additions(const api_client::TagsPayload& p) {
  static const std::vector<api_client::Tag> none;
  return p.Additions ? *p.Additions : none;
}

std::string joinTags(const TagPayload& p) {
  std::string out = "[";
  if (const auto* merge = std::get_if<api_client::TagsPayload>(&p)) {
    for (const auto& t : additions(*merge)) {
      out += (out.size() > 1 ? " " : "") + std::string("{") + t.Key + " " + t.Value + "}";
    }
  } else {
    for (const auto& t : std::get<std::vector<std::string>>(p)) out += (out.size() > 1 ? " " : "") + t;
  }
  return out + "]";
}

bool emptyPayload(const TagPayload& p) {
  if (const auto* merge = std::get_if<api_client::TagsPayload>(&p)) return additions(*merge).empty();
  return std::get<std::vector<std::string>>(p).empty();
}

TagPayload emptyOf(const std::string& mode) {
  if (mode == "merge") return api_client::TagsPayload{};
  return std::vector<std::string>{};
}

std::int64_t wholeSeconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}


// One read of the tags.
using Reader = std::function<Result<std::vector<AWSTag>>()>;

// What makes a task of the loop below: its set-up (the clients and the
// request) and how it reports.
struct TagTask {
  // The read, or why not; an error that is Temporary() is tried again at
  // the next read's time, any other ends the task.
  std::function<Result<Reader>()> setUp;
  std::function<void(const Error&)> setUpFailed;  // either kind
  std::function<void()> setUpRecovered;           // a set-up that failed before succeeded
  std::function<void(const Error&)> readFailed;
};

// Sends the payload when it has tags and differs from the last one sent;
// the last one sent changes only when the API took it, so an update that
// failed is made again at the next read.
void update(const TagsEnv& env, TagPayload payload, TagPayload& last) {
  if (emptyPayload(payload) || equalTagPayload(payload, last)) return;
  Result<api_client::ApiResponse> r =
      env.mode == "merge"
          ? env.hosts->ModifyTags(env.hostID, std::get<api_client::TagsPayload>(payload))
          : env.hosts->ModifyProperties(env.hostID, api_client::HostTags{std::get<std::vector<std::string>>(payload)});
  if (!r) {
    log::Warnln("can't update cloud tags:", r.error().Text());
  } else if (r->status_code != 200) {
    log::Warnln("can't update cloud tags: http status code", r->status_code);
  } else {
    log::Println("updated tags with value:", joinTags(payload));
    last = std::move(payload);
  }
}

// The set-up, then the polling loop, for both tasks. Failures that may pass
// (throttling, a 5xx reply, no answer in time, the metadata service not
// answering) are tried again at the next read's time, in the set-up as in
// the reads; the task ends on a set-up failure that will not pass (access
// denied, no region anywhere), after three reads in a row refused that
// way, after one pass with an interval of 0, or when the ticks end.
void runTags(const TagsEnv& env, const TagTask& task, const chan::Signal& stop) {
  const std::int64_t interval = wholeSeconds(env.interval);
  Reader read;
  bool failedBefore = false;
  // false: the task ends.
  auto setUp = [&]() {
    auto r = task.setUp();
    if (r) {
      read = std::move(*r);
      if (failedBefore && task.setUpRecovered) task.setUpRecovered();
      return true;
    }
    if (stop.Fired()) return false;  // the shutdown, not AWS
    task.setUpFailed(r.error());
    failedBefore = true;
    return r.error().Temporary();
  };
  if (!setUp()) return;
  std::int64_t next = core::ts::UnixSeconds(env.clock->Now()) + interval;
  int errors = 0;
  TagPayload last = emptyOf(env.mode);
  auto& ticks = env.sub->C();
  while (auto t = ticks.Receive()) {
    const std::int64_t now = core::ts::UnixSeconds(*t);
    if (now < next) continue;
    next = now + interval;
    if (!read) {
      if (!setUp()) return;
      if (!read) continue;
    }
    auto tags = read();
    if (!tags) {
      if (stop.Fired()) return;
      task.readFailed(tags.error());
      // A failure that may pass neither counts nor clears the count.
      if (tags.error().Temporary()) continue;
      if (++errors >= kMaxConsecutiveErrors) {
        log::Warnf(kMaxErrors, errors);
        return;
      }
      continue;
    }
    errors = 0;
    update(env, parseAWSTags(*tags, env.mode), last);
    if (interval == 0) return;
  }
}

void initFailed(features::Feature* feature, const std::string& m) {
  checkin::Update(kMonitorRDSTags, checkin::kError, "");
  log::Warnln(m);
  if (feature) feature->SetStateExtra(features::ServiceState::kFailed, features::ServiceStateSeverity::kError, m);
}

// A set-up failure that may pass: said, and tried again at the next read.
void initRetry(features::Feature* feature, const std::string& m) {
  checkin::Update(kMonitorRDSTags, checkin::kWarn, "");
  log::Warnln(m);
  if (feature) feature->SetStateExtra(features::ServiceState::kTemporaryFailure, features::ServiceStateSeverity::kWarn, m);
}

}  // namespace

TagPayload parseAWSTags(const std::vector<AWSTag>& tags, const std::string& mode) {
  TagPayload out = emptyOf(mode);
  int skipped = 0;
  for (const auto& t : tags) {
    std::string text = t.key + "=" + t.value;
    if (!re2::RE2::FullMatch(text, tagPattern())) {
      log::Warnf("tag %s skipped", text);
      skipped++;
      continue;
    }
    if (auto* merge = std::get_if<api_client::TagsPayload>(&out)) {
      if (!merge->Additions) merge->Additions.emplace();
      merge->Additions->push_back({t.key, t.value});
    } else {
      std::get<std::vector<std::string>>(out).push_back(text);
    }
  }
  if (skipped > 0) log::Printf("total tag(s) skipped:%d", skipped);
  return out;
}

bool equalTagPayload(const TagPayload& a, const TagPayload& b) {
  if (a.index() != b.index()) return false;
  if (const auto* ma = std::get_if<api_client::TagsPayload>(&a)) {
    // Removals are never filled: only the additions count, in order.
    return additions(*ma) == additions(std::get<api_client::TagsPayload>(b));
  }
  return std::get<std::vector<std::string>>(a) == std::get<std::vector<std::string>>(b);
}

void MonitorRDSTags(const TagsEnv& env, const host::Credentials& creds, features::Feature* feature,
                    const chan::Signal& taskStop) {
  chan::EitherStop stop(taskStop, env.tickerStop ? *env.tickerStop : taskStop);
  bool hostLogged = false;
  TagTask task;
  task.setUp = [&]() -> Result<Reader> {
    auto host = host::GetRDSHostInfo(creds);
    if (!host) return Fail(host.error());
    if (!hostLogged) {
      hostLogged = true;
      if (host->Region.empty()) {
        log::Printf("RDS instance %s", host->Instance);
      } else {
        log::Printf("RDS instance %s at region %s", host->Instance, host->Region);
      }
    }
    auto rdsSession = session(env, host->Region, stop.Signal());
    // The ARN names the region: an instance named in the credentials
    // without one is in the region the RDS client finds for itself
    // (environment, profile, instance metadata); an ARN without a region
    // is refused on every read.
    std::string region = host->Region;
    if (region.empty()) {
      auto found = rdsSession->Region();
      if (!found) {
        return Fail(found.error().Wrap("no AWS region for RDS instance " + host->Instance));
      }
      region = *found;
    }
    // The caller's identity, asked in the instance's region: without a
    // region configured for the agent the call could not be made at all,
    // although the account is the same in every region.
    auto id = awsapi::sts::GetCallerIdentity(*session(env, region, stop.Signal()));
    if (!id) return Fail(id.error());
    const std::string arn = "arn:aws:rds:" + region + ":" + id->account + ":db:" + host->Instance;
    return Reader([rdsSession, arn]() -> Result<std::vector<AWSTag>> {
      auto r = awsapi::rds::Client(rdsSession).ListTagsForResource(arn);
      if (!r) return Fail(r.error());
      std::vector<AWSTag> out;
      for (auto& t : *r) out.push_back(AWSTag{std::move(t.Key), std::move(t.Value)});
      return out;
    });
  };
  task.setUpFailed = [feature](const Error& e) {
    if (e.Temporary()) {
      initRetry(feature, kInitRetry + e.Text());
    } else {
      initFailed(feature, kInitFailed + e.Text());
    }
  };
  task.setUpRecovered = [feature]() {
    checkin::Update(kMonitorRDSTags, checkin::kOK, "");
    if (feature) feature->SetState(features::ServiceState::kOk);
  };
  task.readFailed = [](const Error& e) {
    for (auto code : kNotFoundCodes) {
      if (e.ServiceCode() == code) {
        log::Println(code, e.Text());
        return;
      }
    }
    log::Println(e.Text());
  };
  runTags(env, task, stop.Signal());
}

void MonitorEC2Tags(const TagsEnv& env, const chan::Signal& taskStop) {
  chan::EitherStop stop(taskStop, env.tickerStop ? *env.tickerStop : taskStop);
  TagTask task;
  task.setUp = [&]() -> Result<Reader> {
    awsapi::MetadataOptions mo;
    mo.stop = &stop.Signal();
    auto identity = GetInstanceIdentity(env.aws.env ? env.aws.env : awsapi::ProcessEnv(), mo);
    if (identity.Err) return Fail(*identity.Err);
    const awsapi::InstanceIdentityDocument& doc = identity.Document;
    std::vector<awsapi::ec2::Filter> filters = {{"resource-id", {doc.instance_id}}};
    return Reader([ec2 = session(env, doc.region, stop.Signal()), filters]() -> Result<std::vector<AWSTag>> {
      auto r = awsapi::ec2::DescribeTags(*ec2, filters);
      if (!r) return Fail(r.error());
      std::vector<AWSTag> out;
      for (auto& t : r->tags) out.push_back(AWSTag{std::move(t.key), std::move(t.value)});
      return out;
    });
  };
  task.setUpFailed = [](const Error& e) {
    log::Println("EC2 GetInstanceIdentity failed:", e.Text());
    if (e.Temporary()) log::Println(kEC2Retry);
  };
  // The EC2 task's read errors go to standard output, not the log.
  task.readFailed = [](const Error& e) {
    std::fprintf(stdout, "%s\n", e.Text().c_str());
    std::fflush(stdout);
  };
  runTags(env, task, stop.Signal());
}

}  // namespace bw::aws::tags
