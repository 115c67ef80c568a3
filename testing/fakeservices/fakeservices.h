#pragma once
// The one in-process fake of the API's services, for every unit test of code
// that talks to the API (tests that need real HTTP use testing/fakeapi).
//
//   testing::FakeServices api;
//   eventreporter::ReportEvents(api.Events, events, ticks, 1h, nullptr);
//   ...
//   EXPECT_EQ(api.SentEvents().size(), 1u);
//
// Every call is recorded (arguments copied, in call order) and answered with
// the reply set for its method: "200 OK" until SetReply says otherwise.
// Events.Create sets an empty Group to "system" as the real client does; the
// other calls leave their arguments alone. Calls that decode a reply answer
// with the value set by SetConfig, SetCredentials or SetHosts.
//
// Threads: the services may be called from any thread at once; the test reads
// the records from any thread. The hook runs on the calling thread, after the
// call was recorded and its reply chosen, without the fake's lock held.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/records.h"
#include "api-client/services.h"
#include "errors/errors.h"

namespace bw::testing {

class FakeServices {
  // First, so that they are made before the service references below.
  struct Impl;
  struct Services;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<Services> services_;

 public:
  // The methods, as SetReply and Methods name them.
  static constexpr std::string_view kCheckIn = "Agents.CheckIn";
  static constexpr std::string_view kPublishFeatures = "Agents.PublishFeatures";
  static constexpr std::string_view kGetConfig = "Agents.GetConfig";
  static constexpr std::string_view kReportConfig = "Agents.ReportConfig";
  static constexpr std::string_view kSendProfile = "Agents.SendProfile";
  static constexpr std::string_view kCreateAsserts = "Asserts.Create";
  static constexpr std::string_view kCreateEvent = "Events.Create";
  static constexpr std::string_view kListHosts = "Hosts.List";
  static constexpr std::string_view kGetCredentials = "Hosts.GetCredentials";
  static constexpr std::string_view kSetCredentials = "Hosts.SetCredentials";
  static constexpr std::string_view kModifyProperties = "Hosts.ModifyProperties";
  static constexpr std::string_view kReportVariables = "Hosts.ReportVariables";
  static constexpr std::string_view kModifyTags = "Hosts.ModifyTags";
  static constexpr std::string_view kBulkCreateQueries = "Queries.BulkCreate";
  static constexpr std::string_view kAddSamples = "Queries.AddSamples";

  // A reply with only a status ("200 OK", "204 No Content", ...).
  static api_client::ApiResponse Response(int status_code, std::string status);

  FakeServices();
  FakeServices(const FakeServices&) = delete;
  FakeServices& operator=(const FakeServices&) = delete;
  ~FakeServices();

  // Each call ----------------------------------------------------------------

  struct CheckInCall {
    uint64_t host = 0;
    std::string agent;
    api_client::AgentStatus status;
  };
  struct FeaturesCall {
    uint64_t host = 0;
    std::string agent;
    std::vector<api_client::AgentFeature> features;
  };
  struct ConfigCall {
    uint64_t host = 0;
    std::string agent;
    api_client::ConfigData config;
  };
  struct ProfileCall {
    uint64_t host = 0;
    std::string agent;
    std::string kind;
    std::string profile;
  };
  struct HostMapCall {  // variables or credentials
    uint64_t host = 0;
    std::string type;  // credentials: the host type
    api_client::StringMap values;
  };
  struct PropertiesCall {
    uint64_t host = 0;
    std::string description;        // for a HostDescription
    std::vector<std::string> tags;  // for HostTags
  };
  struct TagsCall {
    uint64_t host = 0;
    api_client::TagsPayload tags;
  };

  // Where the code under test is pointed.
  api_client::AgentsService& Agents;
  api_client::AssertsService& Asserts;
  api_client::EventsService& Events;
  api_client::HostsService& Hosts;
  api_client::QueriesService& Queries;

  // Replies ------------------------------------------------------------------

  // What every later call of the method answers (an error or a response).
  void SetReply(std::string_view method, Result<api_client::ApiResponse> reply);
  // The same for every method.
  void SetReplyAll(Result<api_client::ApiResponse> reply);
  // Values of the calls that decode a reply (empty until set).
  void SetConfig(api_client::StringMap values);
  void SetCredentials(api_client::StringMap values);
  void SetHosts(std::vector<api_client::Host> hosts);
  // Runs at every call with the method's name (see Threads above).
  void SetHook(std::function<void(std::string_view method)> hook);

  // Records -------------------------------------------------------------------

  // Every method called, in order.
  std::vector<std::string> Methods() const;
  std::vector<CheckInCall> SentCheckIns() const;
  std::vector<FeaturesCall> SentFeatures() const;
  std::vector<ConfigCall> SentConfigs() const;
  std::vector<ProfileCall> SentProfiles() const;
  std::vector<api_client::Event> SentEvents() const;  // as sent (Group filled in)
  std::vector<std::vector<api_client::Assert>> SentAsserts() const;
  std::vector<HostMapCall> SentVariables() const;
  std::vector<HostMapCall> SentCredentials() const;
  std::vector<PropertiesCall> SentProperties() const;
  std::vector<TagsCall> SentTags() const;
  std::vector<std::vector<api_client::Query>> SentQueries() const;
  std::vector<std::vector<api_client::QuerySample>> SentSamples() const;
  // Forgets every record (not the replies).
  void ClearRecords();
};

}  // namespace bw::testing
