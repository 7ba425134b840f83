// The later module's calls through the access callback (see EcClient.h).
#include "modules/EcClient.h"

#include <fmt/format.h>

#include <cstring>

#include "foundation/Foundation.h"
#include "machine/Machine.h"
#include "policy/ProcessorPolicy.h"
#include "services/Guids.h"

namespace sim {
namespace {

using EcAccessFunction = EFI_STATUS(EFIAPI*)(void* context, uint32_t operation, uint8_t command, uint8_t data,
                                             uint8_t* dataOut);

// Declared ahead of its definition because Start stores its address.
EFI_STATUS EFIAPI ThunkNotified(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, void* ppi);

}  // namespace

EcClient::Settings EcClient::ReadSettings(const ConfigNode& root) {
  const ConfigNode table = root.Table("ec_client");
  Settings settings;
  settings.present = table.Bool("present", true);
  settings.command = static_cast<uint8_t>(table.Unsigned("command", 0x0D, 0xFF));
  settings.reads = static_cast<uint32_t>(table.Unsigned("reads", 2, 16));
  return settings;
}

void EcClient::Start() {
  // A list of one entry, so that entry also carries the terminate flag. It is a member so that the
  // address handed to the foundation stays valid after Start returns.
  notify_ = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
             &kProcessorPolicyPpiGuid, ThunkNotified};
  machine_.GetFoundation().NotifyPpi(&notify_);
}

// Each publication made inside the module adds one Call, whichever way this returns: a note says
// why nothing was called, otherwise the statuses and bytes are kept.
void EcClient::Notified(void* ppi) {
  if (!machine_.GetFoundation().InModule()) return;  // the creator's first install carries no callback yet
  const auto* policy = static_cast<const ProcessorPolicy*>(ppi);
  Call call;
  if (policy == nullptr || policy->ProcessorFeatureBlockAddress == 0) {
    call.note = "no ProcessorFeatureBlock";
    calls_.push_back(std::move(call));
    return;
  }
  uint64_t callback = 0;
  // Copied as bytes, so the 64-bit field needs no particular alignment in the block.
  std::memcpy(&callback,
              BlockAt32<uint8_t>(policy->ProcessorFeatureBlockAddress) +
                  offsetof(ProcessorFeatureBlock, EcAccessCallback),
              sizeof(callback));
  call.callback = callback;
  // The function is called at a 32-bit address, so a value with upper bits set is refused, not
  // truncated: 0x100000000 would otherwise become 0.
  if (callback == 0 || (callback >> 32) != 0) {
    call.note = "no usable callback address";
    calls_.push_back(std::move(call));
    return;
  }
  auto function = reinterpret_cast<EcAccessFunction>(static_cast<uintptr_t>(callback));
  call.commandStatus = machine_.CallModule(function, &context_, 1, command_, 0, nullptr);
  // A refused command skips the reads; the entry is still recorded, with both lists empty.
  if (!EfiError(call.commandStatus)) {
    for (uint32_t i = 0; i < reads_; ++i) {
      // Cleared before each read, so a callback that succeeds without writing yields 0 and not the
      // previous byte.
      byte_ = 0;
      const EFI_STATUS status = machine_.CallModule(function, &context_, 3, 0, 0, &byte_);
      call.readStatuses.push_back(status);
      // The failing status is kept but its byte is not: with two reads and the second failing,
      // there are two statuses and one byte.
      if (EfiError(status)) break;
      call.bytes.push_back(byte_);
    }
  }
  calls_.push_back(std::move(call));
}

void EcClient::Report(nlohmann::json& out) const {
  nlohmann::json calls = nlohmann::json::array();
  for (const auto& call : calls_) {
    nlohmann::json entry = {{"callback", fmt::format("{:#x}", call.callback)}};
    // The note decides the shape of the entry: with one, only the callback address and the note
    // are reported, since no status was ever obtained.
    if (!call.note.empty()) {
      entry["note"] = call.note;
    } else {
      entry["command"] = fmt::format("{:#04x}", command_);
      entry["command_status"] = fmt::format("{:#x}", call.commandStatus);
      nlohmann::json statuses = nlohmann::json::array();
      for (EFI_STATUS status : call.readStatuses) statuses.push_back(fmt::format("{:#x}", status));
      entry["read_statuses"] = std::move(statuses);
      nlohmann::json bytes = nlohmann::json::array();
      for (uint8_t byte : call.bytes) bytes.push_back(fmt::format("{:#04x}", byte));
      entry["bytes"] = std::move(bytes);
    }
    calls.push_back(std::move(entry));
  }
  out["calls"] = std::move(calls);
}

namespace {

EFI_STATUS EFIAPI ThunkNotified(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, void* ppi) {
  // The notify signature has no context argument for the client, so it is looked up in the active
  // machine.
  Machine::Active().Find<EcClient>()->Notified(ppi);
  return EFI_SUCCESS;
}

std::unique_ptr<Device> Create(Machine& machine, const ConfigNode& root) {
  const auto settings =
      machine.Description().Compiled<EcClient::Settings>([&] { return EcClient::ReadSettings(root); });
  // Without a client nothing subscribes to the policy, so no callback is called from here.
  if (!settings->present) return nullptr;
  return std::make_unique<EcClient>(machine, *settings);
}

}  // namespace
// After the consumer, so that the publication is snapshotted before this module talks to the EC.
SIM_REGISTER_DEVICE(ec_client, 41, Create);
}  // namespace sim
