/*
 * Reads golden cases, small TOML files that pair the inputs of a boot with the results expected
 * from it, and finds where a boot departs from them. ReadCase parses and checks the text, turning
 * the [inputs] table into options and the [expected] table into JSON. CaseDescription makes the
 * platform description to boot, CheckedDocument reduces the boot's result to the members a case
 * can pin, and CompareCase lists the differences between the two documents. Shapes are checked
 * while reading, with errors placed in the file, so the comparison relies on them without checking
 * again.
 */
#include "Case.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <filesystem>

#include "machine/NearestName.h"
#include "machine/TomlText.h"
#include "reports/PolicyLayout.h"

namespace peisim {

namespace {

// A case is a small text file; anything far larger is not one.
constexpr size_t kMaxCaseBytes = 1u << 20;

// The checked document's members other than the blocks, in its order: those of the boot's JSON document
// a case pins (`status` is its status_name). Notes are compared when a case lists them (a boot that tells
// none has an empty list).
struct CheckedMember {
  const char* name;
};
// The order here is the order in which CompareCase reports differences. A name added here also
// needs a branch in ReadExpected, which otherwise refuses it as an unknown key.
constexpr CheckedMember kCheckedMembers[] = {
    {"outcome"}, {"detail"}, {"status"}, {"publications"}, {"notes"}};

// Used for the wording of errors only: the branches of ReadInputs decide what is accepted, so a
// new input goes in both places.
const char* const kInputKeys[] = {"platform", "setup", "set", "define", "tpm", "engine"};

// An error about a key of a case file, at the place of its value when it has one ("case.toml:3:7: key
// 'inputs.tpm': ..."), as the errors about a description are.
[[noreturn]] void Bad(const std::string& file, const toml::node* at, const std::string& key,
                      const std::string& why) {
  const toml::source_position begin = at != nullptr ? at->source().begin : toml::source_position{};
  if (begin.line == 0) throw sim::ConfigError(fmt::format("{}: key '{}': {}", file, key, why));
  throw sim::ConfigError(fmt::format("{}:{}:{}: key '{}': {}", file, begin.line, begin.column, key, why));
}

std::string Names(const auto& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + std::string(name);
  return text;
}

// "unknown key (did you mean 'platform'? inputs are platform, setup, ...)".
std::string UnknownKey(std::string_view key, const auto& names, std::string_view what) {
  // For the key "platfrom" with 'platform' found as nearest, the text is "unknown key (did you
  // mean 'platform'? inputs are platform, setup, ...)"; an empty nearest name drops the question.
  const std::string nearest =
      sim::NearestName(key, std::vector<std::string>(std::begin(names), std::end(names)));
  return fmt::format("unknown key ({}{} are {})",
                     nearest.empty() ? "" : fmt::format("did you mean '{}'? ", nearest), what, Names(names));
}

// Converts by recursion, keeping tables, arrays, strings, integers and booleans. Other kinds, such
// as floats and dates, become null; ReadExpected has refused those before it calls this.
nlohmann::json ToJson(const toml::node& node) {
  if (const auto* table = node.as_table()) {
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [key, value] : *table) json[std::string(key.str())] = ToJson(value);
    return json;
  }
  if (const auto* array = node.as_array()) {
    nlohmann::json json = nlohmann::json::array();
    for (const auto& value : *array) json.push_back(ToJson(value));
    return json;
  }
  if (const auto* text = node.as_string()) return text->get();
  if (const auto* number = node.as_integer()) return number->get();
  if (const auto* flag = node.as_boolean()) return flag->get();
  return nullptr;
}

std::string Text(const std::string& file, const std::string& key, const toml::node& node) {
  if (!node.is_string()) Bad(file, &node, key, "expected a string");
  return node.as_string()->get();
}

// An element that is not a string is reported at its own place in the file, but under the key of
// the whole array.
std::vector<std::string> Texts(const std::string& file, const std::string& key, const toml::node& node) {
  const auto* array = node.as_array();
  if (array == nullptr) Bad(file, &node, key, "expected an array of strings");
  std::vector<std::string> texts;
  for (const auto& element : *array) texts.push_back(Text(file, key, element));
  return texts;
}

// Relative names count from the case file's folder, not the working directory: "../p.toml" in a
// case under cases/a becomes "cases/p.toml". The path is tidied as text only, so the file need not
// exist yet. An empty name stays empty instead of turning into the folder.
std::string Resolved(const std::filesystem::path& folder, const std::string& name) {
  if (name.empty() || std::filesystem::path(name).is_absolute()) return name;
  return (folder / name).lexically_normal().string();
}

// A key the table lacks leaves its member as CaseInputs sets it up. Bad does not return, so the
// first wrong key ends the reading.
CaseInputs ReadInputs(const std::string& file, const toml::table& table) {
  CaseInputs inputs;
  const std::filesystem::path folder = std::filesystem::path(file).parent_path();
  for (const auto& [name, value] : table) {
    const std::string key = "inputs." + std::string(name.str());
    if (name == "platform") {
      inputs.options.platformFile = Resolved(folder, Text(file, key, value));
    } else if (name == "setup") {
      inputs.options.setupFile = Resolved(folder, Text(file, key, value));
    } else if (name == "set") {
      inputs.options.setBytes = Texts(file, key, value);
      for (const auto& text : inputs.options.setBytes) {
        try {
          // Called only for its check, the result being dropped: a malformed byte is then reported
          // at the array's place in the case file.
          ParseSetupByte(text);
        } catch (const sim::ConfigError& error) {
          Bad(file, &value, key, error.what());
        }
      }
    } else if (name == "define") {
      inputs.options.defines = Texts(file, key, value);
    } else if (name == "tpm") {
      inputs.tpm = Text(file, key, value);
      // An empty string is refused too, so a case cannot write the empty value that
      // CaseDescription takes as no choice of TPM.
      if (inputs.tpm != "builtin" && inputs.tpm != "swtpm")
        Bad(file, &value, key, "expected \"builtin\" or \"swtpm\"");
    } else if (name == "engine") {
      inputs.engine = Text(file, key, value);
      if (inputs.engine != "host" && inputs.engine != "image")
        Bad(file, &value, key, "expected \"host\" or \"image\"");
    } else {
      Bad(file, &value, key, UnknownKey(name.str(), kInputKeys, "inputs"));
    }
  }
  return inputs;
}

void CheckNotes(const std::string& file, const toml::node& value) {
  const auto* array = value.as_array();
  if (array == nullptr) Bad(file, &value, "expected.notes", "expected an array of {code, text} tables");
  for (const auto& note : *array) {
    const auto* table = note.as_table();
    // Exactly two members, with both names present as strings, rules out missing and extra keys at
    // once.
    if (table == nullptr || table->size() != 2 || !(*table)["code"].is_string() ||
        !(*table)["text"].is_string())
      Bad(file, &note, "expected.notes", "each note is a table of two strings, code and text");
  }
}

// Recording relaxes only the names: blocks and fields without a spec pass, but the shape, a table
// of tables of strings, is still demanded.
void CheckBlocks(const std::string& file, const toml::node& value, bool forRecording) {
  const auto* blocks = value.as_table();
  if (blocks == nullptr) Bad(file, &value, "expected.blocks", "expected a table of blocks");
  for (const auto& [name, block] : *blocks) {
    const std::string key = "expected.blocks." + std::string(name.str());
    const auto* fields = block.as_table();
    if (fields == nullptr) Bad(file, &block, key, "expected a table of fields");
    const sim::BlockSpec* spec = sim::FindBlockSpec(name.str());
    if (spec == nullptr && !forRecording) {
      std::vector<std::string> known;
      for (const auto& each : sim::PolicyBlockSpecs()) known.push_back(each.name);
      Bad(file, &block, key, fmt::format("no such block (blocks are {})", Names(known)));
    }
    for (const auto& [fieldName, field] : *fields) {
      const std::string fieldKey = fmt::format("{}.\"{}\"", key, fieldName.str());
      if (!field.is_string())
        Bad(file, &field, fieldKey, "expected a string, the value as peisim diff prints it");
      // Past this point spec is not null, which the lines below need.
      if (spec == nullptr || forRecording) continue;
      // These are the names CheckedDocument writes: a block without described fields has the
      // single member "bytes", the others have their fields and kOtherBytes. The two places must
      // agree, or a valid case would be refused.
      bool known = spec->fields.empty() ? fieldName == "bytes" : fieldName == kOtherBytes;
      for (const auto& each : spec->fields) known = known || each.name == fieldName.str();
      if (!known) Bad(file, &field, fieldKey, fmt::format("no such field of {}", spec->name));
    }
  }
}

nlohmann::json ReadExpected(const std::string& file, const toml::table& table, bool forRecording) {
  for (const auto& [name, value] : table) {
    const std::string key = "expected." + std::string(name.str());
    if (name == "blocks") {
      CheckBlocks(file, value, forRecording);
    } else if (name == "publications") {
      if (!value.is_integer()) Bad(file, &value, key, "expected an integer");
    } else if (name == "notes") {
      CheckNotes(file, value);
    } else if (name == "outcome" || name == "detail" || name == "status") {
      Text(file, key, value);
    } else if (name == "record") {
      if (Text(file, key, value) != "all" && Text(file, key, value) != "listed")
        Bad(file, &value, key, "expected \"all\" (recording adds what the case lacks) or \"listed\"");
    } else {
      std::vector<std::string> known;
      for (const auto& member : kCheckedMembers) known.emplace_back(member.name);
      known.emplace_back("blocks");
      known.emplace_back("record");
      Bad(file, &value, key, UnknownKey(name.str(), known, "expected results"));
    }
  }
  // The "record" setting stays in the JSON beside the results, where CompareCase looks it up.
  return ToJson(table);
}

// A value of the checked document as a difference shows it.
std::string ValueText(const Json& value) {
  // Missing and empty read differently, "absent" against "none". Two notes come out as "A: x; B:
  // y", and a number as its digits.
  if (value.is_null()) return "absent";
  if (value.is_string())
    return value.get_ref<const std::string&>().empty() ? "none" : value.get<std::string>();
  if (value.is_array()) {
    if (value.empty()) return "none";
    std::string text;
    for (const auto& element : value) text += (text.empty() ? "" : "; ") + ValueText(element);
    return text;
  }
  if (value.is_object()) {  // a note: "code: text"
    std::string text;
    for (const auto& [key, member] : value.items()) text += (text.empty() ? "" : ": ") + ValueText(member);
    return text;
  }
  return value.dump();
}

// Walks the known blocks in the order of their specs. A block on one side only gives a single
// present/absent change and its fields are not compared.
void CompareBlocks(const nlohmann::json& expected, const Json& actual, bool listedOnly,
                   std::vector<Change>& changes) {
  const auto present = [](const auto& blocks, const std::string& name) { return blocks.contains(name); };
  for (const auto& spec : sim::PolicyBlockSpecs()) {
    const bool listed = present(expected, spec.name);
    const bool published = present(actual, spec.name);
    // A published block the case does not list counts as a difference unless listedOnly is set;
    // one that is neither listed nor published is passed over.
    if (!listed && (!published || listedOnly)) continue;
    if (listed != published) {
      changes.push_back({spec.name, listed ? "present" : "absent", published ? "present" : "absent"});
      continue;
    }
    // Both look-ups need the name to exist, since indexing a const JSON object does not add it.
    // The two tests above leave only blocks found on both sides.
    const nlohmann::json& fields = expected[spec.name];
    const Json& values = actual[spec.name];
    for (const auto& [field, value] : values.items()) {
      const auto wanted = fields.find(field);
      // A field the case leaves out is not pinned, so a case may list just some fields of a block.
      // The boot's values must be JSON strings here, as get_ref throws on other types.
      if (wanted == fields.end() || *wanted == value.get_ref<const std::string&>()) continue;
      changes.push_back({spec.name + "." + field, ValueText(Json(*wanted)), ValueText(value)});
    }
  }
}

}  // namespace

GoldenCase ReadCase(const std::string& file, bool forRecording) {
  const std::vector<uint8_t> bytes = sim::ReadBinaryFile(file, kMaxCaseBytes);
  GoldenCase golden{file, std::string(bytes.begin(), bytes.end()), {}, nullptr};
  const toml::table root = sim::ParseTomlText(golden.text, file);
  for (const auto& [name, value] : root) {
    if (name == "inputs") {
      if (!value.is_table()) Bad(file, &value, "inputs", "expected a table");
      golden.inputs = ReadInputs(file, *value.as_table());
    } else if (name == "expected") {
      if (!value.is_table()) Bad(file, &value, "expected", "expected a table");
      golden.expected = ReadExpected(file, *value.as_table(), forRecording);
    } else {
      Bad(file, &value, std::string(name.str()), "unknown table (a case has [inputs] and [expected])");
    }
  }
  // Null means there was no [expected] table; an empty one becomes an empty object and is
  // accepted. With forRecording a case may hold inputs alone.
  if (golden.expected.is_null() && !forRecording)
    Bad(file, nullptr, "expected", "missing: write it with peisim check --record");
  return golden;
}

sim::PlatformDescription CaseDescription(const CaseInputs& inputs) {
  sim::PlatformDescription description = inputs.options.Build();
  // The value is passed with its own quotes, as a TOML string is written: swtpm goes in as
  // "swtpm", quotes included.
  if (!inputs.tpm.empty()) description.Define("tpm.backend", fmt::format("\"{}\"", inputs.tpm));
  return description;
}

Json CheckedDocument(const sim::BootResult& result) {
  // The members of the boot's JSON document (BootJson) a case pins, as that document writes them; a member
  // added there that a case should pin is added here and to kCheckedMembers. Built from the result
  // directly: the whole document (allocations, waits, device reports) cost a case a fifth of its time.
  Json document = Json::object();
  document["outcome"] = std::string(sim::OutcomeName(result.outcome));
  document["detail"] = result.detail;
  // An unknown status still gets a text, "none", so that a case can pin it.
  document["status"] = result.statusKnown ? sim::StatusName(result.status) : std::string("none");
  document["publications"] = result.publications;
  document["notes"] = NotesJson(result.notes);
  Json blocks = Json::object();
  for (const auto& block : result.blocks) {
    const sim::BlockSpec* spec = sim::FindBlockSpec(block.name);
    // A block's field names are distinct: appended as they are, without the look-up an insert makes.
    Json fields = Json::object();
    // Works because Json keeps its members in insertion order, in a type derived from a vector of
    // pairs; a map-based Json would not compile here. Appending skips the check for duplicates.
    auto& members =
        static_cast<std::vector<std::pair<const std::string, Json>>&>(fields.get_ref<Json::object_t&>());
    // A block without a spec matches neither branch and is written as an empty object, so its
    // presence still shows.
    if (spec != nullptr && spec->fields.empty()) members.emplace_back("bytes", BytesHex(block.bytes));
    if (spec != nullptr && !spec->fields.empty()) {
      members.reserve(spec->fields.size() + 1);
      for (const auto& field : spec->fields)
        members.emplace_back(field.name, FieldTextStable(result, block, field));
      members.emplace_back(kOtherBytes, OtherBytesText(*spec, block));
    }
    blocks[block.name] = std::move(fields);
  }
  document["blocks"] = std::move(blocks);
  return document;
}

// Only members the case lists are compared, so an empty result means that everything pinned
// agrees. An expected value of null lists nothing and gives no changes.
std::vector<Change> CompareCase(const nlohmann::json& expected, const Json& actual) {
  std::vector<Change> changes;
  for (const auto& member : kCheckedMembers) {
    if (!expected.contains(member.name)) continue;
    // A member this boot's document lacks is empty (notes of a boot with none to tell).
    const Json wanted(expected[member.name]);
    const Json empty = wanted.is_array() ? Json::array() : Json("");
    const Json& got = actual.contains(member.name) ? actual[member.name] : empty;
    // Json objects compare in member order. Expected notes arrive with sorted keys, code before
    // text, so the boot's notes must be written in that order to be equal.
    if (wanted != got) changes.push_back({member.name, ValueText(wanted), ValueText(got)});
  }
  // Without "record", or with "all", a published block the case lacks is reported. This matters
  // only when the case has a blocks table; without one no block is compared.
  const bool listedOnly = expected.contains("record") && expected["record"] == "listed";
  if (expected.contains("blocks")) CompareBlocks(expected["blocks"], actual["blocks"], listedOnly, changes);
  return changes;
}

}  // namespace peisim
