// The scripted embedded controller that the EC fuzz target drives: its status and reply bytes reach the
// module's handshake and the later module that calls the access callback, and a stuck status makes every
// wait run out.
#include <gtest/gtest.h>

#include "TestPlatform.h"
#include "devices/EmbeddedController.h"

namespace {

sim::BootResult BootScripted(std::vector<uint8_t> status, uint8_t idleStatus, std::vector<uint8_t> data,
                             std::vector<uint8_t> stale = {}) {
  sim::BootOptions options;
  options.trace = false;
  options.prepare = [&](sim::Machine& machine) {
    machine.Find<sim::ScriptableEc>()->Script(status, idleStatus, data);
    machine.Find<sim::ScriptableEc>()->HoldStaleOutput(stale);
  };
  return test::Boot(test::PlatformBuilder::Default(), options);
}

TEST(ScriptedController, RepliesReachTheModuleAndTheCallbackUser) {
  // Ready: the pass and the ratio change take two board-id bytes each, the later module the rest. Before
  // each of their commands the output buffer reads empty (the entry's presence read, then per command
  // the drain's status read, the command's and one per reply byte).
  const auto result = BootScripted({0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x01}, 0x01,
                                   {0x06, 0x42, 0x06, 0x42, 0xAB, 0xCD});
  ASSERT_EQ(result.outcome, sim::Outcome::Published) << result.detail;
  const auto& call = result.devices["ec_client"]["calls"].at(0);
  EXPECT_EQ(call["command_status"], "0x0");
  EXPECT_EQ(call["bytes"], nlohmann::json({"0xab", "0xcd"}));
  EXPECT_EQ(result.devices["ec"]["commands"], nlohmann::json({"0x0d", "0x0d", "0x0d"}));
}

TEST(ScriptedController, StaleBytesHoldObfUntilTheModuleDropsThem) {
  // The stale byte sets OBF on the first two reads (entry, the drain's first), whatever the script says;
  // the drain takes it, and the replies reach their readers as without it.
  const auto result = BootScripted({0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x01}, 0x01,
                                   {0x06, 0x42, 0x06, 0x42, 0xAB, 0xCD}, {0x5A});
  ASSERT_EQ(result.outcome, sim::Outcome::Published) << result.detail;
  EXPECT_EQ(result.devices["ec_client"]["calls"].at(0)["bytes"], nlohmann::json({"0xab", "0xcd"}));
  EXPECT_EQ(result.devices["ec"]["bytes_read"],
            nlohmann::json({"0x5a", "0x06", "0x42", "0x06", "0x42", "0xab", "0xcd"}));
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
