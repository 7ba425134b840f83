// A description as a whole: parsed from a file or text (each text once), changed by --define, its root.
#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>

#include "machine/Config.h"
#include "machine/DescriptionTree.h"
#include "machine/NumberText.h"
#include "machine/TomlText.h"

namespace sim {

namespace {
// Splits at each dot, with no regard for TOML quoting: "a.b" gives two parts, while "a..b" and
// "a." throw. The result has at least one part and none is empty, so callers take front() and
// back() without a check.
std::vector<std::string> SplitDotted(const std::string& dotted) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : dotted) {
    if (c == '.') {
      parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  parts.push_back(current);
  for (const auto& part : parts) {
    if (part.empty()) throw ConfigError(fmt::format("malformed key '{}': empty part", dotted));
  }
  return parts;
}
}  // namespace

// --- PlatformDescription -----------------------------------------------------------------------------------

PlatformDescription::PlatformDescription(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A move leaves the source with a null impl_, which the methods below dereference unchecked, so a
// moved-from description is fit for assignment or destruction, not for use.
PlatformDescription::PlatformDescription(PlatformDescription&&) noexcept = default;
PlatformDescription& PlatformDescription::operator=(PlatformDescription&&) noexcept = default;
PlatformDescription::~PlatformDescription() = default;
// The new Impl holds the same root pointer, so copying a description does not copy its tree;
// BeginChange separates the two later.
PlatformDescription::PlatformDescription(const PlatformDescription& other)
    : impl_(std::make_unique<Impl>(*other.impl_)) {}

namespace {
// The texts parsed last, with their trees or the error they gave: a tool that reads one description more
// than once (diff's two sides, a fuzzer's inputs that differ only in their options) parses it once. A
// tree is shared, never changed: a description copies it before its first change. What the text names
// (files) is read again by every description made from it.
class ParsedTexts {
 public:
  struct Parsed {
    // Exactly one outcome is stored: a tree, or the message of the ConfigError that refused the
    // text. Keeping the message lets a repeated bad text fail again without another parse.
    std::shared_ptr<toml::table> root;  // null when the text is refused
    std::string error;
  };

  Parsed Parse(std::string_view text, const std::string& origin) {
    {
      const std::lock_guard lock(mutex_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        // The sizes are compared first so that most mismatches cost no text comparison. The origin
        // is part of the key because the parser is given it too.
        if (it->text.size() != text.size() || it->origin != origin || it->text != text) continue;
        std::rotate(entries_.begin(), it, std::next(it));  // the most recent first
        return entries_.front().parsed;
      }
    }
    // Parsing runs outside the lock, so a long text does not hold up other threads. Two threads
    // that miss the same text both parse it and both insert an entry; a later search simply takes
    // the first.
    Parsed parsed;
    try {
      parsed.root = std::make_shared<toml::table>(ParseTomlText(text, origin));
    } catch (const ConfigError& error) {
      parsed.error = error.what();
    }
    // A text above the 4 MiB budget is handed back uncached; inserting it would make the loop
    // below evict every entry, itself included.
    if (text.size() > kMaxTextBytes) return parsed;
    const std::lock_guard lock(mutex_);
    entries_.insert(entries_.begin(), Entry{std::string(text), origin, parsed});
    bytes_ += text.size();
    // Drops the least recently used entries from the back. The budget counts text bytes alone, not
    // the trees. The new entry fits by itself, so it survives.
    while (entries_.size() > kMaxEntries || bytes_ > kMaxTextBytes) {
      bytes_ -= entries_.back().text.size();
      entries_.pop_back();
    }
    return parsed;
  }

 private:
  static constexpr size_t kMaxEntries = 16;
  static constexpr size_t kMaxTextBytes = 4u << 20;
  struct Entry {
    std::string text;
    std::string origin;
    Parsed parsed;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
  size_t bytes_ = 0;
};
}  // namespace

PlatformDescription PlatformDescription::FromString(std::string_view text, std::string origin,
                                                    std::filesystem::path baseDirectory) {
  static ParsedTexts parsedTexts;
  // The cache key leaves out the base directory, which is set on each description below, so the
  // same text can serve descriptions with different folders.
  ParsedTexts::Parsed parsed = parsedTexts.Parse(text, origin);
  if (parsed.root == nullptr) throw ConfigError(parsed.error);
  auto impl = std::make_unique<Impl>();
  impl->root = std::move(parsed.root);
  impl->origin = std::move(origin);
  impl->baseDirectory = std::move(baseDirectory);
  return PlatformDescription(std::move(impl));
}

PlatformDescription PlatformDescription::FromFile(const std::filesystem::path& file) {
  std::string why;
  const auto text = ReadLimited(file, kMaxInputFileBytes, why);
  if (!text)
    throw ConfigError(fmt::format("{}: cannot read the platform description: {}", file.string(), why));
  // The file is read on every call and just its parsing is cached, so an edited file is picked up.
  return FromString(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()),
                    file.string(), file.parent_path());
}

std::filesystem::path PlatformDescription::DefaultBaseDirectory() {
  return PEISIM_PLATFORMS_DIR;
}

PlatformDescription PlatformDescription::Default() {
  // Parsed once: every copy shares the tree until it is changed, as a boot's copy of a description does.
  static const PlatformDescription parsed = [] {
    PlatformDescription description = FromString(DefaultText(), "<default platform>", DefaultBaseDirectory());
    description.impl_->embedded = true;
    return description;
  }();
  return parsed;
}

// May swap the root for a private copy, so a pointer into the tree taken earlier can refer to the
// old one. The text cache also holds a reference, so a description without copies still duplicates
// its tree at the first change while its text is cached.
void PlatformDescription::BeginChange(const std::string& topLevelKey) {
  impl_->compiled = impl_->compiled->ForChangedTree(topLevelKey);
  if (impl_->root.use_count() > 1) {
    impl_->root = std::make_shared<toml::table>(*impl_->root);  // the first change of a copy
    impl_->used.clear();
  }
}

void PlatformDescription::Define(const std::string& dottedKey, const std::string& value, FileNames names) {
  const auto parts = SplitDotted(dottedKey);
  BeginChange(parts.front());
  toml::table* table = impl_->root.get();
  // Walks every part but the last, creating missing tables: for "a.b.c" it ends in table b, and c
  // is assigned below. Once one table is created all deeper ones are missing too, so the error
  // below cannot leave a half-built path.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    toml::node* node = table->get(parts[i]);
    if (node == nullptr) {
      table->insert(parts[i], toml::table{});
      node = table->get(parts[i]);
    }
    table = node->as_table();
    if (table == nullptr) {
      throw ConfigError(fmt::format("--define {}: '{}' is not a table", dottedKey, parts[i]));
    }
  }
  // A value that is not TOML is a string, and so is one the parser would mishandle (`µs` without quotes).
  const std::string assignment = "value = " + value;
  std::optional<toml::table> parsed;
  if (!ParserWouldMishandle(assignment)) {
    try {
      parsed = toml::parse(assignment);
    } catch (const toml::parse_error&) {
    }
  }
  if (!parsed) {
    parsed.emplace();
    parsed->insert("value", value);
  }
  table->insert_or_assign(parts.back(), *parsed->get("value"));
  auto& commandLine = impl_->commandLineKeys;
  if (names == FileNames::RelativeToCurrentFolder) {
    commandLine.push_back(dottedKey);
  } else {
    // The list can hold a key several times, once per earlier definition, so every occurrence is
    // removed.
    commandLine.erase(std::remove(commandLine.begin(), commandLine.end(), dottedKey), commandLine.end());
  }
}

void PlatformDescription::DefineFile(const std::string& dottedKey, const std::string& name,
                                     std::vector<uint8_t> bytes) {
  const size_t dot = dottedKey.rfind('.');
  toml::table* table = impl_->root.get();
  if (dot == std::string::npos) {
    BeginChange(dottedKey);
  } else {
    table = static_cast<toml::table*>(MutableTable(dottedKey.substr(0, dot), true));
  }
  table->insert_or_assign(dottedKey.substr(dot + 1), name);
  impl_->commandLineKeys.push_back(dottedKey);
  const ConfigNode root = Root();
  const std::lock_guard lock(impl_->compiled->mutex);
  // The bytes are filed under the path that ResolvePath gives for this key and name, not under the
  // bare name, and replace earlier bytes for that path.
  impl_->compiled->files[root.ResolvePath(dottedKey, name)] =
      std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

// Unlike in Define, every part names a table, the last included. Without `create` a missing part
// gives null, though BeginChange has already run by then. The result is a toml::table* that the
// tree owns; callers cast it back.
void* PlatformDescription::MutableTable(const std::string& dottedKey, bool create) {
  const auto parts = SplitDotted(dottedKey);
  BeginChange(parts.front());
  toml::table* table = impl_->root.get();
  for (const auto& part : parts) {
    toml::node* node = table->get(part);
    if (node == nullptr) {
      if (!create) return nullptr;
      table->insert(part, toml::table{});
      node = table->get(part);
    }
    table = node->as_table();
    if (table == nullptr) throw ConfigError(fmt::format("--define {}: '{}' is not a table", dottedKey, part));
  }
  return table;
}

namespace {
// Whether a key of a numbered table spells `number` ("0x1E6", "0x1e6" and "486" all do).
bool SpellsNumber(std::string_view key, uint64_t number) {
  const std::optional<uint64_t> spelled = ParseNumber(key);
  return spelled && *spelled == number;
}
}  // namespace

void PlatformDescription::RemoveNumbered(const std::string& tableKey, uint64_t number) {
  auto* table = static_cast<toml::table*>(MutableTable(tableKey, false));
  if (table == nullptr) return;
  for (auto it = table->begin(); it != table->end();) {
    // Goes through the whole table because several spellings of one number can stand side by side.
    // erase returns the following entry, so the loop header has no increment; keys that are not
    // numbers stay.
    it = SpellsNumber(it->first.str(), number) ? table->erase(it) : std::next(it);
  }
}

void PlatformDescription::Remove(const std::string& dottedKey) {
  const auto split = dottedKey.rfind('.');
  if (split == std::string::npos)
    throw ConfigError(fmt::format("malformed key '{}': expected table.key", dottedKey));
  // "a.b.c" removes c from table a.b. A missing table or key is no error, but a key without a dot
  // is refused above.
  auto* table = static_cast<toml::table*>(MutableTable(dottedKey.substr(0, split), false));
  if (table != nullptr) table->erase(dottedKey.substr(split + 1));
}

void PlatformDescription::DefineNumbered(const std::string& tableKey, uint64_t number, uint64_t value) {
  // Clears other spellings first: defining 486 writes "0x1e6", and an old "486" entry would
  // otherwise remain beside it.
  RemoveNumbered(tableKey, number);
  auto* table = static_cast<toml::table*>(MutableTable(tableKey, true));
  const std::string key = fmt::format("{:#x}", number);
  if (value > static_cast<uint64_t>(INT64_MAX)) {
    table->insert_or_assign(key, fmt::format("{:#x}", value));  // no TOML integer holds it
  } else {
    table->insert_or_assign(key, static_cast<int64_t>(value));
  }
}

ConfigNode PlatformDescription::Root() const {
  // The node is given plain pointers that keep neither this description nor its tree alive, and a
  // later change may replace the tree, so take a new root after changing anything.
  return ConfigNode(this, impl_->root.get(), "");
}

std::string PlatformDescription::Origin() const {
  return impl_->origin;
}

}  // namespace sim
