// A description as a whole: parsed from a file or text (each text once), changed by --define, its root.
#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>

#include "machine/Config.h"
#include "machine/DescriptionTree.h"
#include "machine/NumberText.h"

namespace sim {

namespace {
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
PlatformDescription::PlatformDescription(PlatformDescription&&) noexcept = default;
PlatformDescription& PlatformDescription::operator=(PlatformDescription&&) noexcept = default;
PlatformDescription::~PlatformDescription() = default;
PlatformDescription::PlatformDescription(const PlatformDescription& other)
    : impl_(std::make_unique<Impl>(*other.impl_)) {}

namespace {
// The TOML parser's whitespace test (Debian's toml++ 3) has no defined result for some characters: it
// reaches a point its authors marked unreachable, and the parser applies the test to any character of the
// text. A description (or a --define value) holding one is refused before it is parsed.
bool ParserMishandles(uint32_t codepoint) {
  return (codepoint >= 0xA1 && codepoint <= 0x499) ||
         (codepoint >= 0x2C5E && codepoint <= 0x3057 && codepoint != 0x3000) ||
         (codepoint >= 0xFB26 && codepoint <= 0xFEFE);
}

void RefuseCharactersTheParserMishandles(std::string_view text, const std::string& origin) {
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a byte with its high bit set starts such a character: ASCII (most of any description) is
    // passed over eight bytes at a time.
    if (uint64_t eight = 0; i + sizeof(eight) <= text.size()) {
      std::memcpy(&eight, text.data() + i, sizeof(eight));
      if ((eight & 0x8080808080808080ull) == 0) {
        i += sizeof(eight) - 1;
        continue;
      }
    }
    const auto byte = [&](size_t at) { return static_cast<uint32_t>(static_cast<uint8_t>(text[at])); };
    uint32_t codepoint = 0;
    if ((byte(i) & 0xE0) == 0xC0 && i + 1 < text.size()) {
      codepoint = ((byte(i) & 0x1F) << 6) | (byte(i + 1) & 0x3F);
    } else if ((byte(i) & 0xF0) == 0xE0 && i + 2 < text.size()) {
      codepoint = ((byte(i) & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
    }
    if (ParserMishandles(codepoint)) {
      const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(i), '\n');
      throw ConfigError(
          fmt::format("{}:{}: character U+{:04X} is not allowed in a description (ASCII and most "
                      "other characters are)",
                      origin, line, codepoint));
    }
  }
}
}  // namespace

namespace {
// The texts parsed last, with their trees or the error they gave: a tool that reads one description more
// than once (diff's two sides, a fuzzer's inputs that differ only in their options) parses it once. A
// tree is shared, never changed: a description copies it before its first change. What the text names
// (files) is read again by every description made from it.
class ParsedTexts {
 public:
  struct Parsed {
    std::shared_ptr<toml::table> root;  // null when the text is refused
    std::string error;
  };

  Parsed Parse(std::string_view text, const std::string& origin) {
    {
      const std::lock_guard lock(mutex_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->text.size() != text.size() || it->origin != origin || it->text != text) continue;
        std::rotate(entries_.begin(), it, std::next(it));  // the most recent first
        return entries_.front().parsed;
      }
    }
    Parsed parsed;
    try {
      RefuseCharactersTheParserMishandles(text, origin);
      parsed.root = std::make_shared<toml::table>(toml::parse(text, origin));
    } catch (const toml::parse_error& error) {
      parsed.error = fmt::format("{}:{}:{}: {}", origin, error.source().begin.line,
                                 error.source().begin.column, error.description());
    } catch (const ConfigError& error) {
      parsed.error = error.what();
    }
    if (text.size() > kMaxTextBytes) return parsed;
    const std::lock_guard lock(mutex_);
    entries_.insert(entries_.begin(), Entry{std::string(text), origin, parsed});
    bytes_ += text.size();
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
  if (!text) throw ConfigError(fmt::format("cannot read platform description '{}': {}", file.string(), why));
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

void PlatformDescription::BeginChange(const std::string& topLevelKey) {
  impl_->compiled = impl_->compiled->ForChangedTree(topLevelKey);
  if (impl_->root.use_count() > 1) {
    impl_->root = std::make_shared<toml::table>(*impl_->root);  // the first change of a copy
    impl_->used.clear();
  }
}

void PlatformDescription::Define(const std::string& dottedKey, const std::string& value) {
  const auto parts = SplitDotted(dottedKey);
  BeginChange(parts.front());
  toml::table* table = impl_->root.get();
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
  toml::table parsed;
  try {
    RefuseCharactersTheParserMishandles(value, "--define " + dottedKey);
    parsed = toml::parse("value = " + value);
  } catch (const toml::parse_error&) {
    parsed = toml::table{};
    parsed.insert("value", value);
  }
  table->insert_or_assign(parts.back(), *parsed.get("value"));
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
  const ConfigNode root = Root();
  const std::lock_guard lock(impl_->compiled->mutex);
  impl_->compiled->files[root.ResolvePath(name)] =
      std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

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
    it = SpellsNumber(it->first.str(), number) ? table->erase(it) : std::next(it);
  }
}

void PlatformDescription::Remove(const std::string& dottedKey) {
  const auto split = dottedKey.rfind('.');
  if (split == std::string::npos)
    throw ConfigError(fmt::format("malformed key '{}': expected table.key", dottedKey));
  auto* table = static_cast<toml::table*>(MutableTable(dottedKey.substr(0, split), false));
  if (table != nullptr) table->erase(dottedKey.substr(split + 1));
}

void PlatformDescription::DefineNumbered(const std::string& tableKey, uint64_t number, uint64_t value) {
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
  return ConfigNode(this, impl_->root.get(), "");
}

std::string PlatformDescription::Origin() const {
  return impl_->origin;
}

}  // namespace sim
