// The platform description: a TOML document whose every key is read by exactly one device. Reading is
// checked (types, ranges) and tracked, so that a key nobody reads is reported as unknown.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace sim {

// A bad platform description or option: the message says what and where.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PlatformDescription;

// The largest file a description or an option may name: far above any real input (descriptions, Setup
// images, the flash microcode region), so that only a wrong file is refused.
inline constexpr size_t kMaxInputFileBytes = 16u << 20;

// Reads a whole file of at most `maxBytes`; throws ConfigError naming it when it cannot be read, is a
// directory or is larger (a device such as /dev/zero is never read past the limit).
std::vector<uint8_t> ReadBinaryFile(const std::filesystem::path& file, size_t maxBytes = kMaxInputFileBytes);

// A view of one table of the description. Getters mark the key as read and throw ConfigError for a wrong
// type or an out-of-range value; a missing key gives the fallback.
class ConfigNode {
 public:
  bool Has(std::string_view key) const;
  uint64_t Unsigned(std::string_view key, uint64_t fallback, uint64_t max = UINT64_MAX) const;
  int64_t Signed(std::string_view key, int64_t fallback, int64_t min, int64_t max) const;
  bool Bool(std::string_view key, bool fallback) const;
  std::string String(std::string_view key, std::string_view fallback) const;
  std::optional<std::string> OptionalString(std::string_view key) const;
  // An array of integers 0..255, or a string of hexadecimal digit pairs (spaces allowed).
  std::optional<std::vector<uint8_t>> Bytes(std::string_view key) const;
  std::vector<uint64_t> UnsignedArray(std::string_view key, uint64_t max = UINT64_MAX) const;
  std::vector<std::string> StringArray(std::string_view key) const;
  ConfigNode Table(std::string_view key) const;                    // empty view when missing
  std::vector<ConfigNode> TableArray(std::string_view key) const;  // [[key]] entries
  // Keys of this table, for tables keyed by number (offsets, register indexes). Not marked read.
  std::vector<std::string> Keys() const;
  bool Exists() const { return table_ != nullptr; }
  // For a part of the machine whose settings follow a top-level table it does not read itself (through
  // another device): a change of that table compiles the part again.
  void DependsOn(std::string_view topLevelKey) const { RecordTopLevel(topLevelKey); }
  std::string Path() const { return path_; }
  std::string Where(std::string_view key) const;  // "file.toml:12:1: key 'a.b'"
  // The file `key` of this table names: relative to the description's own folder, or to the current one
  // when the key was given on the command line (--define, --setup), as any file named there is.
  std::filesystem::path ResolvePath(std::string_view key, const std::string& file) const;
  // The bytes of a file named by `key` of this table. The default description's own files are compiled
  // into the tools, so it boots wherever they run.
  std::vector<uint8_t> ReadFile(std::string_view key, const std::string& file,
                                size_t maxBytes = kMaxInputFileBytes) const;

  // Parses a key such as "0x2E4" or "42" as a number; throws ConfigError naming this table otherwise.
  uint64_t KeyNumber(const std::string& key, uint64_t max) const;
  // Every entry of a table keyed by number, as (number, value) pairs: the same checks and errors as
  // KeyNumber and Unsigned, in one walk of the table (descriptions set dozens of Setup bytes and registers).
  std::vector<std::pair<uint64_t, uint64_t>> NumberedEntries(uint64_t keyMax, uint64_t valueMax) const;

 private:
  friend class PlatformDescription;
  ConfigNode(const PlatformDescription* owner, const void* table, std::string path)
      : owner_(owner), table_(table), path_(std::move(path)) {}
  const void* Lookup(std::string_view key) const;
  // While a part of the machine compiles, the top-level keys it looks at are recorded (see Compiled).
  void RecordTopLevel(std::string_view key) const;

  std::string Child(std::string_view key) const;
  bool GivenOnCommandLine(std::string_view key) const;

  const PlatformDescription* owner_ = nullptr;
  const void* table_ = nullptr;  // toml::table
  std::string path_;
};

class PlatformDescription {
 public:
  static PlatformDescription FromFile(const std::filesystem::path& file);
  static PlatformDescription FromString(std::string_view text, std::string origin,
                                        std::filesystem::path baseDirectory = {});
  // The description compiled into the tools. Files it names resolve against the source's platforms/
  // folder, as they would if the same text were read from platforms/default.toml.
  static PlatformDescription Default();
  static std::string_view DefaultText();
  // The folder the default description's file names are relative to (the source tree's platforms/).
  static std::filesystem::path DefaultBaseDirectory();

  PlatformDescription(PlatformDescription&&) noexcept;
  PlatformDescription& operator=(PlatformDescription&&) noexcept;
  PlatformDescription(const PlatformDescription&);
  ~PlatformDescription();

  // Where the relative file names a changed key holds are: beside the description, or (for a value given
  // on the command line) in the current folder.
  enum class FileNames : uint8_t { RelativeToDescription, RelativeToCurrentFolder };
  // Sets a dotted key (a.b.c) to a value written as TOML ("1", "0x2E", "true", "\"text\"", "[1, 2]");
  // a value that is not valid TOML is taken as a string.
  void Define(const std::string& dottedKey, const std::string& value,
              FileNames names = FileNames::RelativeToDescription);
  // Sets a key that names a file to `name` (a string, as it is) and hands over the file's bytes, read
  // already: every boot takes these bytes and never opens the file (a pipe can be read only once).
  void DefineFile(const std::string& dottedKey, const std::string& name, std::vector<uint8_t> bytes);
  // For tables keyed by number (setup.bytes, msr): sets the entry for `number` after removing every other
  // spelling of it ("0x1E6", "486"), so that the new value is the one a device reads.
  void DefineNumbered(const std::string& tableKey, uint64_t number, uint64_t value);
  void RemoveNumbered(const std::string& tableKey, uint64_t number);
  // Removes a dotted key (a value or a whole table); nothing when it is missing.
  void Remove(const std::string& dottedKey);
  ConfigNode Root() const;
  // A part of the machine worked out from this description's content once (a device's settings, checked
  // and laid out) and shared, unchangeable, by every boot and copy of the same content: `compile` reads
  // the description as the part's device would and returns the part. Until a boot of the content has
  // passed the key check, every call compiles afresh, so that the check sees every key read and a bad
  // description fails with the same error at the same point of every boot. A change of a checked
  // description keeps the parts that looked at no top-level key it changes; the others compile again.
  template <typename Part, typename Compile>
  std::shared_ptr<const Part> Compiled(Compile&& compile) const {
    return std::static_pointer_cast<const Part>(CompiledPart(
        typeid(Part),
        [&]() -> std::shared_ptr<const void> { return std::make_shared<const Part>(compile()); }));
  }
  // Whether the content has passed the key check: a boot then builds its machine from the compiled parts
  // alone.
  bool Checked() const;
  // Throws ConfigError for the first key no device read.
  void CheckAllKeysUsed() const;
  void ResetUsage() const;
  std::string Origin() const;

 private:
  friend class ConfigNode;
  struct Impl;
  explicit PlatformDescription(std::unique_ptr<Impl> impl);
  // Every change (under one top-level key): compiled values of the old content dropped but for the parts
  // that did not look at that key, a shared tree copied first.
  void BeginChange(const std::string& topLevelKey);
  // The toml::table at a dotted key, the tree made unshared first; null when missing and not `create`d.
  void* MutableTable(const std::string& dottedKey, bool create);
  std::shared_ptr<const void> CompiledPart(const std::type_info& part,
                                           const std::function<std::shared_ptr<const void>()>& compile) const;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
