/*
 * Checks the privilege registry and the SLAVE MONITOR version rule. Repeated calls for one missing
 * SELECT privilege give one identifier and one event. A full queue or no queue records nothing, so
 * a later call tries again. MariaDB version texts from 10.5.9 on need the extra privilege, while
 * MySQL, Aurora, empty and unreadable texts do not.
 */
#include "bw-mysql-metrics/privileges.h"

#include <gtest/gtest.h>

namespace bw::bw_mysql_metrics {
namespace {

// Five calls after the first return the same identifier and leave one event in the queue, because
// the key is recorded once the queue has taken its event.
TEST(Privileges, OneEventPerPrivilegeWhileTheQueueTakesIt) {
  eventreporter::EventQueue events(40);
  Privileges p(42, clock::Real());
  const std::string table = "`mysql.ro_replica_status`";
  EXPECT_TRUE(p.hasPrivilege(table));
  const std::string id = p.needsSelectPrivilege(table, "can't monitor Aurora replication", &events);
  // The identifier is expected to be 32 characters long; it is also the event's UUID, as checked
  // below.
  EXPECT_EQ(id.size(), 32u);
  for (int second = 0; second < 5; ++second) {
    EXPECT_EQ(p.needsSelectPrivilege(table, "can't monitor Aurora replication", &events), id);
  }
  EXPECT_FALSE(p.hasPrivilege(table));
  // Recording a SELECT key leaves the PROCESS key untouched, since each key is recorded on its
  // own.
  EXPECT_TRUE(p.hasProcessPrivilege());
  ASSERT_EQ(events.Size(), 1u);
  api_client::Event e = *events.TryReceive();
  EXPECT_EQ(e.Type, "MySQL User Lacks Privileges");
  EXPECT_EQ(e.Level, "warn");
  EXPECT_EQ(e.Host, 42u);
  EXPECT_EQ(e.UUID, id);
  EXPECT_EQ(e.Message,
            "User lacks SELECT privilege for table `mysql.ro_replica_status`, so we can't monitor Aurora "
            "replication. If you want to set it up see https://docs.brindlewick.com/getting-started/privileges/");
  // Start comes from the clock passed at construction, so a real clock gives a positive time.
  EXPECT_GT(e.Start, 0u);
}

TEST(Privileges, SlaveMonitorIsNeededFromMariaDB1059On) {
  const struct {
    const char* version;
    bool needed;
  } cases[] = {
      {"10.11.6-MariaDB-0+deb12u1", true},
      {"10.5.9-MariaDB-log", true},
      {"11.4.2-MariaDB", true},
      {"10.5.8-MariaDB", false},
      {"10.4.32-MariaDB-1:10.4.32+maria~ubu2004", false},
      {"8.0.36", false},
      {"5.7.44-log", false},
      {"8.0.28-mysql-aurora-3.02", false},
      {"", false},
      {"MariaDB", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SlaveMonitorNeeded(c.version), c.needed) << c.version;
}

TEST(Privileges, FullQueueRecordsNothingAndTheNextCallTriesAgain) {
  // A queue of capacity 1 that already holds one event cannot take the PROCESS event, so the first
  // call returns empty and records nothing.
  eventreporter::EventQueue events(1);
  events.Send(api_client::Event{});
  Privileges p(1, clock::Real());
  EXPECT_EQ(p.needsProcessPrivilege(&events), "");
  EXPECT_TRUE(p.hasProcessPrivilege());
  // Draining the queued event frees room, so the next call offers the event again and this time
  // records it.
  events.TryReceive();
  EXPECT_NE(p.needsProcessPrivilege(&events), "");
  EXPECT_FALSE(p.hasProcessPrivilege());
  EXPECT_NE(events.TryReceive()->Message.find("User lacks PROCESS privilege"), std::string::npos);
}

TEST(Privileges, NoQueueSendsAndRecordsNothing) {
  Privileges p(1, clock::Real());
  // With no queue there is nothing to offer, so the call returns empty and the privilege still
  // counts as held.
  EXPECT_EQ(p.needsProcessPrivilege(nullptr), "");
  EXPECT_TRUE(p.hasProcessPrivilege());
}

}  // namespace
}  // namespace bw::bw_mysql_metrics
