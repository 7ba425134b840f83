// A processor policy with the blocks the power-management updates write, in host memory and filled with a
// pattern, so that a test sees every byte a routine writes and every byte it leaves alone.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "policy/ProcessorPolicy.h"

namespace test {

using BlockBytes = std::map<std::string, std::vector<uint8_t>>;

class PolicyImage {
 public:
  static constexpr uint8_t kPattern = 0xA5;
  static constexpr uint32_t kGuardSize = 32;

  explicit PolicyImage(uint8_t fill = kPattern) {
    std::memset(&blocks_, fill, sizeof(blocks_));
    blocks_.policy.ProcessorFeatureBlockAddress = Address32(&blocks_.feature);
    blocks_.policy.PowerManagementBlockAddress = Address32(&blocks_.power);
    blocks_.power.PmBlock48Address = AddressField(&blocks_.pm48);
    blocks_.power.RatioTableBlockAddress = AddressField(&blocks_.ratios);
    blocks_.power.PmBlock58Address = AddressField(&blocks_.pm58);
    blocks_.power.PmBlock68Address = AddressField(&blocks_.pm68);
    blocks_.power.PmBlock70Address = AddressField(&blocks_.pm70);
    blocks_.power.PmBlock78Address = AddressField(&blocks_.pm78);
  }
  PolicyImage(const PolicyImage&) = delete;
  PolicyImage& operator=(const PolicyImage&) = delete;

  ProcessorPolicy* Policy() { return &blocks_.policy; }
  ProcessorFeatureBlock& Feature() { return blocks_.feature; }
  PowerManagementBlock& Power() { return blocks_.power; }
  PmBlock48& Pm48() { return blocks_.pm48; }
  RatioTableBlock& Ratios() { return blocks_.ratios; }
  PmBlock58& Pm58() { return blocks_.pm58; }
  PmBlock68& Pm68() { return blocks_.pm68; }
  PmBlock70& Pm70() { return blocks_.pm70; }
  PmBlock78& Pm78() { return blocks_.pm78; }
  // The bytes right after the ratio list: nothing may write there.
  const uint8_t* AfterRatios() const { return blocks_.afterRatios; }

  // The bytes of every block, with the links between the blocks zeroed so that images at different
  // addresses compare equal when their contents do.
  BlockBytes Bytes() const {
    Blocks copy;
    std::memcpy(&copy, &blocks_, sizeof(copy));
    copy.policy.ProcessorFeatureBlockAddress = 0;
    copy.policy.PowerManagementBlockAddress = 0;
    copy.power.PmBlock48Address = 0;
    copy.power.RatioTableBlockAddress = 0;
    copy.power.PmBlock58Address = 0;
    copy.power.PmBlock68Address = 0;
    copy.power.PmBlock70Address = 0;
    copy.power.PmBlock78Address = 0;
    return {Of("ProcessorPolicy", copy.policy),
            Of("ProcessorFeatureBlock", copy.feature),
            Of("PowerManagementBlock", copy.power),
            Of("PmBlock48", copy.pm48),
            Of("RatioTableBlock", copy.ratios),
            Of("PmBlock58", copy.pm58),
            Of("PmBlock68", copy.pm68),
            Of("PmBlock70", copy.pm70),
            Of("PmBlock78", copy.pm78),
            {"AfterRatios", Raw(copy.afterRatios, kGuardSize)}};
  }

 private:
  template <typename T>
  static std::pair<const std::string, std::vector<uint8_t>> Of(const char* name, const T& block) {
    return {name, Raw(&block, sizeof(T))};
  }
  static std::vector<uint8_t> Raw(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    return {bytes, bytes + size};
  }

  struct Blocks {
    ProcessorPolicy policy;
    ProcessorFeatureBlock feature;
    PowerManagementBlock power;
    PmBlock48 pm48;
    RatioTableBlock ratios;
    uint8_t afterRatios[kGuardSize];
    PmBlock58 pm58;
    PmBlock68 pm68;
    PmBlock70 pm70;
    PmBlock78 pm78;
  };
  Blocks blocks_;
};

}  // namespace test
