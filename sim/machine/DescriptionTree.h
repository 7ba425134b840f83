// What the files that read a description (Config.cpp), change it (PlatformDescription.cpp) and keep its
// compiled parts (CompiledParts.cpp) share: the parsed tree, the record of which keys were read, and what is
// worked out once per content. Private to machine/.
#pragma once

#include <fmt/format.h>
#include <toml++/toml.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "machine/Config.h"

namespace sim {

// The files of the default description, compiled in (generated with the description's text).
struct EmbeddedFile {
  const char* name;
  const unsigned char* bytes;
  size_t size;
  const char* sha256;  // its digest, computed by the build (64 hex digits)
};
std::pair<const EmbeddedFile*, size_t> EmbeddedPlatformFiles();

// How a key of the description was read: as a value, or as a table / array of tables whose own keys are
// then checked one by one.
enum class Usage : uint8_t { Read, OpenedTable, OpenedArray };

// What is worked out once per content of a description and shared by every boot of it: byte strings
// decoded from their hex text, the files the description names, and the compiled parts of the machine
// (each device's checked settings). A change to the description starts a new one; the tree's node
// addresses are stable while it lasts.
struct CompiledValues {
  std::mutex mutex;
  std::unordered_map<const toml::node*, std::shared_ptr<const std::vector<uint8_t>>> bytes;
  std::map<std::filesystem::path, std::shared_ptr<const std::vector<uint8_t>>> files;
  // Each part with the top-level keys of the description its compilation looked up (present or not).
  struct Part {
    std::shared_ptr<const void> part;
    std::shared_ptr<const std::vector<std::string>> keys;  // shared by the contents that inherit the part
    bool inherited = false;                                // from a checked content this one is a change of
  };
  // Keyed by the part's type, hashed by the address of its name: one program has one name per type, and
  // the standard hash of a type_index hashes the whole name on every lookup (a few per device per boot).
  struct TypeNameAddressHash {
    size_t operator()(std::type_index type) const { return std::hash<const void*>{}(type.name()); }
  };
  std::unordered_map<std::type_index, Part, TypeNameAddressHash> parts;
  // Top-level keys read by inherited parts (into their key lists): unchanged since a check found them
  // clean, and not read again.
  std::vector<std::string_view> inheritedKeys;
  // Set once a boot of this content has read every key (no unknown key): its parts are then complete.
  std::atomic<bool> checked{false};

  // For a description about to change under the top-level key `changed`: the decoded bytes belong to
  // nodes that may move or change, the files stay what they were (a variant of a description names mostly
  // the same files), and so do the parts that a check found clean and that looked at no key under
  // `changed` (a variant recompiles only the parts that read what it changes).
  std::shared_ptr<CompiledValues> ForChangedTree(const std::string& changed) {
    auto next = std::make_shared<CompiledValues>();
    const std::lock_guard lock(mutex);
    next->files = files;
    const bool clean = checked.load(std::memory_order_relaxed);
    for (const auto& [type, entry] : parts) {
      if (!clean && !entry.inherited) continue;
      if (std::find(entry.keys->begin(), entry.keys->end(), changed) != entry.keys->end()) continue;
      Part& kept = next->parts.emplace(type, entry).first->second;
      kept.inherited = true;
      next->inheritedKeys.insert(next->inheritedKeys.end(), kept.keys->begin(), kept.keys->end());
    }
    return next;
  }
};

struct PlatformDescription::Impl {
  bool embedded = false;  // the compiled-in default: its files are compiled in too
  // Shared between copies until one of them is changed: a boot copies its description, and copying the
  // parsed tree would cost more than the boot.
  std::shared_ptr<toml::table> root = std::make_shared<toml::table>();
  std::string origin;
  std::filesystem::path baseDirectory;
  // The dotted keys set from the command line (--define, --setup): a file one of them, or a key under it,
  // names is relative to the current folder.
  std::vector<std::string> commandLineKeys;
  // Every read of a node, in order (the last one counts): appending builds no path string and allocates
  // rarely; the check sorts it once.
  mutable std::vector<std::pair<const toml::node*, Usage>> used;
  // Every key looked up in a table (present or not), for the nearest known name to an unknown key.
  mutable std::vector<std::pair<const void*, std::string>> lookedUp;
  std::shared_ptr<CompiledValues> compiled = std::make_shared<CompiledValues>();
  // While a part compiles: the top-level keys it looks up.
  std::vector<std::string>* recording = nullptr;
};

using UsageList = std::vector<std::pair<const toml::node*, Usage>>;

inline const toml::table* AsTable(const void* table) {
  return static_cast<const toml::table*>(table);
}

// Where a key of a table was written, as "file.toml:12:3" (line and column of the key); empty for a key a
// program set (--define, --set), which has no place in a text.
inline std::string PlaceOf(const std::string& origin, const toml::table& table, std::string_view key) {
  const auto found = table.find(key);
  if (found == table.end()) return "";
  const toml::source_position& begin = found->first.source().begin;
  if (begin.line == 0) return "";
  return fmt::format("{}:{}:{}", origin, begin.line, begin.column);
}

// A whole file of at most `maxBytes`, or why it cannot be read.
std::optional<std::vector<uint8_t>> ReadLimited(const std::filesystem::path& file, size_t maxBytes,
                                                std::string& why);

}  // namespace sim
