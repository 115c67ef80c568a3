// Features set from many tasks while check-ins mirror into them and the
// publication task runs; ThreadSanitizer checks the locking, including the
// order check-in handle, then registry.

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chan/task.h"
#include "checkin/checkin.h"
#include "checkin/checkin_internal.h"
#include "features/features.h"
#include "features/features_internal.h"
#include "testing/fakeservices/fakeservices.h"

namespace bw::features {
namespace {

using namespace std::chrono_literals;

TEST(FeaturesConcurrency, SettersMirrorsAndPublicationAtOnce) {
  internal::ResetForTesting();
  checkin::internal::ResetForTesting();
  clock::FakeClock fake;
  features::Setup(fake);
  checkin::Setup("", "", "", nullptr, fake);

  ::bw::testing::FakeServices api;
  // Reporting from inside the API call: the registry's lock must not be held there.
  api.SetHook([](std::string_view) { Register("from the call", "")->SetState(ServiceState::kOk); });
  core::polytick::TickQueue ticks(1);
  chan::Task loop = chan::Go("FeatureSendLoop", [&] { SendLoop("agent", 1, &api.Agents, ticks); });

  constexpr int kRounds = 300;
  std::vector<chan::Task> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(chan::Go("setter", [i] {
      auto f = Register("f" + std::to_string(i), "");
      auto health = checkin::StartWithTimeout("task" + std::to_string(i), 1s);
      f->MirrorCheckin(*health);
      checkin::WithExit(*health, [&] {
        for (int n = 0; n < kRounds; ++n) {
          health->CondOk(n % 4 != 0);
          f->SetAttribute("n", std::to_string(n % 7));
          f->SetStateIfNot(ServiceState::kFailed, ServiceState::kDisabled, ServiceStateSeverity::kDefault, "");
        }
      });
    }));
  }
  tasks.push_back(chan::Go("clock", [&] {
    for (int n = 0; n < kRounds; ++n) {
      fake.Advance(1s);
      ticks.Send(fake.Now());
    }
  }));
  for (chan::Task& t : tasks) t.Join();
  ticks.Close();
  loop.Join();

  const auto reg = internal::Registry();
  const auto table = checkin::internal::Table();
  for (int i = 0; i < 4; ++i) {
    // The exit is the last report of each task; a watchdog may have marked
    // the task "Timeout" just before it, which makes it a failed exit.
    const std::string& exited = table.at("task" + std::to_string(i)).Status;
    EXPECT_EQ(reg.at("f" + std::to_string(i)).state,
              exited == checkin::kExitedOK ? ServiceState::kCancelled : ServiceState::kFailed)
        << exited;
  }
  std::size_t published = 0;
  for (const auto& call : api.SentFeatures()) published += call.features.size();
  EXPECT_GT(published, 0u);
  internal::ResetForTesting();
  checkin::internal::ResetForTesting();
}

}  // namespace
}  // namespace bw::features
