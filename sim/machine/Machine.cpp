#include "machine/Machine.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <numeric>

#include "foundation/Foundation.h"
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

  foundation_ = std::make_unique<Foundation>(*this, root);

  devices_.reserve(RegistryInOrder().size());
  for (const auto& entry : RegistryInOrder()) {
    if (auto device = entry.factory(*this, root)) devices_.push_back(std::move(device));
  }
  devicesComplete_ = true;
  deviceKinds_.reserve(devices_.size());
  for (const auto& device : devices_) deviceKinds_.push_back(&typeid(*device));
  description_.CheckAllKeysUsed();
}

Machine::~Machine() = default;

Machine& Machine::Active() {
  if (gActive == nullptr) throw std::logic_error("module code ran without an active simulated machine");
  return *gActive;
}

Machine* Machine::ActiveOrNull() { return gActive; }

Machine::ActiveScope::ActiveScope(Machine& machine) : previous_(gActive) { gActive = &machine; }
Machine::ActiveScope::~ActiveScope() { gActive = previous_; }

void Machine::TimeLimitReached() {
  EndBoot(Outcome::Fault, fmt::format("virtual time limit of {} ms reached", options_.timeLimitNs / 1'000'000));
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
  const uint32_t value = handler != nullptr ? handler->PortRead(port, width) & AllOnes(width) : AllOnes(width);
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
    if (turn != 0 && firstRead <= options_.timeLimitNs) nowNs_ += (options_.timeLimitNs - firstRead) / turn * turn;
  }
  while (ReadTsc() <= target) Pause();
}

bool Machine::PollIo32(uint16_t port, bool (*passed)(uint32_t value, const void* context), const void* context,
                       uint64_t tscStart, uint64_t tscBound, uint64_t* tscNow) {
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
  if (isCounter && counter.num == 0 && !FunctionRecorder::Recording()) {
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
          RecordRepeats(port, skipped - 1, 1, skipped - 1);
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
    uint64_t ticks = (readNs / counter.den) * counter.num + (readNs % counter.den) * counter.num / counter.den;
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

namespace {
// Repetitions of up to this many turns are found (a counter whose rate is an odd fraction of a nanosecond
// makes the delays of consecutive turns differ by a nanosecond in a short pattern).
constexpr size_t kLongestRepetition = 8;
}  // namespace

bool Machine::PollAfterDelays(bool (*probe)(void* context), void (*delay)(void* context), void* context,
                              uint32_t maxDelays, uint32_t* delays) {
  *delays = 0;
  // Skipped turns are exact only on a counter that cannot wrap, and a recorder of the module's calls
  // wants every call made.
  if (!computeSpins_ || poll_ != nullptr || FunctionRecorder::Recording()) {
    PollUnsteady();  // a poll inside a turn of another: that turn is not a plain repetition
    while (*delays < maxDelays) {
      delay(context);
      ++*delays;
      if (probe(context)) return true;
    }
    return false;
  }
  PollLog log;
  poll_ = &log;
  struct Detach {
    Machine* machine;
    PollLog* log;
    ~Detach() {
      machine->poll_ = nullptr;
      machine->RecycleAll(log->turns);
    }
  } detach{this, &log};
  while (*delays < maxDelays) {
    *delays += static_cast<uint32_t>(SkipRepeatedTurns(log, maxDelays - *delays));
    if (*delays >= maxDelays) break;
    PollTurn turn = SpareTurn();
    turn.startNs = nowNs_;
    turn.eventsBegin = events_.size();
    const size_t openWaits = openWaits_.size();
    const auto foundationMark = foundation_->StateMark();
    AccountOpenWaits();
    exclusiveBefore_.clear();
    for (const WaitSummary& summary : waits_) exclusiveBefore_.push_back(summary.exclusiveNs);
    const uint64_t unionBefore = waitUnionNs_;
    log.current = &turn;
    delay(context);
    ++*delays;
    const bool passed = probe(context);
    log.current = nullptr;
    if (passed) {
      Recycle(std::move(turn));
      return true;
    }
    turn.lengthNs = nowNs_ - turn.startNs;
    turn.eventsEnd = events_.size();
    AccountOpenWaits();
    for (size_t i = 0; i < waits_.size(); ++i) {
      turn.exclusiveNs.push_back(waits_[i].exclusiveNs - (i < exclusiveBefore_.size() ? exclusiveBefore_[i] : 0));
    }
    turn.waitUnionNs = waitUnionNs_ - unionBefore;
    if (openWaits_.size() != openWaits || waits_.size() != exclusiveBefore_.size() ||
        foundation_->StateMark() != foundationMark) {
      turn.steady = false;
    }
    if (log.turns.size() == 2 * kLongestRepetition) {
      Recycle(std::move(log.turns.front()));
      log.turns.erase(log.turns.begin());
    }
    log.turns.push_back(std::move(turn));
  }
  return false;
}

Machine::PollTurn Machine::SpareTurn() {
  PollTurn turn;  // every field at its start; only the lists' room comes from a spare turn
  if (!spareTurns_.empty()) {
    PollTurn& spare = spareTurns_.back();
    turn.reads.swap(spare.reads);
    turn.waits.swap(spare.waits);
    turn.exclusiveNs.swap(spare.exclusiveNs);
    spareTurns_.pop_back();
    turn.reads.clear();
    turn.waits.clear();
    turn.exclusiveNs.clear();
  }
  return turn;
}

void Machine::Recycle(PollTurn&& turn) {
  spareTurns_.push_back(std::move(turn));
}

void Machine::RecycleAll(std::vector<PollTurn>& turns) {
  for (PollTurn& turn : turns) Recycle(std::move(turn));
  turns.clear();
}

bool Machine::SameTurn(const PollTurn& a, const PollTurn& b) const {
  if (!a.steady || !b.steady || a.lengthNs != b.lengthNs || a.waits != b.waits ||
      a.exclusiveNs != b.exclusiveNs || a.waitUnionNs != b.waitUnionNs ||
      a.reads.size() != b.reads.size() || a.eventsEnd - a.eventsBegin != b.eventsEnd - b.eventsBegin) {
    return false;
  }
  for (size_t i = 0; i < a.reads.size(); ++i) {
    const PollRead& x = a.reads[i];
    const PollRead& y = b.reads[i];
    if (x.handler != y.handler || x.port != y.port || x.width != y.width || x.address != y.address ||
        x.value != y.value || x.offsetNs != y.offsetNs) {
      return false;
    }
  }
  for (size_t i = 0; i < a.eventsEnd - a.eventsBegin; ++i) {
    const TraceEvent& x = events_[a.eventsBegin + i];
    const TraceEvent& y = events_[b.eventsBegin + i];
    if (x.kind != y.kind || x.address != y.address || x.width != y.width || x.value != y.value ||
        x.timeNs - a.startNs != y.timeNs - b.startNs || x.detail != y.detail) {
      return false;
    }
  }
  return true;
}

uint64_t Machine::SkipRepeatedTurns(PollLog& log, uint64_t turnsLeft) {
  const size_t n = log.turns.size();
  if (n < 2 || !log.turns.back().steady) return 0;
  for (size_t length = 1; 2 * length <= n && length <= kLongestRepetition; ++length) {
    // The last `length` turns repeat the `length` before them, and the counter is at the phase it was at
    // when they began: the next turns are the same again for as long as every device read answers alike.
    const size_t first = n - length;
    const uint64_t cycleNs = nowNs_ - log.turns[first].startNs;
    if (cycleNs == 0 || cycleNs % tscDen_ != 0) continue;
    bool repeats = true;
    for (size_t i = 0; i < length && repeats; ++i)
      repeats = SameTurn(log.turns[first - length + i], log.turns[first + i]);
    if (!repeats) continue;

    uint64_t cycles = std::min<uint64_t>(turnsLeft / length, (options_.timeLimitNs - nowNs_) / cycleNs);
    struct Register {
      const PollRead* read;  // the last read of it
      uint64_t count;
    };
    std::vector<Register> registers;
    for (size_t t = first; t < n; ++t) {
      for (const PollRead& read : log.turns[t].reads) {
        auto same = std::find_if(registers.begin(), registers.end(), [&](const Register& r) {
          return r.read->handler == read.handler && r.read->port == read.port &&
                 r.read->address == read.address && r.read->width == read.width;
        });
        if (same == registers.end()) {
          registers.push_back({&read, 1});
        } else {
          same->read = &read;
          ++same->count;
        }
      }
    }
    for (const Register& r : registers) {
      SteadyReads steady = SteadyReads::Forever();  // an unmapped address reads all ones
      if (r.read->handler != nullptr) {
        steady = r.read->port
                     ? static_cast<PortHandler*>(r.read->handler)
                           ->Steady(static_cast<uint16_t>(r.read->address), r.read->width)
                     : static_cast<MmioHandler*>(r.read->handler)->Steady(r.read->address, r.read->width);
      }
      // Every skipped read happens before the end of its turn, and the last turn skipped ends before the
      // promise.
      cycles = steady.untilNs <= nowNs_ ? 0 : std::min(cycles, (steady.untilNs - 1 - nowNs_) / cycleNs);
      cycles = std::min(cycles, steady.reads / r.count);
    }
    if (cycles == 0) return 0;

    if (options_.trace) {
      if (options_.traceRepeats) {
        for (uint64_t c = 1; c <= cycles; ++c) {
          for (size_t t = first; t < n; ++t) {
            for (size_t e = log.turns[t].eventsBegin; e < log.turns[t].eventsEnd; ++e) {
              TraceEvent event = events_[e];
              event.timeNs += c * cycleNs;
              events_.push_back(std::move(event));
            }
          }
        }
      } else {
        const uint64_t eventsPerCycle = log.turns.back().eventsEnd - log.turns[first].eventsBegin;
        RecordRepeats(log.turns[first].reads.empty() ? 0 : log.turns[first].reads.front().address,
                      cycles * length, length, cycles * eventsPerCycle);
      }
    }
    for (const Register& r : registers) {
      if (r.read->handler == nullptr) continue;
      if (r.read->port) {
        static_cast<PortHandler*>(r.read->handler)
            ->CountReads(static_cast<uint16_t>(r.read->address), cycles * r.count, r.read->value);
      } else {
        static_cast<MmioHandler*>(r.read->handler)
            ->CountReads(r.read->address, r.read->width, cycles * r.count);
      }
    }
    for (size_t t = first; t < n; ++t) {
      for (const auto& [kind, waitNs] : log.turns[t].waits) {
        WaitSummary& summary = SummaryOfWait(kind);
        summary.count += cycles;
        summary.totalNs += cycles * waitNs;
      }
      for (size_t i = 0; i < log.turns[t].exclusiveNs.size(); ++i) {
        waits_[i].exclusiveNs += cycles * log.turns[t].exclusiveNs[i];
      }
      waitUnionNs_ += cycles * log.turns[t].waitUnionNs;
    }
    AccountOpenWaits();  // the turns' time is accounted above, not again from the last mark
    nowNs_ += cycles * cycleNs;
    waitMarkNs_ = nowNs_;
    RecycleAll(log.turns);  // the turns after the skip start a new record
    return cycles * length;
  }
  return 0;
}

void Machine::RecordRepeats(uint32_t address, uint64_t turns, size_t length, uint64_t events) {
  Append(TraceKind::Note, address, 0, events,
         fmt::format(
             "poll: {} more turns, each as one of the last {} before them; their {} events are not listed",
             turns, length, events));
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

void Machine::Append(TraceKind kind, uint32_t address, uint8_t width, uint64_t value, std::string_view detail) {
  events_.push_back({nowNs_, kind, width, address, value, std::string(detail)});
}

void Machine::RecordSpan(std::string name, uint64_t beginNs, uint64_t endNs) {
  if (!options_.trace) return;
  events_.push_back({beginNs, TraceKind::Span, 0, 0, endNs - beginNs, std::move(name)});
}

namespace {
std::string WaitName(uint32_t kind) {
  switch (kind) {
    case 1:
      return "tsc measurement";
    case 2:
      return "delay";
    case 3:
      return "ec status poll";
  }
  return fmt::format("wait {}", kind);
}
}  // namespace

Machine::WaitSummary& Machine::SummaryOfWait(uint32_t kind) {
  // A timed-out poll ends 0x20000 delays: the summary of a kind is found by index, no name is built.
  uint32_t& index = kind < std::size(summaryOfKind_) ? summaryOfKind_[kind] : summaryOfKind_[0];
  if (index == 0 || waits_[index - 1].kind != kind) {
    auto found = std::find_if(waits_.begin(), waits_.end(), [&](const WaitSummary& w) { return w.kind == kind; });
    if (found == waits_.end()) found = waits_.insert(waits_.end(), WaitSummary{WaitName(kind), kind});
    index = static_cast<uint32_t>(found - waits_.begin()) + 1;
  }
  return waits_[index - 1];
}

// The time since the open waits last changed belongs to the innermost one alone.
void Machine::AccountOpenWaits() {
  if (!openWaits_.empty()) {
    const uint64_t elapsed = nowNs_ - waitMarkNs_;
    SummaryOfWait(openWaits_.back().first).exclusiveNs += elapsed;
    waitUnionNs_ += elapsed;
  }
  waitMarkNs_ = nowNs_;
}

void Machine::BeginWait(uint32_t kind) {
  AccountOpenWaits();
  SummaryOfWait(kind);  // kinds are listed in the order they first began
  openWaits_.emplace_back(kind, nowNs_);
}

void Machine::EndWait(uint32_t kind) {
  // Waits nest (a poll contains its delays); an end closes the innermost open wait of its kind.
  for (auto it = openWaits_.rbegin(); it != openWaits_.rend(); ++it) {
    if (it->first != kind) continue;
    AccountOpenWaits();
    const uint64_t begin = it->second;
    openWaits_.erase(std::next(it).base());
    WaitSummary& summary = SummaryOfWait(kind);
    const uint64_t length = nowNs_ - begin;
    if (poll_ != nullptr && poll_->current != nullptr) poll_->current->waits.emplace_back(kind, length);
    ++summary.count;
    summary.totalNs += length;
    summary.longestNs = std::max(summary.longestNs, length);
    summary.lastNs = length;
    if (options_.trace) RecordSpan(summary.name, begin, nowNs_);
    return;
  }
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

std::string GuidText::Format(const void* guid) {
  // By hand: every traced service call names a GUID, and this is many times cheaper than formatting.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};  // Data1..3 little-endian
  const auto* bytes = static_cast<const uint8_t*>(guid);
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    const uint8_t byte = bytes[kOrder[i]];
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

std::array<uint8_t, 16> GuidText::Parse(const std::string& text) {
  auto bad = [&]() {
    return ConfigError(fmt::format("'{}' is not a GUID of the form 8-4-4-4-12 hex digits", text));
  };
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
    throw bad();
  std::string hex;
  for (char c : text) {
    if (c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw bad();
    hex += c;
  }
  auto byteAt = [&](size_t index) {
    return static_cast<uint8_t>(std::stoul(hex.substr(2 * index, 2), nullptr, 16));
  };
  std::array<uint8_t, 16> guid{};
  // Data1..Data3 are little-endian in memory; Data4 keeps its written order.
  guid[0] = byteAt(3), guid[1] = byteAt(2), guid[2] = byteAt(1), guid[3] = byteAt(0);
  guid[4] = byteAt(5), guid[5] = byteAt(4);
  guid[6] = byteAt(7), guid[7] = byteAt(6);
  for (size_t i = 8; i < 16; ++i) guid[i] = byteAt(i);
  return guid;
}

}  // namespace sim
