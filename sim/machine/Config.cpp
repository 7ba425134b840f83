// Reading a description: the checked getters of a table, the files it names, its numbered tables.
#include "machine/Config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "machine/DescriptionTree.h"
#include "machine/NumberText.h"

namespace sim {

namespace {
// A 64-bit register value with bit 63 set has no TOML integer form (TOML integers are signed), so
// every unsigned value may also be written as a string holding the number ("0x8000000000000000").
std::optional<uint64_t> UnsignedValue(const toml::node& node) {
  // A negative integer gives nullopt, the same result as a node of the wrong type, so a caller
  // that wants to tell the two apart has to look at the node again, as Unsigned does.
  if (const auto* integer = node.as_integer()) {
    if (integer->get() < 0) return std::nullopt;
    return static_cast<uint64_t>(integer->get());
  }
  if (const auto* text = node.as_string()) {
    // Underscores are dropped before parsing, so that a string may group its digits as a TOML
    // integer may: "1_000" is parsed as "1000".
    std::string digits;
    for (char c : text->get()) {
      if (c != '_') digits += c;
    }
    return ParseNumber(digits);
  }
  return std::nullopt;
}
}  // namespace

// --- ConfigNode --------------------------------------------------------------------------------------------

const void* ConfigNode::Lookup(std::string_view key) const {
  // A view of a missing table holds a null pointer. Returning null here is what makes the getters
  // built on Lookup give their fallback or an empty result for it.
  if (table_ == nullptr) return nullptr;
  // Both records are made before the search, so a key that turns out to be absent is noted too: a
  // part that took the fallback depends on that key staying absent.
  RecordTopLevel(key);
  owner_->impl_->lookedUp.emplace_back(table_, key);
  const toml::node* node = AsTable(table_)->get(key);
  if (node != nullptr) owner_->impl_->used.emplace_back(node, Usage::Read);
  return node;
}

// Keys of the root table have an empty parent path and stand alone; deeper ones are joined with a
// dot, so "c" under "a.b" becomes "a.b.c".
std::string ConfigNode::Child(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

// The place is left out when there is no table, when the key is missing or when it was set by a
// program; the message then starts at "key '...'".
std::string ConfigNode::Where(std::string_view key) const {
  const std::string place = table_ != nullptr ? PlaceOf(owner_->impl_->origin, *AsTable(table_), key) : "";
  return fmt::format("{}key '{}'", place.empty() ? "" : place + ": ", Child(key));
}

// The lookup is recorded but nothing is added to `used`, so asking whether a key exists does not
// count as reading it. A getter still has to be called for that.
bool ConfigNode::Has(std::string_view key) const {
  if (table_ == nullptr) return false;
  RecordTopLevel(key);
  owner_->impl_->lookedUp.emplace_back(table_, key);
  return AsTable(table_)->contains(key);
}

// The fallback is returned as given, without a check against `max`.
uint64_t ConfigNode::Unsigned(std::string_view key, uint64_t fallback, uint64_t max) const {
  const auto* node = static_cast<const toml::node*>(Lookup(key));
  if (node == nullptr) return fallback;
  const std::optional<uint64_t> number = UnsignedValue(*node);
  // An integer without a number can only be a negative one. It is let through here so that it is
  // reported as out of range and not as a wrong type.
  if (node->as_integer() == nullptr && !number) {
    throw ConfigError(
        fmt::format("{}: expected an integer (or a string such as \"0x8000000000000000\")", Where(key)));
  }
  if (!number || *number > max) {
    // A missing number implies an integer node at this point, so `*number` is only evaluated for a
    // string that parsed. With max 0xFF, -1 is reported as "value -1" and the string "0x100" as
    // "value 0x100".
    const std::string text =
        node->as_integer() ? fmt::to_string(node->as_integer()->get()) : fmt::format("{:#x}", *number);
    throw ConfigError(fmt::format("{}: value {} out of range 0..{:#x}", Where(key), text, max));
  }
  return *number;
}

// Only a TOML integer is accepted, not the string form Unsigned takes. Both bounds are inclusive,
// and the fallback is not checked against them.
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

// The fallback stands for a missing key only; a string that is present but empty is returned as it
// is.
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
      // The compiled values are shared between boots, hence the lock. Lookup has already marked
      // the key as read, so a hit here still counts for the unknown-key check.
      const std::lock_guard lock(compiled.mutex);
      if (auto found = compiled.bytes.find(node); found != compiled.bytes.end()) return *found->second;
    }
    std::string digits;
    for (char c : text->get()) {
      // Only these three separators are skipped. Any other character that is not a hex digit is
      // refused, including a tab or the "x" of a "0x" prefix.
      if (c == ' ' || c == '_' || c == '\n') continue;
      if (!std::isxdigit(static_cast<unsigned char>(c))) {
        throw ConfigError(fmt::format("{}: '{}' is not a hexadecimal digit", Where(key), c));
      }
      digits += c;
    }
    // Counted after the separators are gone, so their position does not matter: "0A f" leaves
    // three digits and is refused. The loop below relies on an even count to take whole pairs.
    if (digits.size() % 2 != 0)
      throw ConfigError(fmt::format("{}: odd number of hexadecimal digits", Where(key)));
    bytes.reserve(digits.size() / 2);
    // Each pair becomes one byte in the order written: "0A ff" is reduced to "0Aff" and gives
    // 0x0A, 0xFF.
    for (size_t i = 0; i < digits.size(); i += 2) {
      bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    // The lock was not held while decoding, so two threads may decode the same text. emplace keeps
    // the first entry, and both hold equal bytes.
    const std::lock_guard lock(compiled.mutex);
    compiled.bytes.emplace(node, std::make_shared<const std::vector<uint8_t>>(bytes));
    return bytes;
  }
  const auto* array = node->as_array();
  if (array == nullptr)
    throw ConfigError(fmt::format("{}: expected an array of bytes or a hex string", Where(key)));
  // The array form is converted on each call and not kept. Its elements must be TOML integers; a
  // number written as a string is refused here, unlike in UnsignedArray.
  for (const auto& element : *array) {
    const auto* value = element.as_integer();
    if (value == nullptr || value->get() < 0 || value->get() > 0xFF) {
      throw ConfigError(fmt::format("{}: every element must be an integer 0..255", Where(key)));
    }
    bytes.push_back(static_cast<uint8_t>(value->get()));
  }
  return bytes;
}

// A missing key and an empty array both give an empty vector. Elements go through UnsignedValue,
// so integers and number strings may be mixed.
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
  // The empty view keeps the owner and the full path, so getters and nested Table calls on it
  // still work and give fallbacks.
  if (node == nullptr) return ConfigNode(owner_, nullptr, Child(key));
  const auto* table = node->as_table();
  if (table == nullptr) throw ConfigError(fmt::format("{}: expected a table", Where(key)));
  // Lookup has just recorded this node as Read. The last record counts, so this one must come
  // after it for the table's own keys to be checked one by one.
  owner_->impl_->used.emplace_back(node, Usage::OpenedTable);
  return ConfigNode(owner_, table, Child(key));
}

std::vector<ConfigNode> ConfigNode::TableArray(std::string_view key) const {
  std::vector<ConfigNode> entries;
  const auto* node = static_cast<const toml::node*>(Lookup(key));
  if (node == nullptr) return entries;
  const auto* array = node->as_array();
  if (array == nullptr)
    throw ConfigError(fmt::format("{}: expected an array of tables ([[{}]])", Where(key), key));
  owner_->impl_->used.emplace_back(node, Usage::OpenedArray);
  size_t index = 0;
  for (const auto& element : *array) {
    const auto* table = element.as_table();
    if (table == nullptr) throw ConfigError(fmt::format("{}: element {} is not a table", Where(key), index));
    // The index becomes part of the path, giving "key[0]" for the first entry and "key[0].name"
    // for a key inside it. GivenOnCommandLine relies on this form.
    entries.push_back(ConfigNode(owner_, table, fmt::format("{}[{}]", Child(key), index)));
    ++index;
  }
  return entries;
}

std::vector<std::string> ConfigNode::Keys() const {
  std::vector<std::string> keys;
  if (table_ == nullptr) return keys;
  // toml++ keeps a table sorted by key text, so the order is not numeric: "0x10" comes before
  // "0x2".
  for (const auto& [key, node] : *AsTable(table_)) keys.emplace_back(key.str());
  return keys;
}

bool ConfigNode::GivenOnCommandLine(std::string_view key) const {
  const std::string path = Child(key);
  for (const std::string& given : owner_->impl_->commandLineKeys) {
    // A given key covers itself and all below it, but only at a path boundary: "a.b" covers
    // "a.b.c" and "a.b[0]" but not "a.bc". The character after the prefix is looked at only when
    // the path is longer than the given key.
    if (path.compare(0, given.size(), given) != 0) continue;
    if (path.size() == given.size() || path[given.size()] == '.' || path[given.size()] == '[') return true;
  }
  return false;
}

std::filesystem::path ConfigNode::ResolvePath(std::string_view key, const std::string& file) const {
  std::filesystem::path path(file);
  // An absolute path, or any path when there is no base directory, is left alone. A relative one
  // that stays unchanged is resolved by the system against the current folder.
  if (path.is_absolute() || owner_->impl_->baseDirectory.empty() || GivenOnCommandLine(key)) return path;
  return owner_->impl_->baseDirectory / path;
}

// Failure is reported through `why`, which is set only when nullopt is returned. An empty file is
// a success with an empty vector.
std::optional<std::vector<uint8_t>> ReadLimited(const std::filesystem::path& file, size_t maxBytes,
                                                std::string& why) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  // Closes the descriptor on every way out, including an exception from a vector that cannot grow.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  // Opening a directory read-only succeeds, so it has to be told apart here to give a clear
  // reason.
  if (S_ISDIR(status.st_mode)) {
    why = "it is a directory";
    return std::nullopt;
  }
  // At most one byte past the limit: enough to tell a file that is too large, without reading a device
  // that never ends.
  std::vector<uint8_t> bytes;
  // Only a regular file has a size worth reserving for. It is merely a hint: the loop below
  // decides how much is read, even if the file grows meanwhile.
  if (S_ISREG(status.st_mode))
    bytes.reserve(std::min<uint64_t>(static_cast<uint64_t>(status.st_size), maxBytes) + 1);
  uint8_t buffer[65536];
  while (bytes.size() <= maxBytes) {
    // With maxBytes 100 the first read asks for 101 bytes. A file of exactly 100 then gets one
    // more read of 1 byte, which returns 0 and ends the loop; a longer one reaches 101 and is
    // refused.
    const size_t wanted = std::min<size_t>(sizeof(buffer), maxBytes + 1 - bytes.size());
    const ssize_t got = ::read(fd, buffer, wanted);
    // A read interrupted by a signal before any data arrived is not an error and is repeated.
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

std::vector<uint8_t> ReadBinaryFile(const std::filesystem::path& file, size_t maxBytes) {
  std::string why;
  auto bytes = ReadLimited(file, maxBytes, why);
  if (!bytes) throw ConfigError(fmt::format("{}: cannot read: {}", file.string(), why));
  return std::move(*bytes);
}

std::vector<uint8_t> ConfigNode::ReadFile(std::string_view key, const std::string& file,
                                          size_t maxBytes) const {
  // Compiled-in files serve only the names the default description itself gives. The name must
  // match exactly; otherwise the file is looked for on disk like any other.
  if (owner_->impl_->embedded && std::filesystem::path(file).is_relative() && !GivenOnCommandLine(key)) {
    const auto [files, count] = EmbeddedPlatformFiles();
    for (size_t i = 0; i < count; ++i) {
      if (file == files[i].name) return std::vector<uint8_t>(files[i].bytes, files[i].bytes + files[i].size);
    }
  }
  try {
    // Read when a boot first needs it and kept with the description: every later boot of the same
    // description gets the same bytes, even if the file changes meanwhile (a tool reads its description
    // again to see a changed file).
    const std::filesystem::path path = ResolvePath(key, file);
    CompiledValues& compiled = *owner_->impl_->compiled;
    {
      const std::lock_guard lock(compiled.mutex);
      if (auto found = compiled.files.find(path); found != compiled.files.end()) {
        // The entry may have been stored by a call with a larger limit, so this caller's own limit
        // is applied again.
        if (found->second->size() > maxBytes) {
          throw ConfigError(fmt::format("{}: cannot read: larger than {} bytes", path.string(), maxBytes));
        }
        return *found->second;
      }
    }
    // The file is read without holding the mutex, so a slow one does not block other users of the
    // compiled values.
    auto bytes = std::make_shared<const std::vector<uint8_t>>(ReadBinaryFile(path, maxBytes));
    const std::lock_guard lock(compiled.mutex);
    compiled.files.emplace(path, bytes);
    return *bytes;
  } catch (const ConfigError& error) {
    // Adds the place and name of the key in front of the message, which so far names only the
    // file. The size error for a kept file passes through here as well.
    throw ConfigError(fmt::format("{}: {}", Where(key), error.what()));
  }
}

std::vector<std::pair<uint64_t, uint64_t>> ConfigNode::NumberedEntries(uint64_t keyMax,
                                                                       uint64_t valueMax) const {
  std::vector<std::pair<uint64_t, uint64_t>> entries;
  if (table_ == nullptr) return entries;
  entries.reserve(AsTable(table_)->size());
  for (const auto& [tomlKey, node] : *AsTable(table_)) {
    const std::string_view key = tomlKey.str();
    const std::optional<uint64_t> parsed = ParseNumber(key);
    const std::optional<uint64_t> value = UnsignedValue(node);
    // Whatever fails this quick test makes one of the two calls below throw: KeyNumber for the
    // key, which is tried first, or Unsigned for the value.
    if (!parsed || *parsed > keyMax || !value || *value > valueMax) {
      // The readers of one key give the exact error.
      const uint64_t number = KeyNumber(std::string(key), keyMax);
      entries.emplace_back(number, Unsigned(key, 0, valueMax));
      continue;
    }
    // Marks the entry as read directly, since the walk already has the node and needs no Lookup by
    // key.
    owner_->impl_->used.emplace_back(&node, Usage::Read);
    entries.emplace_back(*parsed, *value);
  }
  // One number spelled twice ("0x2E4" and "740") would leave the value to the order of the table: refuse.
  std::vector<size_t> order(entries.size());
  // Indexes are sorted instead of the entries, so the result keeps the table's order and entry i
  // still belongs to the i-th key of the table, which keyAt depends on.
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return entries[a].first < entries[b].first; });
  // After sorting, equal numbers are neighbours, so comparing each with the one before finds every
  // duplicate.
  for (size_t i = 1; i < order.size(); ++i) {
    if (entries[order[i]].first != entries[order[i - 1]].first) continue;
    auto keyAt = [&](size_t index) {
      return std::next(AsTable(table_)->begin(), static_cast<ptrdiff_t>(index))->first.str();
    };
    // The sort may put equal numbers in either order; min and max restore the table's. For "0x2E4"
    // and "740" the error is placed at "740" and says 0x2e4 is already given as '0x2E4'.
    const std::string_view first = keyAt(std::min(order[i], order[i - 1]));
    const std::string_view second = keyAt(std::max(order[i], order[i - 1]));
    throw ConfigError(
        fmt::format("{}: {:#x} is already given as '{}'", Where(second), entries[order[i]].first, first));
  }
  return entries;
}

// `max` is inclusive. The key text is passed on to Where unchanged, so the error can find the line
// on which it was written.
uint64_t ConfigNode::KeyNumber(const std::string& key, uint64_t max) const {
  const std::optional<uint64_t> parsed = ParseNumber(key);
  if (!parsed) throw ConfigError(fmt::format("{}: the key must be a number such as 0x2E4", Where(key)));
  const uint64_t value = *parsed;
  if (value > max)
    throw ConfigError(fmt::format("{}: {:#x} is out of range 0..{:#x}", Where(key), value, max));
  return value;
}

}  // namespace sim
