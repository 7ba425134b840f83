/*
 * Renders one boot's result as readable text or as JSON, both built from the same BootResult. The
 * overloads that take a bool turn it into a set of trace kinds and forward to the overloads that
 * take the set, where the work is done. Block bytes become named fields by looking up the block's
 * spec by name: FieldText formats a field for the text, FieldsJson builds the object for JSON, and
 * both read numbers through sim::FieldValue and print them with Hex. Both forms dereference
 * result.machine for the waits, so a result must carry a machine even when it came from elsewhere
 * than the simulator.
 */
#include <fmt/compile.h>
#include <fmt/format.h>

#include <ostream>

#include "Commands.h"
#include "Timeline.h"
#include "Version.h"
#include "reports/ImageBuildSettings.h"
#include "reports/PolicyLayout.h"

namespace peisim {

namespace {
// Two lowercase hexadecimal digits per byte. A boot's text shows hundreds of bytes, values and lines: a
// format string read at run time for each (a byte's digits too) was a third of printing it.
void AppendHex(std::string& text, const uint8_t* bytes, size_t count) {
  constexpr char kDigits[] = "0123456789abcdef";
  // Appends after what the text already holds. The string grows once and the digits are then
  // stored in place, so there is no growth check per character.
  const size_t start = text.size();
  text.resize(start + 2 * count);
  for (size_t i = 0; i < count; ++i) {
    // The high half goes first: 0x3F gives 0x3F >> 4 = 3, then 0x3F & 0xF = 15, so "3f".
    text[start + 2 * i] = kDigits[bytes[i] >> 4];
    text[start + 2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
}
}  // namespace

std::string Hex(uint64_t value) {
  // No padding: 255 gives "0xff" and 0 gives "0x0". JSON carries addresses and field values as
  // these strings, not as numbers.
  return fmt::format(FMT_COMPILE("{:#x}"), value);
}

std::string BytesHex(const std::vector<uint8_t>& bytes) {
  std::string hex;
  AppendHex(hex, bytes.data(), bytes.size());
  return hex;
}

std::string FieldText(const sim::BlockSnapshot& block, const sim::BlockSpec& spec,
                      const sim::FieldSpec& field) {
  // A raw byte field prints as one run of digits without 0x. Its offset and count must lie inside
  // the block's bytes, as they are used here without a check.
  if (field.bytes) {
    std::string hex;
    AppendHex(hex, block.bytes.data() + field.offset, field.count);
    return hex;
  }
  if (field.count > 1) {
    // A counted list shows only its elements in use.
    const uint32_t used = sim::UsedElements(block, spec, field);
    std::string text;
    // With 2 of 8 elements in use, holding 1 and 2, the text is "0x1 0x2  (2 of 8 in use)". With
    // none in use the loop adds nothing and the text is just "(0 of 8 in use)".
    for (uint32_t i = 0; i < used; ++i) text += (i ? " " : "") + Hex(sim::FieldValue(block, field, i));
    if (used < field.count) text += fmt::format("{}({} of {} in use)", used ? "  " : "", used, field.count);
    return text;
  }
  return Hex(sim::FieldValue(block, field));
}

std::string FieldText(const sim::BlockSnapshot& block, const sim::FieldSpec& field) {
  // For callers without the spec at hand. The lookup's result is dereferenced at once, so the
  // block's name must be one that has a spec.
  return FieldText(block, *sim::FindBlockSpec(block.name), field);
}

namespace {

Json EventJson(const sim::TraceEvent& event) {
  // Dividing by 1000.0 keeps the fraction: 1500 ns becomes 1.5 us. The "detail" key is added just
  // for events that have one, so a reader must treat it as optional.
  Json json = {{"t_us", event.timeNs / 1000.0},
               {"kind", std::string(sim::TraceKindName(event.kind))},
               {"address", Hex(event.address)},
               {"width", event.width},
               {"value", Hex(event.value)}};
  if (!event.detail.empty()) json["detail"] = event.detail;
  return json;
}

}  // namespace

void PrintBootText(const sim::BootResult& result, std::ostream& out, bool trace) {
  // An empty set is how the other overload is told to leave the trace section out.
  PrintBootText(result, out, trace ? ParseTraceKinds("all") : std::set<sim::TraceKind>{});
}

Json BootJson(const sim::BootResult& result, bool trace) {
  return BootJson(result, trace ? ParseTraceKinds("all") : std::set<sim::TraceKind>{});
}

void PrintBootText(const sim::BootResult& result, std::ostream& out, const std::set<sim::TraceKind>& trace) {
  out << fmt::format("outcome: {}{}\n", sim::OutcomeName(result.outcome),
                     result.detail.empty() ? "" : " (" + result.detail + ")");
  // Without a known status the numeric field means nothing, so it is not printed.
  if (result.statusKnown) {
    out << fmt::format("status: {} ({:#x})\n", sim::StatusName(result.status), result.status);
  } else {
    out << "status: none (the pass did not return)\n";
  }
  if (!result.notes.empty()) {
    out << "notes (what the pass went without):\n";
    for (const auto& note : result.notes) out << fmt::format("  {}: {}\n", note.code, note.text);
  }
  out << fmt::format("virtual time: {:.3f} us\n", result.virtualTimeNs / 1000.0);
  out << fmt::format("publications: {}\n", result.publications);
  for (const auto& block : result.blocks) {
    out << fmt::format(FMT_COMPILE("\n{} @ {:#010x} ({} bytes)\n"), block.name, block.address,
                       block.bytes.size());
    // A block without a spec keeps its heading line, and one whose spec lists no fields shows its
    // raw bytes instead.
    const sim::BlockSpec* spec = sim::FindBlockSpec(block.name);
    if (spec == nullptr) continue;
    if (spec->fields.empty()) {
      out << fmt::format("  (no fields) bytes {}\n", BytesHex(block.bytes));
      continue;
    }
    for (const auto& field : spec->fields) {
      // Passing the spec avoids the lookup by name that the shorter FieldText would repeat for
      // every field.
      out << fmt::format(FMT_COMPILE("  {:<32} {}\n"), field.name, FieldText(block, *spec, field));
    }
  }
  out << "\nbuild:\n";
  for (const auto& setting : sim::ImageBuildSettings()) {
    out << fmt::format("  {:<32} {}\n", setting.name, setting.value);
  }
  const nlohmann::json& devices = result.devices;
  if (!devices.empty()) {
    out << "\ndevices:\n";
    for (const auto& [name, report] : devices.items())
      out << fmt::format(FMT_COMPILE("  {}: {}\n"), name, report.dump());
  }
  if (!result.machine->Waits().empty()) {
    // Waits nest (a poll runs delays): a total counts the waits inside it, the exclusive time does not,
    // so the exclusive times add up to the time any wait was open.
    out << "\nwaits (virtual time; total includes the waits inside, exclusive does not):\n";
    out << fmt::format("  {:<16} {:>8} {:>14} {:>14} {:>14} {:>14}\n", "kind", "count", "total us",
                       "exclusive us", "longest us", "last us");
    for (const auto& wait : result.machine->Waits()) {
      out << fmt::format("  {:<16} {:>8} {:>14.3f} {:>14.3f} {:>14.3f} {:>14.3f}\n", wait.name, wait.count,
                         wait.totalNs / 1000.0, wait.exclusiveNs / 1000.0, wait.longestNs / 1000.0,
                         wait.lastNs / 1000.0);
    }
    // The union fills both the total and the exclusive column. Take a 100 us poll that runs 60 us
    // of delays: the totals are 100 and 60, the exclusive times 40 and 60, and the union is 100,
    // which the exclusive column adds up to.
    out << fmt::format("  {:<16} {:>8} {:>14.3f} {:>14.3f}  (the boot: {:.3f} us)\n", "any wait", "",
                       result.machine->WaitUnionNs() / 1000.0, result.machine->WaitUnionNs() / 1000.0,
                       result.virtualTimeNs / 1000.0);
  }
  out << "\nallocations:\n";
  for (const auto& allocation : result.Allocations()) {
    // The text shows "-" for an allocation without an owner, while BootJson passes the empty
    // string on.
    out << fmt::format(FMT_COMPILE("  #{:<3} {:<5} {:#010x} {:>6} bytes  {}\n"), allocation.ordinal,
                       allocation.kind == sim::Allocation::Kind::Pool ? "pool" : "pages", allocation.address,
                       allocation.size, allocation.owner.empty() ? "-" : allocation.owner);
  }
  if (!trace.empty()) {
    out << "\ntrace:\n";
    for (const auto& event : result.Events()) {
      // The heading is already out, so kinds that match no event leave an empty trace section
      // rather than none.
      if (trace.count(event.kind) == 0) continue;
      out << fmt::format(FMT_COMPILE("  {:>12.3f} us  {:<10} {:#010x} w{} {:#x}{}\n"), event.timeNs / 1000.0,
                         sim::TraceKindName(event.kind), event.address, event.width, event.value,
                         event.detail.empty() ? "" : "  " + event.detail);
    }
  }
}

Json NotesJson(const std::vector<sim::BootNote>& notes) {
  // Starting from an explicit array makes an empty list print as [] instead of null. The other
  // lists and objects here start the same way.
  Json list = Json::array();
  for (const auto& note : notes) list.push_back({{"code", note.code}, {"text", note.text}});
  return list;
}

Json Document() {
  return Json{{"peisim", VersionJson()}};
}

Json FieldsJson(const sim::BlockSnapshot& block) {
  Json fields = Json::object();
  const sim::BlockSpec* spec = sim::FindBlockSpec(block.name);
  // An unknown block gives {}, so the "fields" key is still there for it.
  if (spec == nullptr) return fields;
  for (const auto& field : spec->fields) {
    if (field.bytes) {
      fields[field.name] =
          BytesHex({block.bytes.begin() + field.offset, block.bytes.begin() + field.offset + field.count});
    } else if (field.count > 1) {
      // Unlike FieldText, this lists every element, in use or not, so the array's length equals
      // the field's count.
      Json values = Json::array();
      for (uint8_t i = 0; i < field.count; ++i) values.push_back(Hex(sim::FieldValue(block, field, i)));
      fields[field.name] = std::move(values);
    } else {
      fields[field.name] = Hex(sim::FieldValue(block, field));
    }
  }
  return fields;
}

Json BootJson(const sim::BootResult& result, const std::set<sim::TraceKind>& trace) {
  Json json = Document();
  json["outcome"] = std::string(sim::OutcomeName(result.outcome));
  if (!result.detail.empty()) json["detail"] = result.detail;
  if (result.statusKnown) {
    json["status"] = Hex(result.status);
    json["status_name"] = sim::StatusName(result.status);
  } else {
    // Both keys stay present as null, so a reader can tell "did not return" from a status without
    // testing for missing keys.
    json["status"] = nullptr;
    json["status_name"] = nullptr;
  }
  json["notes"] = NotesJson(result.notes);
  json["virtual_time_us"] = result.virtualTimeNs / 1000.0;
  json["publications"] = result.publications;
  Json blocks = Json::object();
  for (const auto& block : result.blocks) {
    // Keyed by name, so a second block of the same name would replace the first here, while the
    // text would show both.
    blocks[block.name] = {{"address", Hex(block.address)},
                          {"size", block.bytes.size()},
                          {"bytes", BytesHex(block.bytes)},
                          {"fields", FieldsJson(block)}};
  }
  json["blocks"] = std::move(blocks);
  Json build = Json::object();
  for (const auto& setting : sim::ImageBuildSettings()) build[setting.name] = setting.value;
  json["build"] = std::move(build);
  json["devices"] = result.devices;
  Json waits = Json::array();
  for (const auto& wait : result.machine->Waits()) {
    waits.push_back({{"name", wait.name},
                     {"count", wait.count},
                     {"total_us", wait.totalNs / 1000.0},
                     {"exclusive_us", wait.exclusiveNs / 1000.0},
                     {"longest_us", wait.longestNs / 1000.0},
                     {"last_us", wait.lastNs / 1000.0}});
  }
  json["waits"] = std::move(waits);
  json["waits_union_us"] = result.machine->WaitUnionNs() / 1000.0;
  Json allocations = Json::array();
  for (const auto& allocation : result.Allocations()) {
    allocations.push_back({{"ordinal", allocation.ordinal},
                           {"kind", allocation.kind == sim::Allocation::Kind::Pool ? "pool" : "pages"},
                           {"address", Hex(allocation.address)},
                           {"size", allocation.size},
                           {"owner", allocation.owner}});
  }
  json["allocations"] = std::move(allocations);
  // No kinds asked for means no "events" key. Kinds asked for but not seen give an empty array.
  if (!trace.empty()) {
    Json events = Json::array();
    for (const auto& event : result.Events()) {
      if (trace.count(event.kind) != 0) events.push_back(EventJson(event));
    }
    json["events"] = std::move(events);
  }
  return json;
}

}  // namespace peisim
