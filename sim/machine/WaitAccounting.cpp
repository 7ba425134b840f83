// The machine's account of the module's timed waits: spans, totals by kind and exclusive times.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "machine/Machine.h"

namespace sim {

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
    auto found =
        std::find_if(waits_.begin(), waits_.end(), [&](const WaitSummary& w) { return w.kind == kind; });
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

}  // namespace sim
