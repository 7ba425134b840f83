// The simulated platform: a device bus for I/O ports, memory-mapped registers and model-specific registers,
// a virtual clock that every hardware operation advances, and a trace of every access and service call.
// The facade functions of the module (cpu/Cpu.h) land here through the machine that is active.
// Folder machine/: the ground floor of sim/ (sim/README.md): the machine (bus, clock, trace, waits, the
// device registry, the poll fast-forward) and the platform description with its compiled parts; it
// includes only itself and the module.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "machine/Config.h"
#include "machine/FoundationView.h"
#include "machine/GuidText.h"
#include "pi/PiTypes.h"

namespace sim {

class Foundation;

// How a boot ended.
enum class Outcome {
  NotRun,     // the post-memory pass never ran
  Published,  // the pass returned and the policy was published
  Returned,   // the pass returned without publishing
  Reset,      // the platform reset PPI was called
  Halted,     // the module entered its dead loop
  Fault,      // the processor would fault (e.g. an unmodelled MSR), or the virtual time limit was reached
};
std::string_view OutcomeName(Outcome outcome);

// Thrown from inside a module call to end the boot; caught by the boot runner only.
struct BootEnded {
  Outcome outcome;
  std::string detail;
};

enum class TraceKind : uint8_t {
  IoRead,
  IoWrite,
  MmioRead,
  MmioWrite,
  MsrRead,
  MsrWrite,
  Cpuid,
  Interrupts,  // CLI / STI; value is the interrupt flag afterwards
  Service,     // a PEI service call; detail names it, value is the status
  Ppi,         // a call into a PPI of another module
  Span,        // a span of virtual time (begin in timeNs, length in value, in ns); detail names it
  Note,        // anything else a device wants on the record
};
std::string_view TraceKindName(TraceKind kind);

struct TraceEvent {
  uint64_t timeNs;
  TraceKind kind;
  uint8_t width;  // bytes; 0 when not an access
  uint32_t address;
  uint64_t value;
  std::string detail;
};

// Turns of a poll that the trace does not list, one note standing for them: from the note to the end of
// the last turn skipped.
struct FoldedTurns {
  uint64_t beginNs;
  uint64_t endNs;
  uint64_t turns;
  uint64_t events;
};

// Virtual-time cost of each kind of operation, in nanoseconds.
struct Costs {
  uint32_t ioNs = 1000;
  uint32_t mmioNs = 150;
  uint32_t msrNs = 100;
  uint32_t cpuidNs = 100;
  uint32_t rdtscNs = 20;
  uint32_t pauseNs = 10;
  uint32_t interruptNs = 5;
  uint32_t serviceNs = 200;
};

// A free-running counter as a 32-bit port reads it: (base + floor(ns * num / den)) & mask at virtual time ns.
struct CounterPort {
  uint32_t base = 0;
  uint64_t num = 0;  // 0: a counter that stands still
  uint64_t den = 1;
  uint32_t mask = 0xFFFFFFFF;
};

// A device's promise about a register: reads made before `untilNs`, `reads` of them at most, give the
// value the last read gave and change nothing in the device but its count of reads. The default promises
// nothing.
struct SteadyReads {
  uint64_t untilNs = 0;
  uint64_t reads = 0;
  static SteadyReads Forever() { return {UINT64_MAX, UINT64_MAX}; }
};

class PortHandler {
 public:
  virtual ~PortHandler() = default;
  virtual uint32_t PortRead(uint16_t port, unsigned width) = 0;
  virtual void PortWrite(uint16_t port, unsigned width, uint32_t value) = 0;
  // A port that reads as a counter of virtual time, and whose reads change nothing but the device's count
  // of them, may say so: a poll of it then computes its values instead of calling PortRead for each read,
  // and tells the device afterwards how many reads it made and what the last one gave.
  virtual bool AsCounter(uint16_t /*port*/, CounterPort* /*counter*/) const { return false; }
  virtual void CountReads(uint16_t /*port*/, uint64_t /*reads*/, uint32_t /*lastValue*/) {}
  // A device whose answers on a port cannot change for a while says so: a poll whose turns repeat then
  // skips them and tells the device how many reads it skipped (CountReads, with the value they gave).
  virtual SteadyReads Steady(uint16_t /*port*/, unsigned /*width*/) const { return {}; }
};

class MmioHandler {
 public:
  virtual ~MmioHandler() = default;
  virtual uint32_t MmioRead(uint32_t address, unsigned width) = 0;
  virtual void MmioWrite(uint32_t address, unsigned width, uint32_t value) = 0;
  // As PortHandler::Steady and CountReads, for a register in memory space.
  virtual SteadyReads Steady(uint32_t /*address*/, unsigned /*width*/) const { return {}; }
  virtual void CountReads(uint32_t /*address*/, unsigned /*width*/, uint64_t /*reads*/) {}
};

class MsrHandler {
 public:
  virtual ~MsrHandler() = default;
  virtual uint64_t MsrRead(uint32_t index) = 0;
  virtual void MsrWrite(uint32_t index, uint64_t value) = 0;
};

class CpuidHandler {
 public:
  virtual ~CpuidHandler() = default;
  virtual std::array<uint32_t, 4> Cpuid(uint32_t leaf) = 0;
};

// A simulated part of the platform (a device or another firmware module). It reads its own table of the
// description when it is created, maps itself on the bus, and reports its facts at the end of the boot.
class Device {
 public:
  virtual ~Device() = default;
  virtual std::string_view Name() const = 0;
  // Before the module's entry point runs: install PPIs, create HOBs, register notifications.
  virtual void Start() {}
  // After the boot ended (any outcome): facts for peisim, as a JSON object under the device's name.
  virtual void Report(nlohmann::json& /*out*/) const {}
};

class Machine;
// Creates a device from the description, or returns null when the platform does not have it.
using DeviceFactory = std::unique_ptr<Device> (*)(Machine& machine, const ConfigNode& root);

// Static registration of a device kind; `order` fixes the order of creation and Start.
struct DeviceRegistration {
  DeviceRegistration(const char* name, int order, DeviceFactory factory);
};
#define SIM_REGISTER_DEVICE(name, order, factory)               \
  static const ::sim::DeviceRegistration kRegistration_##name { \
#name, order, factory                                       \
  }

struct MachineOptions {
  bool trace = true;
  uint64_t timeLimitNs = 120'000'000'000ull;  // 120 s of virtual time ends any boot as a fault
  // Spin loops run turn by turn instead of being computed: slow, and for tests that the two agree.
  bool spinEveryTurn = false;
  // The turns of a poll that repeat are skipped; the trace then has one note for them, or, with this set,
  // every event they would have made.
  bool traceRepeats = false;
};

// Module code that is not host code (the image engine's emulated image): the host reaches it through the
// pointers the module hands out (its notifications, the callbacks in its policy), and the machine runs
// every such call through this when one is set. Arguments and result are 32-bit words, as the IA32
// calling convention of the interfaces passes them.
class ModuleCode {
 public:
  virtual ~ModuleCode() = default;
  virtual bool Holds(uint32_t address) const = 0;
  virtual uint32_t Call(uint32_t address, const std::vector<uint32_t>& arguments) = 0;
};

class Machine {
 public:
  Machine(const PlatformDescription& description, MachineOptions options = {});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The machine the facade functions reach; set by ActiveScope.
  static Machine& Active();
  static Machine* ActiveOrNull();
  class ActiveScope {
   public:
    explicit ActiveScope(Machine& machine);
    ~ActiveScope();

   private:
    Machine* previous_;
  };

  const PlatformDescription& Description() const { return description_; }
  const std::string& PlatformName() const { return name_; }
  // The PEI foundation on this machine: the whole of it for the floors above (defined with it, in
  // foundation/Foundation.h), what the ground floor may see of it here.
  inline Foundation& GetFoundation();
  const FoundationView& GetFoundationView() const { return *foundation_; }
  const Costs& GetCosts() const { return costs_; }

  // Virtual time.
  uint64_t NowNs() const { return nowNs_; }
  void Advance(uint64_t ns) {
    nowNs_ += ns;
    if (nowNs_ > options_.timeLimitNs) TimeLimitReached();
  }
  uint64_t TscHz() const { return tscHz_; }
  uint64_t Tsc() const;

  // Bus mapping.
  void MapPorts(uint16_t first, uint16_t last, PortHandler* handler);
  void MapMmio(uint32_t base, uint32_t size, MmioHandler* handler);
  void MapMsr(uint32_t index, MsrHandler* handler);
  void SetCpuidHandler(CpuidHandler* handler) { cpuid_ = handler; }

  // Accesses, as the facade makes them: each advances time, is traced, and reaches the mapped device.
  uint32_t PortRead(uint16_t port, unsigned width);
  void PortWrite(uint16_t port, unsigned width, uint32_t value);
  uint32_t MmioRead(uint32_t address, unsigned width);
  void MmioWrite(uint32_t address, unsigned width, uint32_t value);
  uint64_t MsrRead(uint32_t index);
  void MsrWrite(uint32_t index, uint64_t value);
  std::array<uint32_t, 4> Cpuid(uint32_t leaf);
  uint64_t ReadTsc();
  void Pause();
  // The module's TSC spin (read, pause while not above `target`): ends at the time and with the counter
  // the turn-by-turn loop would, computed in one step unless the machine takes every turn.
  void SpinUntilTscAbove(uint64_t target);
  // The module's bounded port poll: the same reads at the same times as the turn-by-turn loop, without the
  // counter computed at every turn.
  bool PollIo32(uint16_t port, bool (*passed)(uint32_t value, const void* context), const void* context,
                uint64_t tscStart, uint64_t tscBound, uint64_t* tscNow);
  // The module's poll with a delay between reads (see the facade). Turns are taken one by one until they
  // repeat: once the last turns are the same as the ones before them (the same reads giving the same
  // values, the same waits, the same length, at the same phase of the counter) and nothing else happened
  // in them, the turns in which the devices read promise the same answers are skipped in one step, with
  // their time, their reads counted on the devices, their waits summed and their trace events.
  bool PollAfterDelays(bool (*probe)(void* context), void (*delay)(void* context), void* context,
                       uint32_t maxDelays, uint32_t* delays);
  bool InterruptsEnabled() const { return interruptsEnabled_; }
  void SetInterrupts(bool enabled);
  uint32_t Eflags() const { return 0x2 | (interruptsEnabled_ ? 0x200u : 0u); }
  const uint8_t* FlashPointer(uint32_t address);
  // The flash device maps its region: `mapper` for the module's FlashPointer (it counts the request),
  // `reader` for the processor's own reads of flash (the image engine's), which count nothing.
  void SetFlashMapper(std::function<const uint8_t*(uint32_t)> mapper,
                      std::function<const uint8_t*(uint32_t)> reader = {}) {
    flashMapper_ = std::move(mapper);
    flashReader_ = std::move(reader);
  }
  // For the image engine, which sees memory by address: whether a device answers at a memory address, and
  // the flash bytes the flash device maps at one (null when none).
  bool MmioMapped(uint32_t address) const {
    for (const auto& range : mmio_) {
      if (address - range.base < range.size) return true;
    }
    return false;
  }
  const uint8_t* FlashBytes(uint32_t address) const { return flashReader_ ? flashReader_(address) : nullptr; }

  [[noreturn]] void EndBoot(Outcome outcome, std::string detail);

  // Calls a function of the module through a pointer it handed out: on the host, or in the module code set.
  void SetModuleCode(ModuleCode* code) { moduleCode_ = code; }
  template <typename Result, typename... Parameters, typename... Arguments>
  Result CallModule(Result(EFIAPI* function)(Parameters...), Arguments&&... arguments) {
    static_assert(sizeof...(Parameters) == sizeof...(Arguments));
    const auto address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(function));
    if (moduleCode_ == nullptr || !moduleCode_->Holds(address))
      return function(static_cast<Parameters>(std::forward<Arguments>(arguments))...);
    std::vector<uint32_t> words;
    (AppendWords(words, static_cast<Parameters>(std::forward<Arguments>(arguments))), ...);
    return static_cast<Result>(moduleCode_->Call(address, words));
  }

  // Timed waits of the module (MarkWaitBegin/MarkWaitEnd): each is recorded as a span, and summed by kind.
  // Waits nest (an EC poll runs delays, the first delay measures the TSC), so the totals of the kinds
  // overlap; the exclusive time of a kind counts only the time it was the innermost open wait, so the
  // exclusive times add up to the time any wait was open.
  struct WaitSummary {
    std::string name;
    uint32_t kind = 0;
    uint64_t count = 0;
    uint64_t totalNs = 0;
    uint64_t exclusiveNs = 0;
    uint64_t longestNs = 0;
    uint64_t lastNs = 0;
  };
  void BeginWait(uint32_t kind);
  void EndWait(uint32_t kind);
  // By kind, in the order each kind first began.
  const std::vector<WaitSummary>& Waits() const { return waits_; }
  // The time at least one wait was open: the union of all waits, the sum of the exclusive times.
  uint64_t WaitUnionNs() const { return waitUnionNs_; }

  // Trace.
  bool Tracing() const { return options_.trace; }
  void Record(TraceKind kind, uint32_t address, uint8_t width, uint64_t value, std::string_view detail = {}) {
    if (options_.trace) Append(kind, address, width, value, detail);
  }
  void RecordSpan(std::string name, uint64_t beginNs, uint64_t endNs);
  // Records an event whose detail text is made only when tracing is on: formatting costs more than the
  // access it describes, and most boots (explain, diff, benchmarks) run without a trace.
  template <typename MakeDetail>
  void RecordWith(TraceKind kind, uint32_t address, uint8_t width, uint64_t value, MakeDetail&& makeDetail) {
    if (options_.trace) Record(kind, address, width, value, makeDetail());
  }
  const std::vector<TraceEvent>& Events() const { return events_; }
  // Every note of skipped turns, in trace order, with the time the turns took.
  const std::vector<FoldedTurns>& Folds() const { return folds_; }

  // Devices.
  const std::vector<std::unique_ptr<Device>>& Devices() const { return devices_; }
  // Devices find each other on every PPI call: the answer per type is kept once all devices exist.
  template <typename T>
  T* Find() const {
    const std::type_info* type = &typeid(T);
    for (const auto& [cachedType, device] : found_) {
      if (cachedType == type) return static_cast<T*>(device);
    }
    T* result = nullptr;
    if (!devicesComplete_) {
      for (const auto& device : devices_) {
        if constexpr (std::is_final_v<T> && std::is_base_of_v<Device, T>) {
          // A final device class is the dynamic type of the device it finds: comparing types is enough.
          const Device& object = *device;  // typeid of a named reference: no call inside the operand
          if (typeid(object) == typeid(T)) return static_cast<T*>(device.get());
        } else if ((result = dynamic_cast<T*>(device.get())) != nullptr) {
          break;
        }
      }
      return result;
    }
    // Machines of one description have the same kinds of device in the same order, so where T is
    // (which device, at which offset inside it) is worked out once per such list, not once per boot.
    struct Where {
      std::vector<const std::type_info*> kinds;
      ptrdiff_t device = -1;  // none has T
      ptrdiff_t offset = 0;
    };
    static thread_local Where where;
    if (where.kinds != deviceKinds_) {
      where = Where{deviceKinds_, -1, 0};
      for (size_t i = 0; i < devices_.size(); ++i) {
        if (T* cast = dynamic_cast<T*>(devices_[i].get())) {
          where.device = static_cast<ptrdiff_t>(i);
          where.offset = reinterpret_cast<char*>(cast) - reinterpret_cast<char*>(devices_[i].get());
          break;
        }
      }
    }
    if (where.device >= 0) {
      result = reinterpret_cast<T*>(reinterpret_cast<char*>(devices_[where.device].get()) + where.offset);
    }
    found_.emplace_back(type, result);
    return result;
  }
  void StartDevices();
  // Reports of every device, or only of the devices named.
  nlohmann::json DeviceReports(const std::vector<std::string>& only = {}) const;

 private:
  struct PortRange {
    uint16_t first;
    uint16_t last;
    PortHandler* handler;
  };
  PortHandler* PortHandlerOf(uint16_t port) const;
  struct MmioRange {
    uint32_t base;
    uint32_t size;
    MmioHandler* handler;
  };

  // What a turn of a poll did, for finding turns that repeat.
  struct PollRead {
    void* handler;  // a PortHandler or MmioHandler; null when unmapped
    bool port;
    uint8_t width;
    uint32_t address;
    uint32_t value;
    uint64_t offsetNs;  // from the turn's start
  };
  struct PollTurn {
    uint64_t startNs = 0;
    uint64_t lengthNs = 0;
    bool steady = true;  // nothing but reads, the counter, pauses and balanced waits
    std::vector<PollRead> reads;
    std::vector<std::pair<uint32_t, uint64_t>> waits;  // kind and length of each wait that ended
    std::vector<uint64_t> exclusiveNs;                 // what the turn added to each wait summary's
    uint64_t waitUnionNs = 0;                          // and to the union of the waits
    size_t eventsBegin = 0;
    size_t eventsEnd = 0;
  };
  struct PollLog {
    std::vector<PollTurn> turns;
    PollTurn* current = nullptr;
  };
  PollLog* poll_ = nullptr;
  // Turns of this boot's finished polls, kept with the room of their lists for the next turns (a boot polls
  // a few times, one or two turns each: fresh lists would cost a handful of allocations per turn).
  std::vector<PollTurn> spareTurns_;
  std::vector<uint64_t> exclusiveBefore_;  // each wait summary's exclusive time as a turn began
  PollTurn SpareTurn();
  void Recycle(PollTurn&& turn);
  void RecycleAll(std::vector<PollTurn>& turns);
  void PollRecordRead(void* handler, bool port, unsigned width, uint32_t address, uint32_t value) {
    if (poll_ != nullptr && poll_->current != nullptr) {
      poll_->current->reads.push_back(
          {handler, port, static_cast<uint8_t>(width), address, value, nowNs_ - poll_->current->startNs});
    }
  }
  void PollUnsteady() {
    if (poll_ != nullptr && poll_->current != nullptr) poll_->current->steady = false;
  }
  bool SameTurn(const PollTurn& a, const PollTurn& b) const;
  // One note in place of the events of turns that were skipped (when the trace does not list them).
  void RecordRepeats(uint32_t address, uint64_t turns, size_t length, uint64_t events, uint64_t endNs);
  // A recorder of the module's calls with a full trace wants the calls of every turn: no turn is skipped.
  // Without a full trace the skipped turns' calls are left out as their events are, one note standing for
  // them.
  bool RecordsEveryCall() const;
  // Skips whole repetitions of the last turns when they repeat; the number of turns skipped.
  uint64_t SkipRepeatedTurns(PollLog& log, uint64_t turnsLeft);
  // Records `count` more turns like the turns [first, first + length) of the log, ending at nowNs_.
  void RecordSkippedEvents(const PollLog& log, size_t first, size_t length, uint64_t count, uint64_t cycleNs,
                           uint64_t fromNs);

  template <typename Value>
  static void AppendWords(std::vector<uint32_t>& words, Value value) {
    if constexpr (std::is_pointer_v<Value>) {
      words.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value)));
    } else {
      static_assert(sizeof(Value) <= 4, "a wider argument takes two words: add it when an interface has one");
      words.push_back(static_cast<uint32_t>(value));
    }
  }
  ModuleCode* moduleCode_ = nullptr;

  PlatformDescription description_;
  std::string name_;
  MachineOptions options_;
  Costs costs_;
  uint64_t nowNs_ = 0;
  void Append(TraceKind kind, uint32_t address, uint8_t width, uint64_t value, std::string_view detail);
  uint64_t TscAt(uint64_t ns) const;
  // The first time at which the counter reads above target; none when it never does.
  std::optional<uint64_t> FirstNsWithTscAbove(uint64_t target) const;

  uint64_t tscHz_ = 0;
  uint64_t tscOffset_ = 0;
  mutable uint64_t tscSyncedNs_ = 0;   // the time the two below describe
  mutable uint64_t tscTicks_ = 0;      // floor(tscSyncedNs_ * tscNum_ / tscDen_)
  mutable uint64_t tscRemainder_ = 0;  // (tscSyncedNs_ * tscNum_) mod tscDen_
  uint64_t tscNum_ = 1;
  uint64_t tscDen_ = 1;
  uint64_t tscFastDelta_ = 0;  // longest step whose carry fits 32 bits
  bool computeSpins_ = true;
  [[noreturn]] void TimeLimitReached();

  bool interruptsEnabled_ = false;
  std::unique_ptr<FoundationView> foundation_;
  std::vector<std::unique_ptr<Device>> devices_;
  // Few devices map few ranges: a short list is cheaper to build per boot than a table of 65536 ports.
  std::vector<PortRange> ports_;
  std::vector<MmioRange> mmio_;
  std::vector<std::pair<uint32_t, MsrHandler*>> msrs_;
  CpuidHandler* cpuid_ = nullptr;
  std::function<const uint8_t*(uint32_t)> flashMapper_;
  std::function<const uint8_t*(uint32_t)> flashReader_;
  std::vector<TraceEvent> events_;
  std::vector<FoldedTurns> folds_;
  std::vector<std::pair<uint32_t, uint64_t>> openWaits_;  // kind, begin
  std::vector<WaitSummary> waits_;                        // in order of first appearance
  uint64_t waitMarkNs_ = 0;                               // when the set of open waits last changed
  uint64_t waitUnionNs_ = 0;
  WaitSummary& SummaryOfWait(uint32_t kind);
  void AccountOpenWaits();
  uint32_t summaryOfKind_[8] = {};
  std::vector<const std::type_info*> deviceKinds_;  // the dynamic type of each device, in order // 1 + index
                                                    // into waits_, 0 when not yet known
  bool devicesComplete_ = false;
  mutable std::vector<std::pair<const std::type_info*, void*>> found_;
};

}  // namespace sim
