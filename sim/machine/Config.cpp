#include "machine/Config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <typeindex>
#include <unordered_map>

namespace sim {

// The files of the default description, compiled in (generated with the description's text).
struct EmbeddedFile {
  const char* name;
  const unsigned char* bytes;
  size_t size;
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
    bool inherited = false;  // from a checked content this one is a change of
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
  // Every read of a node, in order (the last one counts): appending builds no path string and allocates
  // rarely; the check sorts it once.
  mutable std::vector<std::pair<const toml::node*, Usage>> used;
  std::shared_ptr<CompiledValues> compiled = std::make_shared<CompiledValues>();
  // While a part compiles: the top-level keys it looks up.
  std::vector<std::string>* recording = nullptr;
};

namespace {

const toml::table* AsTable(const void* table) { return static_cast<const toml::table*>(table); }

std::string LineOf(const toml::node& node) {
  const auto& source = node.source();
  if (source.begin.line == 0) return "";
  return fmt::format(" (line {})", source.begin.line);
}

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

using UsageList = std::vector<std::pair<const toml::node*, Usage>>;

// The last usage of a node in a list stably sorted by node.
const std::pair<const toml::node*, Usage>* FindUsage(const UsageList& used, const toml::node* node) {
  auto it = std::upper_bound(used.begin(), used.end(), node,
                             [](const toml::node* wanted, const auto& entry) { return wanted < entry.first; });
  if (it == used.begin() || std::prev(it)->first != node) return nullptr;
  return &*std::prev(it);
}

// A key's place in the tree, turned into "a.b[2].c" only for a key that is reported: most boots have
// none, and building every path cost more than the walk.
struct PathPart {
  const PathPart* parent;
  std::string_view key;  // empty for an array element
  size_t index;
};

std::string PathText(const PathPart* part) {
  if (part == nullptr) return {};
  std::string head = PathText(part->parent);
  if (part->key.empty()) return fmt::format("{}[{}]", head, part->index);
  return head.empty() ? std::string(part->key) : head + "." + std::string(part->key);
}

void CollectUnused(const toml::table& table, const PathPart* prefix, const UsageList& used,
                   std::vector<std::pair<std::string, std::string>>& unused,
                   const std::vector<std::string_view>* skipped = nullptr) {
  for (const auto& [key, node] : table) {
    if (skipped != nullptr && std::find(skipped->begin(), skipped->end(), key.str()) != skipped->end()) continue;
    const auto* it = FindUsage(used, &node);
    if (it != nullptr && it->second == Usage::Read) continue;
    const PathPart path{prefix, key.str(), 0};
    if (const auto* child = node.as_table(); child != nullptr && it != nullptr && it->second == Usage::OpenedTable) {
      CollectUnused(*child, &path, used, unused);
      continue;
    }
    if (const auto* array = node.as_array(); array != nullptr && it != nullptr && it->second == Usage::OpenedArray) {
      size_t index = 0;
      for (const auto& element : *array) {
        if (const auto* child = element.as_table()) {
          const PathPart elementPath{&path, {}, index};
          CollectUnused(*child, &elementPath, used, unused);
        }
        ++index;
      }
      continue;
    }
    unused.emplace_back(PathText(&path), LineOf(node));
  }
}

}  // namespace

namespace {
// What std::stoull(key, nullptr, 0) accepts, without its exceptions and allocations: 0x hexadecimal,
// leading-zero octal, decimal; none for anything else, a sign or an overflow.
std::optional<uint64_t> ParseKeyNumber(std::string_view key) {
  unsigned base = 10;
  size_t at = 0;
  if (key.size() > 1 && key[0] == '0' && (key[1] == 'x' || key[1] == 'X')) {
    base = 16;
    at = 2;
  } else if (key.size() > 1 && key[0] == '0') {
    base = 8;
    at = 1;
  }
  if (at == key.size()) return std::nullopt;
  uint64_t value = 0;
  for (; at < key.size(); ++at) {
    const char c = key[at];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (digit >= base || value > (UINT64_MAX - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}
}  // namespace

namespace {
// A 64-bit register value with bit 63 set has no TOML integer form (TOML integers are signed), so
// every unsigned value may also be written as a string holding the number ("0x8000000000000000").
std::optional<uint64_t> UnsignedValue(const toml::node& node) {
  if (const auto* integer = node.as_integer()) {
    if (integer->get() < 0) return std::nullopt;
    return static_cast<uint64_t>(integer->get());
  }
  if (const auto* text = node.as_string()) {
    std::string digits;
    for (char c : text->get()) {
      if (c != '_') digits += c;
    }
    return ParseKeyNumber(digits);
  }
  return std::nullopt;
}
}  // namespace

// --- ConfigNode --------------------------------------------------------------------------------------------

void ConfigNode::RecordTopLevel(std::string_view key) const {
  std::vector<std::string>* recording = owner_ != nullptr ? owner_->impl_->recording : nullptr;
  if (recording == nullptr || table_ != owner_->impl_->root.get()) return;
  if (std::find(recording->begin(), recording->end(), key) == recording->end()) recording->emplace_back(key);
}

const void* ConfigNode::Lookup(std::string_view key) const {
  if (table_ == nullptr) return nullptr;
  RecordTopLevel(key);
  const toml::node* node = AsTable(table_)->get(key);
  if (node != nullptr) owner_->impl_->used.emplace_back(node, Usage::Read);
  return node;
}

std::string ConfigNode::Child(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

std::string ConfigNode::Where(std::string_view key) const {
  std::string line;
  if (table_ != nullptr) {
    if (const toml::node* node = AsTable(table_)->get(key)) line = LineOf(*node);
  }
  return fmt::format("key '{}'{}", Child(key), line);
}

bool ConfigNode::Has(std::string_view key) const {
  if (table_ == nullptr) return false;
  RecordTopLevel(key);
  return AsTable(table_)->contains(key);
}

uint64_t ConfigNode::Unsigned(std::string_view key, uint64_t fallback, uint64_t max) const {
  const auto* node = static_cast<const toml::node*>(Lookup(key));
  if (node == nullptr) return fallback;
  const std::optional<uint64_t> number = UnsignedValue(*node);
  if (node->as_integer() == nullptr && !number) {
    throw ConfigError(fmt::format("{}: expected an integer (or a string such as \"0x8000000000000000\")", Where(key)));
  }
  if (!number || *number > max) {
    const std::string text = node->as_integer() ? fmt::to_string(node->as_integer()->get()) : fmt::format("{:#x}", *number);
    throw ConfigError(fmt::format("{}: value {} out of range 0..{:#x}", Where(key), text, max));
  }
  return *number;
}

int64_t ConfigNode::Signed(std::string_view key, int64_t fallback, int64_t min, int64_t max) const {
  const auto* node = static_cast<const toml::node*>(Lookup(key));
  if (node == nullptr) return fallback;
  const auto* value = node->as_integer();
  if (value == nullptr) throw ConfigError(fmt::format("{}: expected an integer", Where(key)));
  if (value->get() < min || value->get() > max) {
    throw ConfigError(fmt::format("{}: value {} out of range {}..{}", Where(key), value->get(), min, max));
  }
  return value->get();
}

bool ConfigNode::Bool(std::string_view key, bool fallback) const {
  const auto* node = static_cast<const toml::node*>(Lookup(key));
  if (node == nullptr) return fallback;
  const auto* value = node->as_boolean();
  if (value == nullptr) throw ConfigError(fmt::format("{}: expected true or false", Where(key)));
  return value->get();
}

std::string ConfigNode::String(std::string_view key, std::string_view fallback) const {
  auto value = OptionalString(key);
  return value ? *value : std::string(fallback);
}

std::optional<std::string> ConfigNode::OptionalString(std::string_view key) const {
  const auto* node = static_cast<const toml::node*>(Lookup(key));
  if (node == nullptr) return std::nullopt;
  const auto* value = node->as_string();
  if (value == nullptr) throw ConfigError(fmt::format("{}: expected a string", Where(key)));
  return value->get();
}

std::optional<std::vector<uint8_t>> ConfigNode::Bytes(std::string_view key) const {
  const auto* node = static_cast<const toml::node*>(Lookup(key));
  if (node == nullptr) return std::nullopt;
  std::vector<uint8_t> bytes;
  if (const auto* text = node->as_string()) {
    // Raw flash bytes can be hundreds of KiB of hex: decoded once per description, not once per boot.
    CompiledValues& compiled = *owner_->impl_->compiled;
    {
      const std::lock_guard lock(compiled.mutex);
      if (auto found = compiled.bytes.find(node); found != compiled.bytes.end()) return *found->second;
    }
    std::string digits;
    for (char c : text->get()) {
      if (c == ' ' || c == '_' || c == '\n') continue;
      if (!std::isxdigit(static_cast<unsigned char>(c))) {
        throw ConfigError(fmt::format("{}: '{}' is not a hexadecimal digit", Where(key), c));
      }
      digits += c;
    }
    if (digits.size() % 2 != 0) throw ConfigError(fmt::format("{}: odd number of hexadecimal digits", Where(key)));
    bytes.reserve(digits.size() / 2);
    for (size_t i = 0; i < digits.size(); i += 2) {
      bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    const std::lock_guard lock(compiled.mutex);
    compiled.bytes.emplace(node, std::make_shared<const std::vector<uint8_t>>(bytes));
    return bytes;
  }
  const auto* array = node->as_array();
  if (array == nullptr) throw ConfigError(fmt::format("{}: expected an array of bytes or a hex string", Where(key)));
  for (const auto& element : *array) {
    const auto* value = element.as_integer();
    if (value == nullptr || value->get() < 0 || value->get() > 0xFF) {
      throw ConfigError(fmt::format("{}: every element must be an integer 0..255", Where(key)));
    }
    bytes.push_back(static_cast<uint8_t>(value->get()));
  }
  return bytes;
}

std::vector<uint64_t> ConfigNode::UnsignedArray(std::string_view key, uint64_t max) const {
  const auto* node = static_cast<const toml::node*>(Lookup(key));
  std::vector<uint64_t> values;
  if (node == nullptr) return values;
  const auto* array = node->as_array();
  if (array == nullptr) throw ConfigError(fmt::format("{}: expected an array of integers", Where(key)));
  for (const auto& element : *array) {
    const std::optional<uint64_t> value = UnsignedValue(element);
    if (!value || *value > max) {
      throw ConfigError(fmt::format("{}: every element must be an integer 0..{:#x}", Where(key), max));
    }
    values.push_back(*value);
  }
  return values;
}

std::vector<std::string> ConfigNode::StringArray(std::string_view key) const {
  const auto* node = static_cast<const toml::node*>(Lookup(key));
  std::vector<std::string> values;
  if (node == nullptr) return values;
  const auto* array = node->as_array();
  if (array == nullptr) throw ConfigError(fmt::format("{}: expected an array of strings", Where(key)));
  for (const auto& element : *array) {
    const auto* value = element.as_string();
    if (value == nullptr) throw ConfigError(fmt::format("{}: every element must be a string", Where(key)));
    values.push_back(value->get());
  }
  return values;
}

ConfigNode ConfigNode::Table(std::string_view key) const {
  const auto* node = static_cast<const toml::node*>(Lookup(key));
  if (node == nullptr) return ConfigNode(owner_, nullptr, Child(key));
  const auto* table = node->as_table();
  if (table == nullptr) throw ConfigError(fmt::format("{}: expected a table", Where(key)));
  owner_->impl_->used.emplace_back(node, Usage::OpenedTable);
  return ConfigNode(owner_, table, Child(key));
}

std::vector<ConfigNode> ConfigNode::TableArray(std::string_view key) const {
  std::vector<ConfigNode> entries;
  const auto* node = static_cast<const toml::node*>(Lookup(key));
  if (node == nullptr) return entries;
  const auto* array = node->as_array();
  if (array == nullptr) throw ConfigError(fmt::format("{}: expected an array of tables ([[{}]])", Where(key), key));
  owner_->impl_->used.emplace_back(node, Usage::OpenedArray);
  size_t index = 0;
  for (const auto& element : *array) {
    const auto* table = element.as_table();
    if (table == nullptr) throw ConfigError(fmt::format("{}: element {} is not a table", Where(key), index));
    entries.push_back(ConfigNode(owner_, table, fmt::format("{}[{}]", Child(key), index)));
    ++index;
  }
  return entries;
}

std::vector<std::string> ConfigNode::Keys() const {
  std::vector<std::string> keys;
  if (table_ == nullptr) return keys;
  for (const auto& [key, node] : *AsTable(table_)) keys.emplace_back(key.str());
  return keys;
}

std::filesystem::path ConfigNode::ResolvePath(const std::string& file) const {
  std::filesystem::path path(file);
  if (path.is_absolute() || owner_->impl_->baseDirectory.empty()) return path;
  return owner_->impl_->baseDirectory / path;
}

namespace {
// A whole file of at most `maxBytes`, or why it cannot be read.
std::optional<std::vector<uint8_t>> ReadLimited(const std::filesystem::path& file, size_t maxBytes, std::string& why) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  if (S_ISDIR(status.st_mode)) {
    why = "it is a directory";
    return std::nullopt;
  }
  // At most one byte past the limit: enough to tell a file that is too large, without reading a device
  // that never ends.
  std::vector<uint8_t> bytes;
  if (S_ISREG(status.st_mode)) bytes.reserve(std::min<uint64_t>(static_cast<uint64_t>(status.st_size), maxBytes) + 1);
  uint8_t buffer[65536];
  while (bytes.size() <= maxBytes) {
    const size_t wanted = std::min<size_t>(sizeof(buffer), maxBytes + 1 - bytes.size());
    const ssize_t got = ::read(fd, buffer, wanted);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      why = std::strerror(errno);
      return std::nullopt;
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  if (bytes.size() > maxBytes) {
    why = fmt::format("larger than {} bytes", maxBytes);
    return std::nullopt;
  }
  return bytes;
}
}  // namespace

std::vector<uint8_t> ReadBinaryFile(const std::filesystem::path& file, size_t maxBytes) {
  std::string why;
  auto bytes = ReadLimited(file, maxBytes, why);
  if (!bytes) throw ConfigError(fmt::format("cannot read '{}': {}", file.string(), why));
  return std::move(*bytes);
}

std::vector<uint8_t> ConfigNode::ReadFile(std::string_view key, const std::string& file, size_t maxBytes) const {
  if (owner_->impl_->embedded && std::filesystem::path(file).is_relative()) {
    const auto [files, count] = EmbeddedPlatformFiles();
    for (size_t i = 0; i < count; ++i) {
      if (file == files[i].name) return std::vector<uint8_t>(files[i].bytes, files[i].bytes + files[i].size);
    }
  }
  try {
    // Read when a boot first needs it and kept with the description: every later boot of the same
    // description gets the same bytes, even if the file changes meanwhile (a tool reads its description
    // again to see a changed file).
    const std::filesystem::path path = ResolvePath(file);
    CompiledValues& compiled = *owner_->impl_->compiled;
    {
      const std::lock_guard lock(compiled.mutex);
      if (auto found = compiled.files.find(path); found != compiled.files.end()) {
        if (found->second->size() > maxBytes) {
          throw ConfigError(fmt::format("cannot read '{}': larger than {} bytes", path.string(), maxBytes));
        }
        return *found->second;
      }
    }
    auto bytes = std::make_shared<const std::vector<uint8_t>>(ReadBinaryFile(path, maxBytes));
    const std::lock_guard lock(compiled.mutex);
    compiled.files.emplace(path, bytes);
    return *bytes;
  } catch (const ConfigError& error) {
    throw ConfigError(fmt::format("{}: {}", Where(key), error.what()));
  }
}


std::vector<std::pair<uint64_t, uint64_t>> ConfigNode::NumberedEntries(uint64_t keyMax, uint64_t valueMax) const {
  std::vector<std::pair<uint64_t, uint64_t>> entries;
  if (table_ == nullptr) return entries;
  entries.reserve(AsTable(table_)->size());
  for (const auto& [tomlKey, node] : *AsTable(table_)) {
    const std::string_view key = tomlKey.str();
    const std::optional<uint64_t> parsed = ParseKeyNumber(key);
    const std::optional<uint64_t> value = UnsignedValue(node);
    if (!parsed || *parsed > keyMax || !value || *value > valueMax) {
      // The readers of one key give the exact error.
      const uint64_t number = KeyNumber(std::string(key), keyMax);
      entries.emplace_back(number, Unsigned(key, 0, valueMax));
      continue;
    }
    owner_->impl_->used.emplace_back(&node, Usage::Read);
    entries.emplace_back(*parsed, *value);
  }
  // One number spelled twice ("0x2E4" and "740") would leave the value to the order of the table: refuse.
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return entries[a].first < entries[b].first; });
  for (size_t i = 1; i < order.size(); ++i) {
    if (entries[order[i]].first != entries[order[i - 1]].first) continue;
    auto keyAt = [&](size_t index) { return std::next(AsTable(table_)->begin(), static_cast<ptrdiff_t>(index))->first.str(); };
    const std::string_view first = keyAt(std::min(order[i], order[i - 1]));
    const std::string_view second = keyAt(std::max(order[i], order[i - 1]));
    throw ConfigError(fmt::format("{}: {:#x} is already given as '{}'", Where(second), entries[order[i]].first, first));
  }
  return entries;
}

uint64_t ConfigNode::KeyNumber(const std::string& key, uint64_t max) const {
  size_t consumed = 0;
  uint64_t value = 0;
  try {
    value = std::stoull(key, &consumed, 0);
  } catch (const std::exception&) {
    consumed = 0;
  }
  if (consumed != key.size() || key.empty() || key[0] == '-') {
    throw ConfigError(fmt::format("{}: the key must be a number such as 0x2E4", Where(key)));
  }
  if (value > max) throw ConfigError(fmt::format("{}: {:#x} is out of range 0..{:#x}", Where(key), value, max));
  return value;
}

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
  return (codepoint >= 0xA1 && codepoint <= 0x499) || (codepoint >= 0x2C5E && codepoint <= 0x3057 && codepoint != 0x3000) ||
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
      throw ConfigError(fmt::format("{}:{}: character U+{:04X} is not allowed in a description (ASCII and most "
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
  return FromString(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()), file.string(),
                    file.parent_path());
}

std::filesystem::path PlatformDescription::DefaultBaseDirectory() { return PEISIM_PLATFORMS_DIR; }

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
  const std::string text(key);
  size_t consumed = 0;
  try {
    return !text.empty() && text[0] != '-' && std::stoull(text, &consumed, 0) == number && consumed == text.size();
  } catch (const std::exception&) {
    return false;
  }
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
  if (split == std::string::npos) throw ConfigError(fmt::format("malformed key '{}': expected table.key", dottedKey));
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

std::shared_ptr<const void> PlatformDescription::CompiledPart(
    const std::type_info& part, const std::function<std::shared_ptr<const void>()>& compile) const {
  CompiledValues& compiled = *impl_->compiled;
  // Parts are added only until the content is checked (the flag is set under the mutex): a boot that sees
  // it set reads them without the lock.
  if (compiled.checked.load(std::memory_order_acquire)) {
    if (auto found = compiled.parts.find(part); found != compiled.parts.end()) return found->second.part;
    return compile();  // a part the checked boots did not need
  }
  {
    const std::lock_guard lock(compiled.mutex);
    if (auto found = compiled.parts.find(part); found != compiled.parts.end() && found->second.inherited) {
      return found->second.part;
    }
  }
  std::vector<std::string> keys;
  impl_->recording = &keys;
  struct StopRecording {
    const PlatformDescription* description;
    ~StopRecording() { description->impl_->recording = nullptr; }
  } stop{this};
  std::shared_ptr<const void> made = compile();
  const std::lock_guard lock(compiled.mutex);
  if (compiled.checked.load(std::memory_order_relaxed)) return made;
  // The first compiled part stays: boots that compiled the same content side by side made the same one.
  auto keyList = std::make_shared<const std::vector<std::string>>(std::move(keys));
  return compiled.parts.emplace(part, CompiledValues::Part{std::move(made), std::move(keyList)}).first->second.part;
}

bool PlatformDescription::Checked() const {
  return impl_->compiled->checked.load(std::memory_order_acquire);
}

void PlatformDescription::CheckAllKeysUsed() const {
  // Devices read the same keys of the same content, so a content checked clean once stays clean: boots of
  // one description (benchmarks, fuzzing, explain's workers) check it once, and later ones read nothing.
  if (Checked()) return;
  std::vector<std::pair<std::string, std::string>> unused;
  std::stable_sort(impl_->used.begin(), impl_->used.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Top-level tables read only by parts inherited from a checked content are unchanged and clean.
  CollectUnused(*impl_->root, nullptr, impl_->used, unused, &impl_->compiled->inheritedKeys);
  if (!unused.empty()) {
    throw ConfigError(fmt::format("{}: unknown key '{}'{}", impl_->origin, unused.front().first,
                                  unused.front().second));
  }
  const std::lock_guard lock(impl_->compiled->mutex);
  impl_->compiled->checked.store(true, std::memory_order_release);
}

void PlatformDescription::ResetUsage() const {
  impl_->used.clear();
  if (Checked()) return;      // nothing is read any more
  impl_->used.reserve(1024);  // a boot of the default platform makes some hundreds of reads
}

std::string PlatformDescription::Origin() const { return impl_->origin; }

}  // namespace sim
