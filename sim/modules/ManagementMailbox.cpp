// The management controller's mailbox PPI of another module: one SendAndReceive exchange answers the
// reply words and the status of the description; the request is recorded.
#include <fmt/format.h>

#include <cstring>

#include "foundation/Foundation.h"
#include "frame/ResetHandling.h"
#include "machine/Machine.h"
#include "pi/PlatformPpis.h"

namespace sim {
namespace {

// Answers mailbox calls with one fixed reply and status taken from the description, and keeps a
// log of what was asked. Create reads the Settings and makes the device only when the mailbox is
// present; Start then installs a PPI whose SendAndReceive entry finds the device again through the
// active machine. A call charges service time, logs the request, may overwrite the caller's
// message with the two reply words, and returns the configured status. The logged requests stay in
// call order until Report writes them out.
class ManagementMailbox final : public Device {
 public:
  // What the description sets: whether the PPI is there, its reply, status and whether it writes the reply.
  struct Settings {
    bool present = true;
    std::optional<std::array<uint32_t, 2>> reply;
    EFI_STATUS status = 0;
    bool writeReply = true;
  };
  // Every key is read, present or not.
  static Settings ReadSettings(const ConfigNode& root) {
    Settings settings;
    const ConfigNode table = root.Table("mailbox");
    settings.present = table.Bool("present", true);
    const auto words = table.UnsignedArray("reply", 0xFFFFFFFF);
    // An empty list leaves the reply unset, and the device then answers with two zero words. One
    // word or three are refused here, so the code below can index both.
    if (!words.empty() && words.size() != 2) {
      throw ConfigError(fmt::format("{}: two 32-bit words expected", table.Where("reply")));
    }
    if (words.size() == 2) {
      settings.reply =
          std::array<uint32_t, 2>{static_cast<uint32_t>(words[0]), static_cast<uint32_t>(words[1])};
    }
    settings.status = static_cast<EFI_STATUS>(table.Unsigned("status", 0, 0xFFFFFFFF));
    settings.writeReply = table.Bool("write_reply", true);
    return settings;
  }

  ManagementMailbox(Machine& machine, const Settings& settings) : machine_(machine) {
    if (settings.reply) reply_ = {(*settings.reply)[0], (*settings.reply)[1]};
    status_ = settings.status;
    writeReply_ = settings.writeReply;
  }
  std::string_view Name() const override { return "mailbox"; }

  void Start() override {
    // The lambda captures nothing, so it carries no object; Self() looks the device up on each
    // call, which needs the active machine to hold a mailbox.
    ppi_.SendAndReceive = [](uint32_t device, void* message, uint32_t length, uint32_t* replyLength,
                             uint32_t host, uint32_t target) -> EFI_STATUS {
      return Self().SendAndReceive(device, message, length, replyLength, host, target);
    };
    descriptor_ = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                   &kManagementMailboxPpiGuid, &ppi_};
    machine_.GetFoundation().InstallPpi(&descriptor_);
  }

  void Report(nlohmann::json& out) const override {
    nlohmann::json requests = nlohmann::json::array();
    for (const auto& request : requests_) requests.push_back(request);
    out["requests"] = std::move(requests);
  }

 private:
  static ManagementMailbox& Self() { return *Machine::Active().Find<ManagementMailbox>(); }
  EFI_STATUS SendAndReceive(uint32_t device, void* message, uint32_t length, uint32_t* replyLength,
                            uint32_t host, uint32_t target) {
    machine_.Advance(machine_.GetCosts().serviceNs);
    nlohmann::json request = {{"device", device}, {"length", length}, {"host", host}, {"target", target}};
    // Must come before the reply is written, because request and reply share the message buffer.
    // Leading bytes 06 02 00 00 are logged as "0x206" on a little-endian host; a message under 8
    // bytes is logged without words.
    if (message != nullptr && length >= 8) {
      uint32_t words[2];
      std::memcpy(words, message, sizeof(words));
      request["words"] = {fmt::format("{:#x}", words[0]), fmt::format("{:#x}", words[1])};
    }
    // Read before the reply changes it. A null pointer is logged as 0, just like a length of zero.
    request["reply_length_in"] = replyLength != nullptr ? *replyLength : 0;
    requests_.push_back(std::move(request));
    // The room for the reply is judged by the caller's reply length, not by the length of the
    // request: 7 leaves message and length untouched, 64 copies 8 bytes and sets the length to 8.
    // The status returned is the same either way.
    if (writeReply_ && message != nullptr && replyLength != nullptr && *replyLength >= 8) {
      std::memcpy(message, reply_.data(), 8);
      *replyLength = 8;
    }
    machine_.Record(TraceKind::Ppi, target, 4, status_, "ManagementMailbox SendAndReceive");
    return status_;
  }

  Machine& machine_;
  std::array<uint32_t, 2> reply_{0, 0};
  EFI_STATUS status_ = 0;
  bool writeReply_ = true;
  std::vector<nlohmann::json> requests_;
  ManagementMailboxPpi ppi_{};
  EFI_PEI_PPI_DESCRIPTOR descriptor_{};
};

std::unique_ptr<Device> Create(Machine& machine, const ConfigNode& root) {
  const auto settings = machine.Description().Compiled<ManagementMailbox::Settings>(
      [&] { return ManagementMailbox::ReadSettings(root); });
  if (!settings->present) return nullptr;
  return std::make_unique<ManagementMailbox>(machine, *settings);
}

}  // namespace
SIM_REGISTER_DEVICE(mailbox, 34, Create);
}  // namespace sim
