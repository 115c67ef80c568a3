/*
 * Implements the in-process fake. One Impl holds every reply setting and every record behind a
 * single mutex. Five service classes each keep a reference to it and turn each call into
 * Impl::call or Impl::fetch, passing the method's name and a lambda that copies the arguments.
 * call records under the lock, picks the reply, then runs the hook unlocked; fetch also copies a
 * configured value into a successful reply. FakeServices owns Impl and the Services bundle,
 * exposes references to the bundle's members, and its setters and Sent* readers lock the same
 * mutex.
 */
#include "testing/fakeservices/fakeservices.h"

#include <optional>
#include <utility>

namespace bw::testing {

using api_client::ApiResponse;
using api_client::ApiResponseWith;

struct FakeServices::Impl {
  mutable std::mutex mu;
  // Keyed by method name; std::less<> lets find take the string_view name without building a
  // std::string.
  std::map<std::string, Result<ApiResponse>, std::less<>> replies;  // guarded by mu
  // Used only for methods with no entry in replies; empty means the default "200 OK".
  std::optional<Result<ApiResponse>> reply_all;                      // guarded by mu
  api_client::StringMap config;                                      // guarded by mu
  api_client::StringMap credentials;                                 // guarded by mu
  std::vector<api_client::Host> hosts;                               // guarded by mu
  std::function<void(std::string_view)> hook;                        // guarded by mu

  // Records, guarded by mu.
  std::vector<std::string> methods;
  std::vector<CheckInCall> checkins;
  std::vector<FeaturesCall> features;
  std::vector<ConfigCall> configs;
  std::vector<ProfileCall> profiles;
  std::vector<api_client::Event> events;
  std::vector<std::vector<api_client::Assert>> asserts;
  std::vector<HostMapCall> variables;
  std::vector<HostMapCall> credential_sets;
  std::vector<PropertiesCall> properties;
  std::vector<TagsCall> tags;
  std::vector<std::vector<api_client::Query>> queries;
  std::vector<std::vector<api_client::QuerySample>> samples;

  // Records the call under the lock, picks its reply, then runs the hook
  // without the lock.
  template <typename Record>
  Result<ApiResponse> call(std::string_view method, Record&& record) {
    // The answer when neither a per-method reply nor reply_all is set.
    Result<ApiResponse> reply = Response(200, "200 OK");
    std::function<void(std::string_view)> h;
    {
      std::lock_guard lock(mu);
      methods.emplace_back(method);
      // Runs under the lock, so the argument copies and the method name land in the records in the
      // same order across threads.
      record();
      // A per-method reply wins over reply_all. An error Result is returned as it stands, so the
      // caller sees the failure.
      if (auto it = replies.find(method); it != replies.end()) {
        reply = it->second;
      } else if (reply_all) {
        reply = *reply_all;
      }
      // The hook is copied under the lock so that a concurrent SetHook cannot change it mid-call.
      // It runs unlocked below, so it may call the fake again without deadlocking.
      h = hook;
    }
    if (h) h(method);
    return reply;
  }

  template <typename T, typename Record>
  Result<ApiResponseWith<T>> fetch(std::string_view method, const T& source, Record&& record) {
    T value;
    auto r = call(method, [&] {
      record();
      // The configured value is copied inside the same locked section, so it matches the settings
      // in force when the call was recorded.
      value = source;
    });
    // A failed reply carries no value.
    if (!r) return Fail(r.error());
    ApiResponseWith<T> out;
    // Fills the ApiResponse base part of out with the chosen reply; value is set separately.
    static_cast<ApiResponse&>(out) = std::move(*r);
    out.value = std::move(value);
    return out;
  }

  template <typename T>
  std::vector<T> copy(const std::vector<T>& v) const {
    // Returns a copy taken under the lock, so the caller can read it while other threads keep
    // calling.
    std::lock_guard lock(mu);
    return v;
  }
};

struct FakeServices::Services {
class fakeAgents final : public api_client::AgentsService {
 public:
  explicit fakeAgents(Impl& f) : f_(f) {}
  Result<ApiResponse> CheckIn(uint64_t host_id, std::string_view agent,
                              const api_client::AgentStatus& status) override {
    return f_.call(FakeServices::kCheckIn,
                   [&] { f_.checkins.push_back({host_id, std::string(agent), status}); });
  }
  Result<ApiResponse> PublishFeatures(uint64_t host_id, std::string_view agent,
                                      const std::vector<api_client::AgentFeature>& features) override {
    return f_.call(FakeServices::kPublishFeatures,
                   [&] { f_.features.push_back({host_id, std::string(agent), features}); });
  }
  // The host and agent are ignored; only the method name is recorded.
  Result<ApiResponseWith<api_client::StringMap>> GetConfig(uint64_t, std::string_view) override {
    return f_.fetch(FakeServices::kGetConfig, f_.config, [] {});
  }
  Result<ApiResponse> ReportConfig(uint64_t host_id, std::string_view agent,
                                   const api_client::ConfigData& config) override {
    return f_.call(FakeServices::kReportConfig,
                   [&] { f_.configs.push_back({host_id, std::string(agent), config}); });
  }
  Result<ApiResponse> SendProfile(uint64_t host_id, std::string_view agent, std::string_view kind,
                                  std::string_view profile) override {
    return f_.call(FakeServices::kSendProfile, [&] {
      f_.profiles.push_back({host_id, std::string(agent), std::string(kind), std::string(profile)});
    });
  }

 private:
  Impl& f_;
};

class fakeAsserts final : public api_client::AssertsService {
 public:
  explicit fakeAsserts(Impl& f) : f_(f) {}
  Result<ApiResponse> Create(const std::vector<api_client::Assert>& asserts) override {
    return f_.call(FakeServices::kCreateAsserts, [&] { f_.asserts.push_back(asserts); });
  }

 private:
  Impl& f_;
};

class fakeEvents final : public api_client::EventsService {
 public:
  explicit fakeEvents(Impl& f) : f_(f) {}
  Result<ApiResponse> Create(api_client::Event& event) override {
    // Changes the caller's event before recording it, so both the caller and SentEvents see
    // "system".
    if (event.Group.empty()) event.Group = "system";
    return f_.call(FakeServices::kCreateEvent, [&] { f_.events.push_back(event); });
  }

 private:
  Impl& f_;
};

class fakeHosts final : public api_client::HostsService {
 public:
  explicit fakeHosts(Impl& f) : f_(f) {}
  Result<ApiResponseWith<std::vector<api_client::Host>>> List(
      const std::vector<api_client::ListParams>&) override {
    return f_.fetch(FakeServices::kListHosts, f_.hosts, [] {});
  }
  Result<ApiResponseWith<api_client::StringMap>> GetCredentials(uint64_t,
                                                                std::string_view host_type) override {
    // An empty host type fails before call, so nothing is recorded and the hook does not run.
    if (host_type.empty()) return Fail(api_client::errEmptyHostType);
    return f_.fetch(FakeServices::kGetCredentials, f_.credentials, [] {});
  }
  Result<ApiResponse> SetCredentials(uint64_t host_id, std::string_view host_type,
                                     const api_client::StringMap& credentials) override {
    if (host_type.empty()) return Fail(api_client::errEmptyHostType);
    return f_.call(FakeServices::kSetCredentials, [&] {
      f_.credential_sets.push_back({host_id, std::string(host_type), credentials});
    });
  }
  Result<ApiResponse> ModifyProperties(uint64_t host_id, const api_client::HostDescription& properties) override {
    // Both ModifyProperties overloads record under the same method name; a description call leaves
    // tags empty.
    return f_.call(FakeServices::kModifyProperties,
                   [&] { f_.properties.push_back({host_id, properties.Description, {}}); });
  }
  Result<ApiResponse> ModifyProperties(uint64_t host_id, const api_client::HostTags& properties) override {
    // A tags call leaves description empty.
    return f_.call(FakeServices::kModifyProperties,
                   [&] { f_.properties.push_back({host_id, "", properties.Tags}); });
  }
  Result<ApiResponse> ReportVariables(uint64_t host_id, const api_client::StringMap& variables) override {
    // Variables have no host type, so type stays "".
    return f_.call(FakeServices::kReportVariables, [&] { f_.variables.push_back({host_id, "", variables}); });
  }
  Result<ApiResponse> ModifyTags(uint64_t host_id, const api_client::TagsPayload& tags) override {
    return f_.call(FakeServices::kModifyTags, [&] { f_.tags.push_back({host_id, tags}); });
  }

 private:
  Impl& f_;
};

class fakeQueries final : public api_client::QueriesService {
 public:
  explicit fakeQueries(Impl& f) : f_(f) {}
  Result<ApiResponse> BulkCreate(const std::vector<api_client::Query>& queries) override {
    return f_.call(FakeServices::kBulkCreateQueries, [&] { f_.queries.push_back(queries); });
  }
  Result<ApiResponse> AddSamples(const std::vector<api_client::QuerySample>& samples) override {
    return f_.call(FakeServices::kAddSamples, [&] { f_.samples.push_back(samples); });
  }

 private:
  Impl& f_;
};


  // Each fake keeps a reference to the same Impl, which must outlive this bundle.
  explicit Services(Impl& f) : agents(f), asserts(f), events(f), hosts(f), queries(f) {}
  fakeAgents agents;
  fakeAsserts asserts;
  fakeEvents events;
  fakeHosts hosts;
  fakeQueries queries;
};

api_client::ApiResponse FakeServices::Response(int status_code, std::string status) {
  return ApiResponse{status_code, std::move(status), {}};
}

// impl_ and services_ are declared before the public references, so Impl exists before Services
// binds to it, and Services exists before the references bind to its members.
FakeServices::FakeServices()
    : impl_(std::make_unique<Impl>()),
      services_(std::make_unique<Services>(*impl_)),
      Agents(services_->agents),
      Asserts(services_->asserts),
      Events(services_->events),
      Hosts(services_->hosts),
      Queries(services_->queries) {}

FakeServices::~FakeServices() = default;

void FakeServices::SetReply(std::string_view method, Result<ApiResponse> reply) {
  std::lock_guard lock(impl_->mu);
  // Replaces any earlier reply for the method.
  impl_->replies.insert_or_assign(std::string(method), std::move(reply));
}

void FakeServices::SetReplyAll(Result<ApiResponse> reply) {
  std::lock_guard lock(impl_->mu);
  // Per-method replies are dropped so the new reply reaches every method; a later SetReply
  // overrides it again for one method.
  impl_->replies.clear();
  impl_->reply_all = std::move(reply);
}

void FakeServices::SetConfig(api_client::StringMap values) {
  std::lock_guard lock(impl_->mu);
  impl_->config = std::move(values);
}

void FakeServices::SetCredentials(api_client::StringMap values) {
  std::lock_guard lock(impl_->mu);
  impl_->credentials = std::move(values);
}

void FakeServices::SetHosts(std::vector<api_client::Host> hosts) {
  std::lock_guard lock(impl_->mu);
  impl_->hosts = std::move(hosts);
}

void FakeServices::SetHook(std::function<void(std::string_view method)> hook) {
  std::lock_guard lock(impl_->mu);
  impl_->hook = std::move(hook);
}

std::vector<std::string> FakeServices::Methods() const { return impl_->copy(impl_->methods); }
std::vector<FakeServices::CheckInCall> FakeServices::SentCheckIns() const { return impl_->copy(impl_->checkins); }
std::vector<FakeServices::FeaturesCall> FakeServices::SentFeatures() const { return impl_->copy(impl_->features); }
std::vector<FakeServices::ConfigCall> FakeServices::SentConfigs() const { return impl_->copy(impl_->configs); }
std::vector<FakeServices::ProfileCall> FakeServices::SentProfiles() const { return impl_->copy(impl_->profiles); }
std::vector<api_client::Event> FakeServices::SentEvents() const { return impl_->copy(impl_->events); }
std::vector<std::vector<api_client::Assert>> FakeServices::SentAsserts() const {
  return impl_->copy(impl_->asserts);
}
std::vector<FakeServices::HostMapCall> FakeServices::SentVariables() const { return impl_->copy(impl_->variables); }
std::vector<FakeServices::HostMapCall> FakeServices::SentCredentials() const {
  return impl_->copy(impl_->credential_sets);
}
std::vector<FakeServices::PropertiesCall> FakeServices::SentProperties() const {
  return impl_->copy(impl_->properties);
}
std::vector<FakeServices::TagsCall> FakeServices::SentTags() const { return impl_->copy(impl_->tags); }
std::vector<std::vector<api_client::Query>> FakeServices::SentQueries() const { return impl_->copy(impl_->queries); }
std::vector<std::vector<api_client::QuerySample>> FakeServices::SentSamples() const {
  return impl_->copy(impl_->samples);
}

// Reply settings, configured values and the hook are kept; only the records are cleared.
void FakeServices::ClearRecords() {
  std::lock_guard lock(impl_->mu);
  impl_->methods.clear();
  impl_->checkins.clear();
  impl_->features.clear();
  impl_->configs.clear();
  impl_->profiles.clear();
  impl_->events.clear();
  impl_->asserts.clear();
  impl_->variables.clear();
  impl_->credential_sets.clear();
  impl_->properties.clear();
  impl_->tags.clear();
  impl_->queries.clear();
  impl_->samples.clear();
}

}  // namespace bw::testing
