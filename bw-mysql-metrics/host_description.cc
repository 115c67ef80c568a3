#include "bw-mysql-metrics/host_description.h"

#include "log/log.h"

namespace bw::bw_mysql_metrics {

namespace {

// Sent without the comment tag.
constexpr char kVersionAndHost[] = "SELECT @@version_comment, @@version, @@hostname";
constexpr char kVersion[] = "SELECT @@version_comment, @@version";

}  // namespace

void updateHostDescription(api_client::HostsService& api, ProbeDB& db, uint64_t hostID, const std::string& binding) {
  auto hosts = api.List({{{"id", hostID}}});
  if (!hosts) {
    log::Debugf("can't get host %d from API: %v", hostID, hosts.error());
    return;
  }
  if (hosts->status_code != 200) {
    log::Debugf("can't get host %d from API: %d", hostID, hosts->status_code);
    return;
  }
  if (hosts->value.empty() || hosts->value[0].ID != hostID) return;
  const api_client::Host& host = hosts->value[0];
  if (host.Description.find("Discovered:") == std::string::npos && host.Description.rfind("MySQL on ", 0) != 0) {
    return;
  }
  std::string comment, version, hostName;
  if (auto row = db.Texts(kVersionAndHost, 3)) {
    comment = (*row)[0];
    version = (*row)[1];
    hostName = (*row)[2];
  } else if (auto two = db.Texts(kVersion, 2)) {
    comment = (*two)[0];
    version = (*two)[1];
    hostName = host.Name;
  } else {
    log::Debugln("can't get MySQL version & comment:", two.error());
    return;
  }
  api_client::HostDescription d;
  d.Description = comment + " version " + version + " on " + hostName + " listening on " + binding;
  auto reply = api.ModifyProperties(hostID, d);
  if (!reply) {
    log::Debugln("can't update host description:", reply.error());
  } else if (reply->status_code != 200) {
    log::Debugln("can't update host description: http status code", reply->status_code);
  } else {
    log::Println(kDescriptionUpdated);
  }
}

}  // namespace bw::bw_mysql_metrics
