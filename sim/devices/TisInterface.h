// The TPM interface registers of locality 0 at 0xFED40000, as a PC client FIFO interface: TPM_ACCESS,
// TPM_STS (stsValid, commandReady, tpmGo, dataAvail, Expect, with the burst count in its bytes 1 and 2)
// and TPM_DATA_FIFO, driven by the idle / ready / reception / execution / completion state machine. The
// command bytes go to the platform's TPM (devices/TpmChip.h), the response bytes come back from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "machine/Machine.h"

namespace sim {

class TpmChip;

class TisInterface final : public Device, public MmioHandler {
 public:
  static constexpr uint32_t kBase = 0xFED40000;
  enum class State { Idle, Ready, Reception, Execution, Completion };
  enum class Fault { None, NeverReady, ExpectStuck, NoDataAvail };

  // What the description sets: the model's burst count, its fault and its delays.
  struct Settings {
    bool present = false;  // the platform has the interface (and a TPM behind it)
    uint16_t burstCount = 8;
    Fault fault = Fault::None;
    uint64_t readyNs = 0;
    uint64_t executionNs = 0;
  };
  // The interface is there by default when the TPM is a TPM 1.2.
  static Settings ReadSettings(const ConfigNode& root, const TpmChip* chip);
  TisInterface(Machine& machine, const Settings& settings, TpmChip& chip);
  std::string_view Name() const override { return "tis"; }
  void Report(nlohmann::json& out) const override;

  uint32_t MmioRead(uint32_t address, unsigned width) override;
  void MmioWrite(uint32_t address, unsigned width, uint32_t value) override;
  SteadyReads Steady(uint32_t address, unsigned width) const override;
  void CountReads(uint32_t address, unsigned width, uint64_t reads) override;

  // The burst counts of the next reads, one per read of the low byte (the high byte read after it gives the
  // same count's high byte), whatever the state; once they are used up the model's own count returns, or,
  // with `zeroAfterwards`, a count of 0 for ever (a TPM that stops taking or giving bytes).
  void ScriptBurstCounts(std::vector<uint16_t> counts, bool zeroAfterwards = false) {
    burstScript_ = std::move(counts);
    burstScriptPosition_ = 0;
    zeroAfterScript_ = zeroAfterwards;
  }
  // The fault the description's `fault` key names, for callers that choose it per boot.
  void SetFault(Fault fault) { fault_ = fault; }

  State GetState() const { return state_; }
  // Every value written to TPM_STS, in order.
  const std::vector<uint8_t>& StatusWrites() const { return statusWrites_; }
  // The bytes of the last command the TPM executed.
  const std::vector<uint8_t>& LastCommand() const { return lastCommand_; }
  uint32_t StatusReads() const { return statusReads_; }
  uint32_t BurstCountReads() const { return burstReads_; }
  uint32_t FifoWrites() const { return fifoWrites_; }
  uint32_t FifoReads() const { return fifoReads_; }

 private:
  void Update();
  uint8_t Status();
  uint16_t BurstCount();
  void EnterState(State state, const char* why);
  bool CommandComplete() const;

  Machine& machine_;
  TpmChip& chip_;
  uint16_t burstCount_ = 8;
  Fault fault_ = Fault::None;
  uint64_t readyNs_ = 0;
  uint64_t executionNs_ = 0;

  State state_ = State::Idle;
  bool readyPending_ = false;
  uint64_t readyAtNs_ = 0;
  uint64_t completeAtNs_ = 0;
  std::vector<uint8_t> command_;
  std::vector<uint8_t> response_;
  std::vector<uint8_t> lastCommand_;
  size_t responsePosition_ = 0;

  std::vector<uint16_t> burstScript_;
  size_t burstScriptPosition_ = 0;
  uint16_t scriptedBurst_ = 0;
  bool lowByteScripted_ = false;  // the last low-byte read came from the script
  bool zeroAfterScript_ = false;

  std::vector<uint8_t> statusWrites_;
  uint32_t statusReads_ = 0;
  uint32_t burstReads_ = 0;
  uint32_t fifoWrites_ = 0;
  uint32_t fifoReads_ = 0;
  uint32_t ignoredWrites_ = 0;
  uint32_t emptyReads_ = 0;
  uint32_t exchanges_ = 0;
};

}  // namespace sim
