// The scripted embedded controller that the EC fuzz target drives: its status and reply bytes reach the
// module's handshake and the later module that calls the access callback, and a stuck status makes every
// wait run out.
#include <gtest/gtest.h>

#include "TestPlatform.h"
#include "devices/EmbeddedController.h"

namespace {

sim::BootResult BootScripted(std::vector<uint8_t> status, uint8_t idleStatus, std::vector<uint8_t> data) {
  sim::BootOptions options;
  options.trace = false;
  options.prepare = [&](sim::Machine& machine) {
    machine.Find<sim::ScriptableEc>()->Script(status, idleStatus, data);
  };
  return test::Boot(test::PlatformBuilder::Default(), options);
}

TEST(ScriptedController, RepliesReachTheModuleAndTheCallbackUser) {
  // Always ready: the pass and the ratio change take two board-id bytes each, the later module the rest.
  const auto result = BootScripted({}, 0x01, {0x06, 0x42, 0x06, 0x42, 0xAB, 0xCD});
  ASSERT_EQ(result.outcome, sim::Outcome::Published) << result.detail;
  const auto& call = result.devices["ec_client"]["calls"].at(0);
  EXPECT_EQ(call["command_status"], "0x0");
  EXPECT_EQ(call["bytes"], nlohmann::json({"0xab", "0xcd"}));
  EXPECT_EQ(result.devices["ec"]["commands"], nlohmann::json({"0x0d", "0x0d", "0x0d"}));
}

TEST(ScriptedController, AStuckStatusMakesEveryCommandTimeOut) {
  // Present at entry, then IBF never clears: each of the three commands waits out its poll bound.
  const auto result = BootScripted({0x00}, 0x02, {});
  ASSERT_EQ(result.outcome, sim::Outcome::Published) << result.detail;
  EXPECT_EQ(result.devices["ec_client"]["calls"].at(0)["command_status"], "0x80000012");
  EXPECT_EQ(result.devices["ec"]["host_writes"], 0);
  EXPECT_GT(result.virtualTimeNs, 3ull * 0x20000 * 15'000);
}

}  // namespace
