// The compiled parts of a description and its key check: each part worked out once per content and the
// top-level keys it looked at, and the keys no part read.
#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <iterator>
#include <mutex>

#include "machine/Config.h"
#include "machine/DescriptionTree.h"
#include "machine/NearestName.h"

namespace sim {

namespace {
// The last usage of a node in a list stably sorted by node.
const std::pair<const toml::node*, Usage>* FindUsage(const UsageList& used, const toml::node* node) {
  auto it = std::upper_bound(used.begin(), used.end(), node, [](const toml::node* wanted, const auto& entry) {
    return wanted < entry.first;
  });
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

// A key no part read: its table and name, and its path in the tree ("a.b[2].c").
struct UnusedKey {
  const toml::table* table;
  std::string_view key;
  std::string path;
};

void CollectUnused(const toml::table& table, const PathPart* prefix, const UsageList& used,
                   std::vector<UnusedKey>& unused, const std::vector<std::string_view>* skipped = nullptr) {
  for (const auto& [key, node] : table) {
    if (skipped != nullptr && std::find(skipped->begin(), skipped->end(), key.str()) != skipped->end())
      continue;
    const auto* it = FindUsage(used, &node);
    if (it != nullptr && it->second == Usage::Read) continue;
    const PathPart path{prefix, key.str(), 0};
    if (const auto* child = node.as_table();
        child != nullptr && it != nullptr && it->second == Usage::OpenedTable) {
      CollectUnused(*child, &path, used, unused);
      continue;
    }
    if (const auto* array = node.as_array();
        array != nullptr && it != nullptr && it->second == Usage::OpenedArray) {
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
    unused.push_back(UnusedKey{&table, key.str(), PathText(&path)});
  }
}
}  // namespace

void ConfigNode::RecordTopLevel(std::string_view key) const {
  std::vector<std::string>* recording = owner_ != nullptr ? owner_->impl_->recording : nullptr;
  if (recording == nullptr || table_ != owner_->impl_->root.get()) return;
  if (std::find(recording->begin(), recording->end(), key) == recording->end()) recording->emplace_back(key);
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
  return compiled.parts.emplace(part, CompiledValues::Part{std::move(made), std::move(keyList)})
      .first->second.part;
}

bool PlatformDescription::Checked() const {
  return impl_->compiled->checked.load(std::memory_order_acquire);
}

void PlatformDescription::CheckAllKeysUsed() const {
  // Devices read the same keys of the same content, so a content checked clean once stays clean: boots of
  // one description (benchmarks, fuzzing, explain's workers) check it once, and later ones read nothing.
  if (Checked()) return;
  std::vector<UnusedKey> unused;
  std::stable_sort(impl_->used.begin(), impl_->used.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Top-level tables read only by parts inherited from a checked content are unchanged and clean.
  CollectUnused(*impl_->root, nullptr, impl_->used, unused, &impl_->compiled->inheritedKeys);
  if (!unused.empty()) {
    const UnusedKey& first = unused.front();
    const std::string place = PlaceOf(impl_->origin, *first.table, first.key);
    // The keys the parts looked up in the same table: a misspelt key is near one of them.
    std::vector<std::string> known;
    for (const auto& [table, key] : impl_->lookedUp) {
      if (table == first.table && key != first.key &&
          std::find(known.begin(), known.end(), key) == known.end())
        known.push_back(key);
    }
    const std::string nearest = NearestName(first.key, known);
    throw ConfigError(fmt::format("{}: unknown key '{}'{}; see docs/platform-description.md",
                                  place.empty() ? impl_->origin : place, first.path,
                                  nearest.empty() ? "" : fmt::format(" (did you mean '{}'?)", nearest)));
  }
  const std::lock_guard lock(impl_->compiled->mutex);
  impl_->compiled->checked.store(true, std::memory_order_release);
}

void PlatformDescription::ResetUsage() const {
  impl_->used.clear();
  impl_->lookedUp.clear();
  if (Checked()) return;  // nothing is read any more
  // A boot of the default platform makes some hundreds of reads.
  impl_->used.reserve(1024);
  impl_->lookedUp.reserve(1024);
}

}  // namespace sim
