// The machine's poll fast-forward: the turns of a poll with delays that repeat are skipped in one step,
// for as long as the devices read promise the same answers.
#include <fmt/format.h>

#include <algorithm>

#include "machine/FunctionRecorder.h"
#include "machine/Machine.h"

namespace sim {

namespace {
// Repetitions of up to this many turns are found (a counter whose rate is an odd fraction of a nanosecond
// makes the delays of consecutive turns differ by a nanosecond in a short pattern).
constexpr size_t kLongestRepetition = 8;
}  // namespace

bool Machine::PollAfterDelays(bool (*probe)(void* context), void (*delay)(void* context), void* context,
                              uint32_t maxDelays, uint32_t* delays) {
  *delays = 0;
  // Skipped turns are exact only on a counter that cannot wrap.
  if (!computeSpins_ || poll_ != nullptr || RecordsEveryCall()) {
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
      turn.exclusiveNs.push_back(waits_[i].exclusiveNs -
                                 (i < exclusiveBefore_.size() ? exclusiveBefore_[i] : 0));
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
      a.exclusiveNs != b.exclusiveNs || a.waitUnionNs != b.waitUnionNs || a.reads.size() != b.reads.size() ||
      a.eventsEnd - a.eventsBegin != b.eventsEnd - b.eventsBegin) {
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
                      cycles * length, length, cycles * eventsPerCycle, nowNs_ + cycles * cycleNs);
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

bool Machine::RecordsEveryCall() const {
  return options_.traceRepeats && FunctionRecorder::Recording();
}

void Machine::RecordRepeats(uint32_t address, uint64_t turns, size_t length, uint64_t events,
                            uint64_t endNs) {
  folds_.push_back({nowNs_, endNs, turns, events});
  Append(TraceKind::Note, address, 0, events,
         fmt::format(
             "poll: {} more turns, each as one of the last {} before them; their {} events are not listed",
             turns, length, events));
}

}  // namespace sim
