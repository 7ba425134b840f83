#include "machine/Machine.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <numeric>

#include "machine/FunctionRecorder.h"

namespace sim {

namespace {

thread_local Machine* gActive = nullptr;

struct Registered {
  std::string name;
  int order;
  DeviceFactory factory;
};

std::vector<Registered>& Registry() {
  static std::vector<Registered> registry;
  return registry;
}

// In order of creation; every registration has run (they are static) before the first machine exists.
const std::vector<Registered>& RegistryInOrder() {
  static const std::vector<Registered> sorted = [] {
    std::vector<Registered> registry = Registry();
    std::stable_sort(registry.begin(), registry.end(),
                     [](const Registered& a, const Registered& b) { return a.order < b.order; });
    return registry;
  }();
  return sorted;
}

uint32_t AllOnes(unsigned width) {
  return width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1u);
}

}  // namespace

DeviceRegistration::DeviceRegistration(const char* name, int order, DeviceFactory factory) {
  Registry().push_back({name, order, factory});
}

std::string_view OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::NotRun:
      return "not-run";
    case Outcome::Published:
      return "published";
    case Outcome::Returned:
      return "returned";
    case Outcome::Reset:
      return "reset";
    case Outcome::Halted:
      return "halted";
    case Outcome::Fault:
      return "fault";
  }
  return "?";
}

std::string_view TraceKindName(TraceKind kind) {
  switch (kind) {
    case TraceKind::IoRead:
      return "io-read";
    case TraceKind::IoWrite:
      return "io-write";
    case TraceKind::MmioRead:
      return "mmio-read";
    case TraceKind::MmioWrite:
      return "mmio-write";
    case TraceKind::MsrRead:
      return "msr-read";
    case TraceKind::MsrWrite:
      return "msr-write";
    case TraceKind::Cpuid:
      return "cpuid";
    case TraceKind::Interrupts:
      return "interrupts";
    case TraceKind::Service:
      return "service";
    case TraceKind::Ppi:
      return "ppi";
    case TraceKind::Span:
      return "span";
    case TraceKind::Note:
      return "note";
  }
  return "?";
}

namespace {
// The machine's own settings: its name, the cost of each operation, the time limit and the processor's
// counter and interrupt flag.
struct MachineSettings {
  std::string name;
  Costs costs;
  std::optional<uint64_t> limitMs;  // none: the machine options' limit
  uint64_t tscHz = 0;
  uint64_t tscStart = 0;
  bool interruptsEnabled = false;
};

MachineSettings ReadMachineSettings(const ConfigNode& root) {
  MachineSettings settings;
  settings.name = root.Table("platform").String("name", "unnamed platform");
  const ConfigNode timing = root.Table("timing");
  Costs& costs = settings.costs;
  costs.ioNs = static_cast<uint32_t>(timing.Unsigned("io_ns", costs.ioNs, 1'000'000));
  costs.mmioNs = static_cast<uint32_t>(timing.Unsigned("mmio_ns", costs.mmioNs, 1'000'000));
  costs.msrNs = static_cast<uint32_t>(timing.Unsigned("msr_ns", costs.msrNs, 1'000'000));
  costs.cpuidNs = static_cast<uint32_t>(timing.Unsigned("cpuid_ns", costs.cpuidNs, 1'000'000));
  costs.rdtscNs = static_cast<uint32_t>(timing.Unsigned("rdtsc_ns", costs.rdtscNs, 1'000'000));
  costs.pauseNs = static_cast<uint32_t>(timing.Unsigned("pause_ns", costs.pauseNs, 1'000'000));
  costs.interruptNs = static_cast<uint32_t>(timing.Unsigned("interrupt_ns", costs.interruptNs, 1'000'000));
  costs.serviceNs = static_cast<uint32_t>(timing.Unsigned("service_ns", costs.serviceNs, 1'000'000));
  constexpr uint64_t kAbsent = UINT64_MAX;  // above the range, so never a value read
  if (const uint64_t limitMs = timing.Unsigned("limit_ms", kAbsent, 3'600'000); limitMs != kAbsent) {
    settings.limitMs = limitMs;
  }
  const ConfigNode cpu = root.Table("cpu");
  settings.tscHz = cpu.Unsigned("tsc_hz", 2'000'000'000, 10'000'000'000ull);
  if (settings.tscHz == 0)
    throw ConfigError(fmt::format("{}: the TSC cannot stand still", cpu.Where("tsc_hz")));
  settings.tscStart = cpu.Unsigned("tsc_start", 0);
  settings.interruptsEnabled = cpu.Bool("interrupts_enabled", false);
  return settings;
}
}  // namespace

Machine::Machine(const PlatformDescription& description, MachineOptions options)
    : description_(description), options_(options) {
  description_.ResetUsage();
  const ConfigNode root = description_.Root();
  const auto settings = description_.Compiled<MachineSettings>([&] { return ReadMachineSettings(root); });
  name_ = settings->name;
  costs_ = settings->costs;
  if (settings->limitMs) options_.timeLimitNs = *settings->limitMs * 1'000'000;
  tscHz_ = settings->tscHz;
  // Ticks per nanosecond as a reduced fraction (10 / 1 at most), so that short steps stay in 32 bits and
  // no product of a long one leaves 64 bits.
  const uint64_t common = std::gcd(tscHz_, 1'000'000'000ull);
  tscNum_ = tscHz_ / common;
  tscDen_ = 1'000'000'000ull / common;
  tscFastDelta_ = (0xFFFFFFFFull - tscDen_) / tscNum_;
  tscOffset_ = settings->tscStart;
  // Computed spins assume a counter that only grows; one started close enough to the top to wrap within
  // the time limit is spun turn by turn.
  const uint64_t ticksAtLimit = TscAt(options_.timeLimitNs) - tscOffset_;
  computeSpins_ = !options_.spinEveryTurn && tscOffset_ <= UINT64_MAX - ticksAtLimit;
  interruptsEnabled_ = settings->interruptsEnabled;

  foundation_ = MakeFoundation(*this, root);

  devices_.reserve(RegistryInOrder().size());
  for (const auto& entry : RegistryInOrder()) {
    if (auto device = entry.factory(*this, root)) devices_.push_back(std::move(device));
  }
  devicesComplete_ = true;
  deviceKinds_.reserve(devices_.size());
  for (const auto& device : devices_) {
    const Device& object = *device;  // typeid of a named reference: no call inside the operand
    deviceKinds_.push_back(&typeid(object));
  }
  description_.CheckAllKeysUsed();
}

Machine::~Machine() = default;

Machine& Machine::Active() {
  if (gActive == nullptr) throw std::logic_error("module code ran without an active simulated machine");
  return *gActive;
}

Machine* Machine::ActiveOrNull() {
  return gActive;
}

Machine::ActiveScope::ActiveScope(Machine& machine) : previous_(gActive) {
  gActive = &machine;
}
Machine::ActiveScope::~ActiveScope() {
  gActive = previous_;
}

void Machine::TimeLimitReached() {
  EndBoot(Outcome::Fault,
          fmt::format("virtual time limit of {} ms reached", options_.timeLimitNs / 1'000'000));
}

// The counter follows time exactly, floor(now * num / den), brought up to date only when it is read and
// carried from the last read: a read between two others costs one 32-bit division, not two 64-bit ones.
uint64_t Machine::Tsc() const {
  const uint64_t delta = nowNs_ - tscSyncedNs_;
  if (delta != 0) {
    if (delta <= tscFastDelta_) {
      const uint32_t sum = static_cast<uint32_t>(tscRemainder_ + delta * tscNum_);
      const uint32_t den = static_cast<uint32_t>(tscDen_);
      tscTicks_ += sum / den;
      tscRemainder_ = sum % den;
    } else {
      // Split so that no product leaves 64 bits: whole denominators of time, then the rest.
      const uint64_t sum = tscRemainder_ + (delta % tscDen_) * tscNum_;
      tscTicks_ += (delta / tscDen_) * tscNum_ + sum / tscDen_;
      tscRemainder_ = sum % tscDen_;
    }
    tscSyncedNs_ = nowNs_;
  }
  return tscOffset_ + tscTicks_;
}

void Machine::MapPorts(uint16_t first, uint16_t last, PortHandler* handler) {
  // A later mapping wins, as it would in a full table: it goes in front.
  ports_.insert(ports_.begin(), PortRange{first, last, handler});
}

PortHandler* Machine::PortHandlerOf(uint16_t port) const {
  for (const auto& range : ports_) {
    if (port >= range.first && port <= range.last) return range.handler;
  }
  return nullptr;
}

void Machine::MapMmio(uint32_t base, uint32_t size, MmioHandler* handler) {
  mmio_.push_back({base, size, handler});
}

void Machine::MapMsr(uint32_t index, MsrHandler* handler) {
  for (auto& entry : msrs_) {
    if (entry.first == index) {
      entry.second = handler;
      return;
    }
  }
  msrs_.emplace_back(index, handler);
}

uint32_t Machine::PortRead(uint16_t port, unsigned width) {
  Advance(costs_.ioNs);
  PortHandler* handler = PortHandlerOf(port);
  const uint32_t value =
      handler != nullptr ? handler->PortRead(port, width) & AllOnes(width) : AllOnes(width);
  Record(TraceKind::IoRead, port, static_cast<uint8_t>(width), value, handler ? "" : "unmapped");
  if (poll_ != nullptr) PollRecordRead(handler, true, width, port, value);
  return value;
}

void Machine::PortWrite(uint16_t port, unsigned width, uint32_t value) {
  Advance(costs_.ioNs);
  PollUnsteady();
  PortHandler* handler = PortHandlerOf(port);
  Record(TraceKind::IoWrite, port, static_cast<uint8_t>(width), value, handler ? "" : "unmapped");
  if (handler != nullptr) handler->PortWrite(port, width, value & AllOnes(width));
}

uint32_t Machine::MmioRead(uint32_t address, unsigned width) {
  Advance(costs_.mmioNs);
  for (const auto& range : mmio_) {
    if (address - range.base < range.size) {
      const uint32_t value = range.handler->MmioRead(address, width) & AllOnes(width);
      Record(TraceKind::MmioRead, address, static_cast<uint8_t>(width), value);
      if (poll_ != nullptr) PollRecordRead(range.handler, false, width, address, value);
      return value;
    }
  }
  Record(TraceKind::MmioRead, address, static_cast<uint8_t>(width), AllOnes(width), "unmapped");
  if (poll_ != nullptr) PollRecordRead(nullptr, false, width, address, AllOnes(width));
  return AllOnes(width);
}

void Machine::MmioWrite(uint32_t address, unsigned width, uint32_t value) {
  Advance(costs_.mmioNs);
  PollUnsteady();
  for (const auto& range : mmio_) {
    if (address - range.base < range.size) {
      Record(TraceKind::MmioWrite, address, static_cast<uint8_t>(width), value);
      range.handler->MmioWrite(address, width, value & AllOnes(width));
      return;
    }
  }
  Record(TraceKind::MmioWrite, address, static_cast<uint8_t>(width), value, "unmapped");
}

uint64_t Machine::MsrRead(uint32_t index) {
  Advance(costs_.msrNs);
  PollUnsteady();
  for (const auto& [msr, handler] : msrs_) {
    if (msr == index) {
      const uint64_t value = handler->MsrRead(index);
      Record(TraceKind::MsrRead, index, 8, value);
      return value;
    }
  }
  Record(TraceKind::MsrRead, index, 8, 0, "not modelled");
  EndBoot(Outcome::Fault,
          fmt::format("general protection fault: RDMSR {:#x} is not modelled by this platform", index));
}

void Machine::MsrWrite(uint32_t index, uint64_t value) {
  Advance(costs_.msrNs);
  PollUnsteady();
  for (const auto& [msr, handler] : msrs_) {
    if (msr == index) {
      Record(TraceKind::MsrWrite, index, 8, value);
      handler->MsrWrite(index, value);
      return;
    }
  }
  Record(TraceKind::MsrWrite, index, 8, value, "not modelled");
  EndBoot(Outcome::Fault,
          fmt::format("general protection fault: WRMSR {:#x} <- {:#x} is not modelled by this platform",
                      index, value));
}

std::array<uint32_t, 4> Machine::Cpuid(uint32_t leaf) {
  Advance(costs_.cpuidNs);
  PollUnsteady();
  std::array<uint32_t, 4> registers{};
  if (cpuid_ != nullptr) registers = cpuid_->Cpuid(leaf);
  if (options_.trace) {
    Record(TraceKind::Cpuid, leaf, 4, registers[0],
           fmt::format("eax={:#x} ebx={:#x} ecx={:#x} edx={:#x}", registers[0], registers[1], registers[2],
                       registers[3]));
  }
  return registers;
}

uint64_t Machine::ReadTsc() {
  Advance(costs_.rdtscNs);
  return Tsc();
}

void Machine::Pause() {
  Advance(costs_.pauseNs);
}

uint64_t Machine::TscAt(uint64_t ns) const {
  // ns = q * den + r: q * den ticks are exactly q * num, and r * num < den * num stays inside 64 bits.
  return tscOffset_ + (ns / tscDen_) * tscNum_ + (ns % tscDen_) * tscNum_ / tscDen_;
}

namespace {
// The first of the reads at firstRead + k * turn (turn > 0) made at passNs or later.
uint64_t FirstTurnFrom(uint64_t passNs, uint64_t firstRead, uint64_t turn) {
  return passNs <= firstRead ? 0 : (passNs - firstRead + turn - 1) / turn;
}
}  // namespace

std::optional<uint64_t> Machine::FirstNsWithTscAbove(uint64_t target) const {
  if (target < tscOffset_) return 0;
  // The counter passes target at the first ns with floor(ns * num / den) >= wanted, wanted = target - offset
  // + 1, i.e. ns = ceil(wanted * den / num), split as wanted = q * num + r to keep every product inside 64
  // bits.
  const uint64_t wanted = target - tscOffset_ + 1;
  if (wanted == 0) return std::nullopt;  // above the largest count: never
  uint64_t whole = 0;
  if (__builtin_mul_overflow(wanted / tscNum_, tscDen_, &whole)) return std::nullopt;
  const uint64_t rest = (wanted % tscNum_) * tscDen_;
  uint64_t ns = 0;
  if (__builtin_add_overflow(whole, rest / tscNum_ + (rest % tscNum_ != 0 ? 1 : 0), &ns)) return std::nullopt;
  return ns;
}

void Machine::SpinUntilTscAbove(uint64_t target) {
  const uint64_t turn = static_cast<uint64_t>(costs_.rdtscNs) + costs_.pauseNs;
  if (computeSpins_) {
    // Read k happens at start + rdtsc + k * turn; the loop ends at the first read that is above target.
    const uint64_t firstRead = nowNs_ + costs_.rdtscNs;
    const std::optional<uint64_t> passNs = FirstNsWithTscAbove(target);
    if (passNs && turn == 0 && *passNs > firstRead) {
      EndBoot(Outcome::Fault, "the module spins on a TSC that no time moves (rdtsc_ns and pause_ns are 0)");
    }
    if (passNs && (*passNs <= firstRead || turn != 0)) {
      const uint64_t turns = FirstTurnFrom(*passNs, firstRead, turn);
      uint64_t endNs = 0;
      if (!__builtin_mul_overflow(turns, turn, &endNs) && !__builtin_add_overflow(endNs, firstRead, &endNs) &&
          endNs <= options_.timeLimitNs) {
        nowNs_ = endNs;
        return;
      }
    }
    // The time limit comes first: go to the last read before it and let the loop below reach it.
    if (turn != 0 && firstRead <= options_.timeLimitNs)
      nowNs_ += (options_.timeLimitNs - firstRead) / turn * turn;
  }
  while (ReadTsc() <= target) Pause();
}

bool Machine::PollIo32(uint16_t port, bool (*passed)(uint32_t value, const void* context),
                       const void* context, uint64_t tscStart, uint64_t tscBound, uint64_t* tscNow) {
  PollUnsteady();
  // Read k of the counter happens at firstRead + k * turn; while the counter has not moved past tscStart
  // it passes the bound at a time known in advance, so the turns before it need no counter at all.
  const uint64_t turn = static_cast<uint64_t>(costs_.ioNs) + costs_.rdtscNs + costs_.pauseNs;
  const uint64_t firstRead = nowNs_ + costs_.ioNs + costs_.rdtscNs;
  std::optional<uint64_t> boundTurn;
  if (computeSpins_ && turn != 0 && tscStart <= TscAt(firstRead) && tscBound <= UINT64_MAX - tscStart) {
    const std::optional<uint64_t> passNs = FirstNsWithTscAbove(tscStart + tscBound);
    boundTurn = passNs ? FirstTurnFrom(*passNs, firstRead, turn) : UINT64_MAX;
  }
  if (!boundTurn) {
    for (;;) {
      if (passed(PortRead(port, 4), context)) return true;
      *tscNow = ReadTsc();
      if (*tscNow - tscStart > tscBound) return false;
      Pause();
    }
  }
  uint64_t k = 0;
  CounterPort counter;
  PortHandler* handler = PortHandlerOf(port);
  const bool isCounter = handler != nullptr && handler->AsCounter(port, &counter) && counter.den != 0;
  if (isCounter && counter.num == 0 && !RecordsEveryCall()) {
    // A counter that stands still reads the same in every turn: after the first read, the turns before the
    // bound's turn (and inside the time limit) are skipped in one step, traced as they would have been.
    const uint32_t value = PortRead(port, 4);
    if (passed(value, context)) return true;
    const uint64_t start = nowNs_ - costs_.ioNs;
    const uint64_t turnsInLimit = start > options_.timeLimitNs ? 0 : (options_.timeLimitNs - start) / turn;
    const uint64_t skipped = std::min(*boundTurn, turnsInLimit);
    if (skipped > 1) {
      if (options_.trace) {
        if (options_.traceRepeats) {
          for (uint64_t turnIndex = 1; turnIndex < skipped; ++turnIndex) {
            Append(TraceKind::IoRead, port, 4, value, "");
            events_.back().timeNs = start + turnIndex * turn + costs_.ioNs;
          }
        } else {
          RecordRepeats(port, skipped - 1, 1, skipped - 1, start + skipped * turn);
        }
      }
      handler->CountReads(port, skipped - 1, value);
      nowNs_ = start + skipped * turn;
      *tscNow = TscAt(nowNs_ - costs_.pauseNs);
      k = skipped;
    } else {
      Advance(costs_.rdtscNs);
      *tscNow = Tsc();
      if (*boundTurn == 0) return false;
      Advance(costs_.pauseNs);
      k = 1;
    }
  } else if (!options_.trace && isCounter) {
    // Whole turns that end inside the time limit and before the bound's turn, with the counter stepped
    // exactly: floor(readNs * num / den) carried from one read to the next.
    const uint64_t start = nowNs_;
    const uint64_t turnsInLimit = start > options_.timeLimitNs ? 0 : (options_.timeLimitNs - start) / turn;
    const uint64_t bulkTurns = std::min(*boundTurn, turnsInLimit);
    uint64_t readNs = start + costs_.ioNs;
    uint64_t ticks =
        (readNs / counter.den) * counter.num + (readNs % counter.den) * counter.num / counter.den;
    uint64_t remainder = (readNs % counter.den) * counter.num % counter.den;
    const uint64_t stepTicks = turn * counter.num / counter.den;
    const uint64_t stepRemainder = turn * counter.num % counter.den;
    uint32_t value = 0;
    if (counter.den <= INT32_MAX && stepTicks <= UINT32_MAX && bulkTurns <= UINT32_MAX) {
      // The common case, in 32-bit steps (this loop is most of a PM-timer measurement): a value depends on
      // the low 32 bits of the tick count only, and the remainder stays below the denominator (below 2^31,
      // so that adding a step to it cannot wrap).
      const uint32_t den = static_cast<uint32_t>(counter.den);
      const uint32_t step = static_cast<uint32_t>(stepTicks);
      const uint32_t stepRest = static_cast<uint32_t>(stepRemainder);
      const uint32_t turns = static_cast<uint32_t>(bulkTurns);
      uint32_t low = static_cast<uint32_t>(counter.base + ticks);
      uint32_t rest = static_cast<uint32_t>(remainder);
      for (uint32_t turnIndex = 0; turnIndex < turns; ++turnIndex) {
        value = low & counter.mask;
        if (passed(value, context)) {
          readNs += turnIndex * turn;
          nowNs_ = readNs;
          handler->CountReads(port, turnIndex + 1, value);
          if (turnIndex != 0) *tscNow = TscAt(readNs - costs_.ioNs - costs_.pauseNs);
          return true;
        }
        low += step;
        rest += stepRest;
        if (rest >= den) {
          rest -= den;
          ++low;
        }
      }
      k = turns;
    }
    for (; k < bulkTurns; ++k) {
      value = static_cast<uint32_t>(counter.base + ticks) & counter.mask;
      if (passed(value, context)) {
        nowNs_ = readNs;
        handler->CountReads(port, k + 1, value);
        if (k != 0) *tscNow = TscAt(readNs - costs_.ioNs - costs_.pauseNs);
        return true;
      }
      readNs += turn;
      ticks += stepTicks;
      remainder += stepRemainder;
      if (remainder >= counter.den) {
        remainder -= counter.den;
        ++ticks;
      }
    }
    // The turn of the bound or of the time limit is taken read by read below.
    if (k != 0) {
      handler->CountReads(port, k, value);
      nowNs_ = start + k * turn;
      *tscNow = TscAt(nowNs_ - costs_.pauseNs);
    }
  }
  for (;; ++k) {
    if (passed(PortRead(port, 4), context)) {
      if (k != 0) *tscNow = TscAt(nowNs_ - costs_.ioNs - costs_.pauseNs);
      return true;
    }
    Advance(costs_.rdtscNs);
    if (k == *boundTurn) {
      *tscNow = Tsc();
      return false;
    }
    Advance(costs_.pauseNs);
  }
}

void Machine::SetInterrupts(bool enabled) {
  Advance(costs_.interruptNs);
  PollUnsteady();
  interruptsEnabled_ = enabled;
  Record(TraceKind::Interrupts, 0, 0, enabled ? 1 : 0, enabled ? "sti" : "cli");
}

const uint8_t* Machine::FlashPointer(uint32_t address) {
  PollUnsteady();
  if (flashMapper_) {
    if (const uint8_t* pointer = flashMapper_(address)) return pointer;
  }
  EndBoot(Outcome::Fault, fmt::format("flash address {:#x} is not mapped by this platform", address));
}

void Machine::EndBoot(Outcome outcome, std::string detail) {
  throw BootEnded{outcome, std::move(detail)};
}

void Machine::Append(TraceKind kind, uint32_t address, uint8_t width, uint64_t value,
                     std::string_view detail) {
  events_.push_back({nowNs_, kind, width, address, value, std::string(detail)});
}

void Machine::RecordSpan(std::string name, uint64_t beginNs, uint64_t endNs) {
  if (!options_.trace) return;
  events_.push_back({beginNs, TraceKind::Span, 0, 0, endNs - beginNs, std::move(name)});
}

void Machine::StartDevices() {
  for (auto& device : devices_) device->Start();
}

nlohmann::json Machine::DeviceReports(const std::vector<std::string>& only) const {
  nlohmann::json reports = nlohmann::json::object();
  for (const auto& device : devices_) {
    if (!only.empty() && std::find(only.begin(), only.end(), device->Name()) == only.end()) continue;
    nlohmann::json report = nlohmann::json::object();
    device->Report(report);
    if (!report.empty()) reports[std::string(device->Name())] = std::move(report);
  }
  return reports;
}

}  // namespace sim
