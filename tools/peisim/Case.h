// Golden cases of `peisim check`: a TOML file naming a boot's inputs and holding what the boot is
// expected to give. What a case compares is a part of the boot's JSON document (`boot --json`): its
// outcome, detail, status, publications, notes and the published blocks' fields, each value written as
// `peisim diff` writes it, so a difference reads as one of diff's lines.
#pragma once

#include <string>
#include <vector>

#include "Commands.h"
#include "Compare.h"
#include "boot/Boot.h"
#include "machine/Config.h"

namespace peisim {

struct CaseInputs {
  PlatformOptions options;  // file names as written in the case, relative to its folder
  std::string tpm;          // "builtin", "swtpm" or empty (the description's own)
  std::string engine;       // "host", "image" (the shipped image in the CPU emulator) or empty (host)
};

struct GoldenCase {
  std::string file;
  std::string text;   // the file as read, for recording
  CaseInputs inputs;  // file names resolved against the case's folder
  // The members of the expected part, as the checked document writes them; null if none. Keys in no
  // particular order: what is compared goes in the document's order.
  nlohmann::json expected;
};

// Reads and checks a case. Throws sim::ConfigError naming the file, and the key where there is one, for
// a file that cannot be read or parsed, an unknown key or a value of the wrong kind. With `forRecording`
// the expected part's blocks and fields are not checked against the layout (recording rewrites them).
GoldenCase ReadCase(const std::string& file, bool forRecording = false);

// The description a case boots.
sim::PlatformDescription CaseDescription(const CaseInputs& inputs);

// What a case compares, from a boot: {outcome, detail, status, publications, [notes], blocks: {Block:
// {Field: text}}}: the members as the boot's JSON document writes them (status: its status_name); field
// values are diff's texts (addresses inside the arena relative to it, code addresses as "code").
Json CheckedDocument(const sim::BootResult& result);

// Every difference between what the case expects and the checked document, in the document's order,
// only the members, blocks and fields the case lists; "before" is the expected value, "after" this
// boot's. A case that lists blocks lists the published ones: a block published or not against the case
// is a difference by itself ("Block: present -> absent"), unless the case says record = "listed" (then
// only the blocks it lists are compared).
std::vector<Change> CompareCase(const nlohmann::json& expected, const Json& actual);

// The case's text with its expected part written from `actual`: the inputs, every other table and every
// comment line stay as they were; a member or field the case lists gets its new value, one there is no
// more is dropped, and what it lacks is added (members and fields at the end of their table, blocks as
// tables at the end), unless it says record = "listed"; a block no longer published is dropped, and a case
// without an expected part gets a whole one.
std::string RecordedText(const std::string& text, const Json& actual);

// A new case file: a comment line, the inputs, and the expected part written from `actual`.
std::string NewCaseText(const std::string& comment, const CaseInputs& inputs, const Json& actual);

}  // namespace peisim
