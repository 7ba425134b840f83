/*
 * Boots the module's PE32 image under QEMU with IA32 firmware and shapes what comes back as a
 * sim::BootResult, so the printing and comparing code serves it as well. BootInEmulator checks
 * what is installed and built, writes the inputs as JSON into a private work folder, runs a Python
 * harness on them and reads back the blocks and a description of the emulated platform.
 * PrintEmulatedDiff then boots that description in the simulator, evens out addresses that differ
 * by placement alone, and lists what is left. Parts of the caller's description that the emulator
 * cannot take are collected by name and reported with the result.
 */
#include "QemuFoundation.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>

#include "Commands.h"
#include "Compare.h"
#include "frame/PolicyPass.h"
#include "machine/Machine.h"
#include "modules/PcdDatabase.h"
#include "modules/VariableStore.h"
#include "reports/PolicyLayout.h"
#include "security/Enclave.h"
#include "services/Guids.h"

// Handed to the spawned harness, so it runs with this process's environment, PATH included.
extern char** environ;

namespace peisim {

namespace {

constexpr const char* kInstall = "apt-get install qemu-system-x86 ovmf-ia32";
constexpr const char* kFirmwareCode = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd";
constexpr const char* kFirmwareVariables = "/usr/share/OVMF/OVMF32_VARS_4M.fd";

// Address fields that do not point at a block: both machines put these things elsewhere.
const char* const kForeignAddressFields[] = {"MicrocodePatchAddress", "EcAccessCallback"};

// A private folder for one emulated boot, removed with everything in it.
struct WorkFolder {
  std::filesystem::path path;
  WorkFolder() {
    // mkdtemp replaces the six X's in the buffer itself, so the pattern is a writable string and
    // holds the real folder name afterwards. On failure the constructor throws and there is
    // nothing to remove.
    std::string pattern = (std::filesystem::temp_directory_path() / "peisim-qemu-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a work folder");
    path = pattern;
  }
  ~WorkFolder() {
    // The overload with an error code does not report a failed removal by throwing, which a
    // destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  // A copy would remove the folder while the other object still uses it. Sharing goes through a
  // shared_ptr instead.
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
};

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  // With PATH unset, the two usual system folders are searched.
  std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    // Empty entries of PATH are skipped, so the current folder is not searched through them.
    if (!folder.empty() && ::access((std::filesystem::path(folder) / program).c_str(), X_OK) == 0)
      return true;
  }
  return false;
}

void RequireEmulator() {
  if (!OnPath("qemu-system-i386") || !std::filesystem::exists(kFirmwareCode) ||
      !std::filesystem::exists(kFirmwareVariables)) {
    throw sim::ConfigError(
        fmt::format("--foundation qemu needs the emulator and its IA32 firmware: {}", kInstall));
  }
}

struct BuiltFiles {
  std::string harness;
  std::string image;
  std::string modules;
  std::string firmwareCache;  // where built firmware is kept, by the digest of its images
};

// Building the firmware (the modules placed in its volume, the volume compressed again) is most of an
// emulated boot: it is kept between runs, keyed by the digests of the images that went in, under
// $XDG_CACHE_HOME/peisim/qemu-firmware when that is set, in the build tree otherwise.
[[maybe_unused]] std::string FirmwareCacheFolder(const std::string& buildTree) {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  // A relative or empty value is ignored, and the cache then falls back to the build tree's
  // folder.
  if (cache != nullptr && cache[0] == '/')
    return (std::filesystem::path(cache) / "peisim" / "qemu-firmware").string();
  return buildTree;
}

BuiltFiles RequireBuiltFiles() {
#if defined(PEISIM_QEMU_HARNESS) && defined(PEISIM_QEMU_MODULES) && defined(PEISIM_DEFAULT_IMAGE) && \
    defined(PEISIM_QEMU_FIRMWARE_CACHE)
  // The members are filled by position and all are strings, so a swapped pair would still compile:
  // keep the order of BuiltFiles.
  BuiltFiles files{PEISIM_QEMU_HARNESS, PEISIM_DEFAULT_IMAGE, PEISIM_QEMU_MODULES,
                   FirmwareCacheFolder(PEISIM_QEMU_FIRMWARE_CACHE)};
  // The modules folder is checked through one file it must hold. The firmware cache is left out,
  // since it need not exist before the first run.
  for (const std::string& file : {files.harness, files.image, files.modules + "/PolicyReaderPeim.efi"}) {
    if (!std::filesystem::exists(file)) {
      throw sim::ConfigError(fmt::format("--foundation qemu needs {}: build the host tree first", file));
    }
  }
  return files;
#else
  // A build without these files still offers the option; it is refused here, at run time.
  throw sim::ConfigError(
      "--foundation qemu needs the module's PE32 image and the emulator's test modules, which this build "
      "lacks (install g++-mingw-w64-i686 and rebuild)");
#endif
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  return BytesHex(bytes);
}

nlohmann::json VariableJson(const sim::VariableStore::Variable& variable) {
  // Each UTF-16 unit is narrowed to a char, which keeps ASCII names intact, as the names passed in
  // below are.
  std::string name(variable.name.begin(), variable.name.end());
  return {{"name", name},
          {"guid", sim::GuidText::Format(variable.guid.data())},
          {"data", Hex(variable.data)},
          {"attributes", variable.attributes}};
}

// The inputs the emulator takes, and the description's tables it cannot take.
nlohmann::json EmulatorInputs(const sim::PlatformDescription& description,
                              std::vector<std::string>& notApplied) {
  // Built to resolve the description into its variable store and TPM; it is not booted here.
  const sim::Machine machine(description);
  const sim::ConfigNode root = description.Root();
  nlohmann::json inputs;
  // Stays null when there is no variable store or no Setup variable in it, which the harness can
  // tell from a Setup with data.
  inputs["setup"] = nullptr;
  inputs["variables"] = nlohmann::json::array();
  if (const auto* store = machine.Find<sim::VariableStore>()) {
    // Copies the EFI_GUID into the 16-byte array that the store's lookup takes.
    auto guid = [](const EFI_GUID& value) {
      std::array<uint8_t, 16> bytes;
      std::memcpy(bytes.data(), &value, 16);
      return bytes;
    };
    if (const auto* setup = store->Find(u"Setup", guid(kSetupVariableGuid)))
      inputs["setup"] = Hex(setup->data);
    for (const auto& [name, vendor] : {std::pair{u"VeskSvnSetup", guid(kLaunchSvnVariableGuid)},
                                       std::pair{u"QivSetupVariable", guid(kEnclaveSetupVariableGuid)}}) {
      if (const auto* variable = store->Find(name, vendor))
        inputs["variables"].push_back(VariableJson(*variable));
    }
  }
  inputs["policy_flags"] = root.Table("policy").Unsigned("flags", 0, 0xFF);
  const auto cpuid = root.Table("cpu").UnsignedArray("cpuid1", 0xFFFFFFFF);
  // The first cpuid1 value is the signature, and 0x663 stands in when the list is empty.
  inputs["signature"] = cpuid.empty() ? 0x663 : cpuid[0];

  inputs["tpm"] = nullptr;
  const std::string instance = sim::PlatformTpmInstance(machine);
  const sim::ConfigNode tpm = root.Table("tpm");
  const std::string backend = tpm.String("backend", "builtin");
  bool tpmApplied = false;
  // The TPM goes in when it is a 1.2 or 2.0 part on the swtpm backend with both NV flags true,
  // which is their default. Otherwise "tpm" stays null and the loop below reports why.
  if ((instance == "tpm12" || instance == "tpm2") && backend == "swtpm" && tpm.Bool("nv_written", true) &&
      tpm.Bool("nv_read_auth", true)) {
    nlohmann::json index = {{"family", instance}, {"nv_data", nullptr}};
    if (tpm.Bool("nv_defined", true)) {
      // A null "nv_data" means the index is not defined. A defined index without data of its own
      // gets eight bytes, a 2 followed by seven zeros.
      index["nv_data"] = Hex(tpm.Bytes("nv_data").value_or(std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0}));
    }
    inputs["tpm"] = index;
    tpmApplied = true;
  }

  // Tables the emulator takes whole, or in part (named with what is left out).
  const std::map<std::string, std::string> partly = {
      {"cpu", "cpu (all but the signature)"},
      {"pcd", "pcd (all but token 11)"},
  };
  // A variable service that comes only after the pass is the module's place in the a-priori list there:
  // the firmware installs its service after memory, when the a-priori module's pass has run.
  const std::string variableInstall = root.Table("ppis").Table("variable_service").String("install", "entry");
  const bool apriori = variableInstall == "after_pass" || variableInstall == "never";
  if (apriori) inputs["placement"] = "apriori";
  for (const std::string& key : root.Keys()) {
    // These tables are not reported: what the emulator needs of them is already in the inputs.
    if (key == "platform" || key == "setup" || key == "variable" || key == "policy") continue;
    // The ppis table counts as applied when variable_service is its sole key. Any other key in it
    // puts the whole table on the list.
    if (key == "ppis" && apriori && root.Table("ppis").Keys() == std::vector<std::string>{"variable_service"})
      continue;
    // A present service is what the firmware offers anyway, so the table is reported just when it
    // switches the service off.
    if (key == "variable_service" && root.Table(key).Bool("present", true)) continue;
    if (key == "tpm" || key == "tis" || key == "tpm2_submit") {
      // Three tables describe one TPM, so at most the "tpm" one adds a line, and none does when
      // the TPM went in or the platform has none.
      if (tpmApplied || instance == "none" || key != "tpm") continue;
      notApplied.push_back(
          instance == "tpm12" || instance == "tpm2"
              ? "tpm (it goes in with --tpm swtpm, its index defined and written or not defined)"
              : "tpm (" + instance + ": only a TPM 1.2 or 2.0 goes in)");
      continue;
    }
    const auto it = partly.find(key);
    notApplied.push_back(it != partly.end() ? it->second : key);
  }
  if (!tpmApplied) {
    // PCD token 11 reaches the module as the firmware answers it, not as the description names it.
    for (auto& entry : notApplied) {
      if (entry == "pcd (all but token 11)") entry = "pcd";
    }
  }
  return inputs;
}

// Runs the harness to its end and returns its exit status, with what it wrote to standard error in
// `errors`. The boot itself comes back through boot.json in the work folder.
int RunHarness(const BuiltFiles& files, const std::filesystem::path& work, std::string* errors) {
  const std::vector<std::string> arguments = {"python3",
                                              files.harness,
                                              "--inputs",
                                              (work / "inputs.json").string(),
                                              "--out",
                                              (work / "boot.json").string(),
                                              "--work",
                                              (work / "emulator").string(),
                                              "--module",
                                              files.image,
                                              "--modules",
                                              files.modules,
                                              "--firmware-cache",
                                              files.firmwareCache};
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  // The pointers lead into the strings of `arguments`, which must stay unchanged until the spawn.
  // The const_cast is there because posix_spawnp takes char* const[].
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const std::string errorFile = (work / "harness.err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is cut off so the harness cannot read from this tool's own. Errors go to a file
  // rather than a pipe, so nothing has to drain them while waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number instead of setting errno, so any non-zero value is a
  // failure to start.
  if (spawned != 0) throw sim::ConfigError("--foundation qemu needs python3: apt-get install python3");
  int status = 0;
  // A signal can interrupt the wait before the child ends; EINTR means wait again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::ifstream error(errorFile);
  std::stringstream text;
  text << error.rdbuf();
  *errors = text.str();
  while (!errors->empty() && errors->back() == '\n') errors->pop_back();
  // A harness ended by a signal counts as 1, an ordinary failure, and so is not taken for the 2
  // that means refused inputs.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

uint64_t ReadField(const std::vector<uint8_t>& bytes, const sim::FieldSpec& field) {
  uint64_t value = 0;
  // Fields are little-endian, so the loop runs from the last byte down: 78 56 34 12 reads as
  // 0x12345678.
  for (int i = field.width - 1; i >= 0; --i) value = (value << 8) | bytes[field.offset + i];
  return value;
}

void WriteField(std::vector<uint8_t>& bytes, const sim::FieldSpec& field, uint64_t value) {
  // The inverse of ReadField: byte i takes bits 8*i and up, so 0x12345678 is stored as 78 56 34
  // 12.
  for (int i = 0; i < field.width; ++i) bytes[field.offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

void AddFoundationOption(CLI::App& command, std::string& foundation) {
  command
      .add_option("--foundation", foundation,
                  "PEI foundation: sim (peisim's own, default) or qemu (the module's PE32 image under the "
                  "emulator's IA32 firmware)")
      ->check(CLI::IsMember({"sim", "qemu"}));
}

EmulatedBoot BootInEmulator(const sim::PlatformDescription& description, std::ostream& progress) {
  // Both checks come before the work folder is made and the harness started, so a missing package
  // or build is reported at once.
  RequireEmulator();
  const BuiltFiles files = RequireBuiltFiles();
  auto work = std::make_shared<WorkFolder>();
  std::vector<std::string> notApplied;
  const nlohmann::json inputs = EmulatorInputs(description, notApplied);
  WriteFileAtomically((work->path / "inputs.json").string(), inputs.dump() + "\n");

  progress << "qemu: booting the image under the emulator's IA32 firmware (a few seconds)...\n" << std::flush;
  std::string errors;
  const int status = RunHarness(files, work->path, &errors);
  // Exit status 2 means the inputs were refused, which is the user's to correct, hence
  // ConfigError. Any other non-zero status is a failed run.
  if (status == 2) throw sim::ConfigError(errors.empty() ? "the emulated boot refused its inputs" : errors);
  if (status != 0) throw std::runtime_error(errors.empty() ? "the emulated boot failed" : errors);

  std::ifstream file(work->path / "boot.json");
  const nlohmann::json boot = nlohmann::json::parse(file);
  // The emulated description names files in the work folder; its machine reads them now, and the
  // description keeps the folder alive for a later simulated boot of it (diff).
  sim::PlatformDescription emulated =
      sim::PlatformDescription::FromFile(boot.at("description").get<std::string>());
  EmulatedBoot result{{}, std::move(notApplied), emulated, work};
  sim::BootResult& emulatedResult = result.result;
  // The harness reports no outcome of its own, so a successful run is entered as one pass that
  // published once.
  emulatedResult.outcome = sim::Outcome::Published;
  emulatedResult.passRan = true;
  emulatedResult.publications = 1;
  for (const auto& spec : sim::PolicyBlockSpecs()) {
    // A block the harness did not find is skipped. The test must come first, because operator[] on
    // a const JSON object requires the key to exist.
    if (!boot["blocks"].contains(spec.name)) continue;
    const auto& block = boot["blocks"][spec.name];
    sim::BlockSnapshot snapshot{spec.name, block.at("address").get<uint32_t>(), {}};
    const std::string hex = block.at("bytes").get<std::string>();
    // Two digits make one byte, so "3f00" gives 0x3f and 0x00; a single digit left at the end
    // would be dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      snapshot.bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    emulatedResult.blocks.push_back(std::move(snapshot));
  }
  emulatedResult.devices = nlohmann::json{{"emulator", {{"seconds", boot.value("emulator_seconds", 0.0)}}}};
  if (boot.contains("tpm")) emulatedResult.devices["tpm"] = boot["tpm"];
  // The text and JSON printers dereference the machine, so the result gets one although no
  // simulated pass ran on it.
  emulatedResult.machine = std::make_unique<sim::Machine>(result.emulatedDescription);
  return result;
}

std::string NotAppliedLine(const std::vector<std::string>& notApplied) {
  std::string line = "not applied in the emulator:";
  // An empty list is spelled out as "nothing", so the line is printed either way and shows that
  // the inputs were looked at.
  if (notApplied.empty()) return line + " nothing\n";
  for (size_t i = 0; i < notApplied.size(); ++i) line += (i ? ", " : " ") + notApplied[i];
  return line + "\n";
}

// Rewrites pointers in the emulated blocks to the simulated values where both sides point at the
// same thing, so that a comparison does not list differences of placement. Run it before
// CompareBoots; the simulated result is left as it is.
void AlignAddresses(const sim::BootResult& simulated, sim::BootResult& emulated) {
  std::map<uint64_t, std::string> emulatedBlocks;
  for (const auto& block : emulated.blocks) emulatedBlocks[block.address] = block.name;
  for (auto& block : emulated.blocks) {
    const sim::BlockSpec* spec = sim::FindBlockSpec(block.name);
    const sim::BlockSnapshot* twin = simulated.FindBlock(block.name);
    // Equal sizes are required because one spec's offsets are used to read both copies.
    if (spec == nullptr || twin == nullptr || twin->bytes.size() != block.bytes.size()) continue;
    for (const auto& field : spec->fields) {
      // A pointer here is a single whole value of 4 or 8 bytes; byte runs, lists and fields with
      // `low` set are passed over.
      if (field.bytes || field.low >= 0 || field.count != 1 || (field.width != 4 && field.width != 8))
        continue;
      const uint64_t value = ReadField(block.bytes, field);
      const uint64_t theirs = ReadField(twin->bytes, field);
      if (const auto it = emulatedBlocks.find(value); it != emulatedBlocks.end() && value != 0) {
        if (const sim::BlockSnapshot* target = simulated.FindBlock(it->second)) {
          // Say a block lies at 0x7000 in the emulator and at 0x3000 in the simulator. A field
          // holding 0x7000 here and 0x3000 there becomes 0x3000. If the simulated field holds
          // anything else, the value stays and shows up as a difference.
          if (theirs == target->address) WriteField(block.bytes, field, theirs);
        }
        continue;
      }
      for (const char* name : kForeignAddressFields) {
        // Both sides must be non-zero, so a pointer that is set on one side and null on the other
        // still shows.
        if (field.name == name && value != 0 && theirs != 0) WriteField(block.bytes, field, theirs);
      }
    }
  }
}

void PrintEmulatedBoot(const EmulatedBoot& boot, bool json, const std::string& notes, std::ostream& out) {
  if (json) {
    // No trace is asked for, as BootInEmulator fills in no events. The notes text goes into the
    // text form alone, so the JSON stays one document.
    Json document = BootJson(boot.result, false);
    document["foundation"] = "qemu";
    document["not_applied"] = boot.notApplied;
    out << document.dump(2) << "\n";
    return;
  }
  out << notes << NotAppliedLine(boot.notApplied);
  PrintBootText(boot.result, out, false);
}

void PrintEmulatedDiff(const sim::PlatformDescription& description, bool json, std::ostream& out) {
  EmulatedBoot emulated = BootInEmulator(description, std::cerr);
  // Boots the description that came back from the emulator, not the caller's, so inputs the
  // emulator could not take do not appear as differences. Progress went to standard error, which
  // keeps `out` for the result.
  const sim::BootResult simulated = sim::Boot(emulated.emulatedDescription, sim::BootOptions{.trace = false});
  AlignAddresses(simulated, emulated.result);
  std::vector<Change> changes;
  for (auto& change :
       CompareBoots(simulated, emulated.result, {.deviceReports = false, .virtualTime = false})) {
    // The emulated side records neither the pass's status nor the MSR writes.
    if (change.name == "status" || change.name.rfind("msr ", 0) == 0) continue;
    changes.push_back(std::move(change));
  }
  if (json) {
    Json document = Document();
    document["foundation"] = "qemu";
    document["not_applied"] = emulated.notApplied;
    document["differences"] = ChangesJson(changes);
    out << document.dump(2) << "\n";
    return;
  }
  out << NotAppliedLine(emulated.notApplied);
  if (changes.empty()) {
    out << "no differences\n";
    return;
  }
  for (const auto& change : changes) out << ChangeLine(change) << "\n";
}

}  // namespace peisim
