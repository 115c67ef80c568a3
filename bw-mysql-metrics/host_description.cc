#include "bw-mysql-metrics/host_description.h"

#include <optional>

#include "log/log.h"

namespace bw::bw_mysql_metrics {

namespace {

// Sent without the comment tag.
constexpr char kVersionAndHost[] = "SELECT @@version_comment, @@version, @@hostname";
constexpr char kVersion[] = "SELECT @@version_comment, @@version";

}  // namespace

void updateHostDescription(api_client::HostsService& api, sqldb::DB& db, const chan::Signal& stop, uint64_t hostID,
                           const std::string& binding) {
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
  // A NULL reads as empty text.
  std::optional<std::string> comment, version, hostName;
  if (!db.QueryRow(stop, kVersionAndHost).Scan(comment, version, hostName)) {
    if (auto two = db.QueryRow(stop, kVersion).Scan(comment, version); !two) {
      log::Debugln("can't get MySQL version & comment:", two.error());
      return;
    }
    hostName = host.Name;
  }
  api_client::HostDescription d;
  d.Description = comment.value_or("") + " version " + version.value_or("") + " on " + hostName.value_or("") +
                  " listening on " + binding;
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
