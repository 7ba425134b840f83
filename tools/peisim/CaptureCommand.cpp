// peisim capture: writes a platform description of the Linux machine it runs on, from what the operating
// system lets it read, so that the module can be booted as it would run there. Every value says where it
// came from; every value that could not be read keeps the default platform's value and says why.
#include <fcntl.h>
#include <fmt/format.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>

#include "Commands.h"
#include "modules/VariableStore.h"

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

namespace peisim {

namespace fs = std::filesystem;

namespace {

// One fact: its TOML text (or the default's) and where it came from.
struct Fact {
  std::string value;
  std::string origin;
  bool read;
};

class Capture {
 public:
  explicit Capture(fs::path root) : root_(std::move(root)) {}

  fs::path Under(const std::string& path) const { return root_ / fs::path(path).relative_path(); }

  std::optional<std::vector<uint8_t>> ReadFile(const std::string& path, size_t limit = 1 << 20) {
    const fs::path file = Under(path);
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
      Note(path, std::strerror(errno ? errno : ENOENT));
      return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    char buffer[4096];
    while (stream && bytes.size() < limit) {
      stream.read(buffer, sizeof(buffer));
      bytes.insert(bytes.end(), buffer, buffer + stream.gcount());
    }
    if (stream.bad()) {
      Note(path, "read error");
      return std::nullopt;
    }
    ++readCount_;
    return bytes;
  }

  std::optional<uint64_t> ReadMsr(uint32_t index) {
    const std::string path = "/dev/cpu/0/msr";
    const int fd = ::open(Under(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      Note(path, fmt::format("{} (needs root and the msr kernel module)", std::strerror(errno)));
      return std::nullopt;
    }
    uint64_t value = 0;
    const ssize_t got = ::pread(fd, &value, sizeof(value), static_cast<off_t>(index));
    const int error = errno;
    ::close(fd);
    if (got != static_cast<ssize_t>(sizeof(value))) {
      Note(fmt::format("{} at {:#x}", path, index), got < 0 ? std::strerror(error) : "short read");
      return std::nullopt;
    }
    ++readCount_;
    return value;
  }

  void Note(const std::string& what, const std::string& why) {
    if (notes_.count(what) == 0) notes_[what] = why;
  }
  std::string WhyNot(const std::string& what) const {
    auto it = notes_.find(what);
    return it == notes_.end() ? "not readable" : it->second;
  }
  // Whether the variables' folder holds anything: efivarfs mounted (it always lists variables), as
  // opposed to a firmware without the variable service or a kernel without the file system mounted.
  bool EfivarfsReadable() const {
    std::error_code error;
    const fs::path folder = Under("/sys/firmware/efi/efivars");
    return fs::is_directory(folder, error) && !fs::is_empty(folder, error) && !error;
  }
  std::string EfivarfsWhyNot() const {
    std::error_code error;
    const fs::path folder = Under("/sys/firmware/efi/efivars");
    if (!fs::exists(Under("/sys/firmware/efi"), error)) return "not booted through UEFI";
    if (!fs::is_directory(folder, error)) return "no such folder";
    return "empty: efivarfs is not mounted (mount -t efivarfs efivarfs /sys/firmware/efi/efivars)";
  }
  int ReadCount() const { return readCount_; }
  const std::map<std::string, std::string>& Notes() const { return notes_; }

 private:
  fs::path root_;
  int readCount_ = 0;
  std::map<std::string, std::string> notes_;
};

std::string Guid36(const char* guid) {
  return guid;
}

// A TOML string holding `text` exactly, quoted and escaped by the TOML library: names come from the
// command line and the file system, and may hold quotes, backslashes, control and non-ASCII characters.
std::string TomlString(const std::string& text) {
  std::ostringstream out;
  out << toml::toml_formatter{toml::value<std::string>(text), toml::format_flags::none};
  return out.str();
}

// Text for a comment: a line break would end the comment and start a line of TOML, so control characters
// (and anything not ASCII) are shown escaped.
std::string CommentText(const std::string& text) {
  std::string shown;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    shown += byte < 0x20 || byte >= 0x7F ? fmt::format("\\x{:02x}", byte) : std::string(1, c);
  }
  return shown;
}

struct VariableSource {
  const char* name;
  const char* guid;  // lower case, as efivarfs names the files
};
constexpr VariableSource kSetup = {"Setup", "a04a27f4-df00-4d42-b552-39511302113d"};
constexpr VariableSource kLaunchSvn = {"VeskSvnSetup", "acdc5eee-9014-4da4-820f-d43b78010ec3"};
constexpr VariableSource kEnclave = {"QivSetupVariable", "45b5acb9-0359-49be-adb1-49377bd607f7"};

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A register value as the description reads it: TOML integers are signed, so one with bit 63 set is
// written as a string holding the number.
std::string TomlUnsigned(uint64_t value) {
  return value > static_cast<uint64_t>(INT64_MAX) ? fmt::format("\"{:#x}\"", value)
                                                  : fmt::format("{:#x}", value);
}

// A microcode update file as the flash region takes it, or ConfigError: the update's header (version 1,
// loader revision 1), its sizes (the whole update inside the file, its data inside the update) and its
// checksum (the 32-bit sum of the update is zero).
std::vector<uint8_t> ReadMicrocodeUpdate(const std::string& file) {
  constexpr size_t kHeaderBytes = 48;
  constexpr size_t kRegionBytes = 640 * 1024;
  std::vector<uint8_t> bytes;
  try {
    bytes = sim::ReadBinaryFile(file, kRegionBytes);
  } catch (const sim::ConfigError& error) {
    throw sim::ConfigError(fmt::format("--microcode: {}", error.what()));
  }
  auto dword = [&](size_t offset) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value |= uint32_t{bytes[offset + i]} << (8 * i);
    return value;
  };
  auto refuse = [&](const std::string& why) {
    return sim::ConfigError(fmt::format("--microcode {}: not a microcode update: {}", file, why));
  };
  if (bytes.size() < kHeaderBytes)
    throw refuse(fmt::format("{} bytes, shorter than its 48-byte header", bytes.size()));
  if (dword(0) != 1) throw refuse(fmt::format("header version {:#x}, expected 1", dword(0)));
  if (dword(20) != 1) throw refuse(fmt::format("loader revision {:#x}, expected 1", dword(20)));
  const uint64_t dataSize = dword(28) == 0 ? 2000 : dword(28);
  const uint64_t totalSize = dword(28) == 0 ? 2048 : dword(32);
  if (totalSize % 4 != 0 || totalSize < kHeaderBytes + dataSize || totalSize > bytes.size()) {
    throw refuse(fmt::format("total size {:#x} (data {:#x}) does not fit the file's {:#x} bytes", totalSize,
                             dataSize, bytes.size()));
  }
  uint32_t sum = 0;
  for (size_t offset = 0; offset < totalSize; offset += 4) sum += dword(offset);
  if (sum != 0) throw refuse(fmt::format("checksum: the update sums to {:#010x}, not 0", sum));
  return bytes;
}

uint64_t LittleEndian(const std::vector<uint8_t>& bytes, size_t offset, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width && offset + i < bytes.size(); ++i)
    value |= uint64_t{bytes[offset + i]} << (8 * i);
  return value;
}

}  // namespace

struct CaptureOptions {
  std::string out;
  std::string root = "/";
  std::vector<std::string> microcode;
};

// Builds the description text and the files it names; returns them without writing anything.
static std::pair<std::string, std::vector<std::pair<fs::path, std::string>>> BuildCapture(
    const CaptureOptions& options) {
  Capture capture(options.root);
  const fs::path out(options.out);
  const std::string stem = out.stem().string();
  std::vector<std::pair<fs::path, std::string>> files;
  std::ostringstream toml;
  const std::string source =
      options.root == "/" ? "this machine" : fmt::format("the tree at {}", options.root);

  toml << fmt::format("# Platform description captured from {} by `peisim capture`.\n", CommentText(source));
  toml << "# Each value says where it came from; values that could not be read keep the default platform's\n"
          "# value and say why. The microcode region cannot be read from the operating system.\n\n";
  toml << fmt::format("[platform]\nname = {}\n\n", TomlString("captured: " + source));

  // Processor.
  toml << "[cpu]\n";
  uint32_t eax = 0x000506E3, ebx = 0x00100800, ecx = 0x7FFAFBBF, edx = 0xBFEBFBFF;
  bool haveCpuid = false;
#if defined(__i386__) || defined(__x86_64__)
  haveCpuid = __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0;
#endif
  // EBX bits 31:24 are the initial APIC id of whichever processor ran the capture: cleared, so that two
  // captures of one machine are equal (the module reads the brand, cache-line and count fields only).
  ebx &= 0x00FFFFFFu;
  toml << fmt::format("cpuid1 = [{:#010x}, {:#010x}, {:#010x}, {:#010x}]  # {}\n", eax, ebx, ecx, edx,
                      haveCpuid ? "CPUID leaf 1 of the processor running peisim, APIC id (EBX 31:24) cleared"
                                : "default: CPUID not available");
  std::optional<uint32_t> revision;
  if (auto cpuinfo = capture.ReadFile("/proc/cpuinfo")) {
    std::istringstream lines(std::string(cpuinfo->begin(), cpuinfo->end()));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("microcode", 0) == 0 && line.find(':') != std::string::npos) {
        try {
          revision = static_cast<uint32_t>(std::stoul(line.substr(line.find(':') + 1), nullptr, 0));
        } catch (const std::exception&) {
        }
        break;
      }
    }
    if (!revision) capture.Note("/proc/cpuinfo", "no microcode line");
  }
  toml << (revision
               ? fmt::format("microcode_revision = {:#x}  # /proc/cpuinfo\n", *revision)
               : fmt::format("microcode_revision = 0xC2  # default: {}\n", capture.WhyNot("/proc/cpuinfo")));
  toml << "\n[msr]\n";
  const std::pair<uint32_t, uint64_t> msrs[] = {{0x17, 0x0004000000000000ull},
                                                {0x35, 0x00040008},
                                                {0xCE, 0x0000080070031800ull},
                                                {0x1AD, 0x24262828},
                                                {0x194, 0}};
  for (const auto& [index, fallback] : msrs) {
    if (auto value = capture.ReadMsr(index)) {
      toml << fmt::format("{:#x} = {}  # /dev/cpu/0/msr\n", index, TomlUnsigned(*value));
    } else {
      toml << fmt::format("{:#x} = {:#x}  # default: /dev/cpu/0/msr: {}\n", index, fallback,
                          capture.WhyNot("/dev/cpu/0/msr"));
    }
  }

  // PCI configuration.
  toml << "\n[pci]\necam_base = 0xE0000000\n";
  struct PciSource {
    const char* address;
    const char* sysfs;
    const char* what;
  };
  const PciSource functions[] = {{"0:0.0", "0000:00:00.0", "host bridge"},
                                 {"0:1.0", "0000:00:01.0", "graphics port"},
                                 {"0:1f.2", "0000:00:1f.2", "power-management function"}};
  for (const auto& function : functions) {
    const std::string path = fmt::format("/sys/bus/pci/devices/{}/config", function.sysfs);
    auto config = capture.ReadFile(path, 4096);
    toml << fmt::format("\n[[pci.function]]  # {}: {}\naddress = \"{}\"\n", function.what,
                        config ? path : "default: " + path + ": " + capture.WhyNot(path), function.address);
    if (!config) {
      // What could not be read keeps the default platform's values (vendor id 0x0000 belongs to no company).
      if (std::string(function.address) == "0:0.0") {
        toml << "vendor_id = 0x0000\ndevice_id = 0x1910\ndwords = { 0x48 = 0xFED10001 }\n";
      } else if (std::string(function.address) == "0:1.0") {
        toml << "vendor_id = 0xFFFF  # absent\n";
      } else {
        toml
            << "vendor_id = 0x0000\ndevice_id = 0xA121\nwords = { 0x40 = 0x1801 }\nbytes = { 0x44 = 0x80 }\n";
      }
      continue;
    }
    toml << fmt::format("vendor_id = {:#06x}\ndevice_id = {:#06x}\n", LittleEndian(*config, 0, 2),
                        LittleEndian(*config, 2, 2));
    // Unprivileged readers of sysfs see only the first 64 bytes; the rest would be missing, not zero.
    if (std::string(function.address) == "0:0.0") {
      if (config->size() >= 0x4C)
        toml << fmt::format("dwords = {{ 0x48 = {:#010x} }}\n", LittleEndian(*config, 0x48, 4));
      else
        toml << "# register 0x48: not in the readable part of the configuration space (needs root)\n";
    } else if (std::string(function.address) == "0:1f.2") {
      if (config->size() >= 0x45) {
        toml << fmt::format("words = {{ 0x40 = {:#06x} }}\nbytes = {{ 0x44 = {:#04x} }}\n",
                            LittleEndian(*config, 0x40, 2), LittleEndian(*config, 0x44, 1));
      } else {
        toml << "# registers 0x40/0x44: not in the readable part of the configuration space (needs root)\n";
      }
    }
  }

  // NVRAM variables, from efivarfs: 4 attribute bytes, then the data.
  auto variable = [&](const VariableSource& source) -> std::optional<std::vector<uint8_t>> {
    const std::string path = fmt::format("/sys/firmware/efi/efivars/{}-{}", source.name, source.guid);
    auto bytes = capture.ReadFile(path);
    if (bytes && bytes->size() < 4) {
      capture.Note(path, "shorter than its attribute bytes");
      return std::nullopt;
    }
    return bytes;
  };
  toml << "\n[setup]\n";
  const std::string setupPath = fmt::format("/sys/firmware/efi/efivars/{}-{}", kSetup.name, kSetup.guid);
  if (auto setup = variable(kSetup)) {
    const size_t size = setup->size() - 4;
    std::vector<uint8_t> image(setup->begin() + 4, setup->end());
    image.resize(4000, 0);  // the image the simulator holds; `size` keeps the variable's real size
    const std::string name = stem + ".setup.bin";
    files.emplace_back(out.parent_path() / name, std::string(image.begin(), image.end()));
    toml << fmt::format("present = true\nfile = {}  # {}\nsize = {}  # bytes of the variable{}\n",
                        TomlString(name), setupPath, size,
                        size > 4000 ? " (above 4000: the module cannot read it)" : "");
    toml << fmt::format("attributes = {:#x}\n", LittleEndian(*setup, 0, 4));
  } else if (!capture.EfivarfsReadable()) {
    // Nothing could be read: the Setup is unknown, not absent. The default platform's Setup bytes stand.
    toml << fmt::format("# default: the default platform's Setup; {} could not be read ({})\n",
                        "/sys/firmware/efi/efivars", capture.EfivarfsWhyNot());
    toml << "[setup.bytes]\n";
    const sim::PlatformDescription fallback = sim::PlatformDescription::Default();
    for (const auto& [offset, value] : fallback.Root().Table("setup").Table("bytes").NumberedEntries(
             sim::VariableStore::kSetupSize - 1, 0xFF)) {
      toml << fmt::format("{:#x} = {:#04x}\n", offset, value);
    }
  } else {
    toml << fmt::format("present = false  # {}: {}\n", setupPath, capture.WhyNot(setupPath));
  }
  for (const VariableSource* source : {&kLaunchSvn, &kEnclave}) {
    const std::string path = fmt::format("/sys/firmware/efi/efivars/{}-{}", source->name, source->guid);
    if (auto bytes = variable(*source)) {
      const std::string name = fmt::format("{}.{}.efivar", stem, source->name);
      files.emplace_back(out.parent_path() / name, std::string(bytes->begin(), bytes->end()));
      toml << fmt::format("\n[[variable]]  # {}\nname = \"{}\"\nguid = \"{}\"\nfile = {}\nefivarfs = true\n",
                          path, source->name, Upper(Guid36(source->guid)), TomlString(name));
    } else if (!capture.EfivarfsReadable()) {
      // Unknown, not absent: the default platform's variable of that name (if any) stands.
      const sim::PlatformDescription fallback = sim::PlatformDescription::Default();
      bool kept = false;
      for (const sim::ConfigNode& entry : fallback.Root().TableArray("variable")) {
        if (entry.String("name", "") != source->name) continue;
        std::string data;
        for (uint8_t byte : entry.Bytes("data").value_or(std::vector<uint8_t>{}))
          data += fmt::format("{}{:#04x}", data.empty() ? "" : ", ", byte);
        toml << fmt::format(
            "\n[[variable]]  # default: {} could not be read\nname = \"{}\"\nguid = \"{}\"\ndata = [{}]\n",
            "/sys/firmware/efi/efivars", source->name, entry.String("guid", ""), data);
        kept = true;
      }
      if (!kept)
        toml << fmt::format("\n# variable \"{}\" not captured: {}: {}\n", source->name, path,
                            capture.WhyNot(path));
    } else {
      toml << fmt::format("\n# variable \"{}\" not captured: {}: {}\n", source->name, path,
                          capture.WhyNot(path));
    }
  }

  // The TPM's kind only; the TPM itself is not touched.
  toml << "\n[pcd]\n";
  const std::string tpmPath = "/sys/class/tpm/tpm0/tpm_version_major";
  if (auto version = capture.ReadFile(tpmPath, 16)) {
    const std::string text(version->begin(), version->end());
    const std::string kind = text.rfind('2', 0) == 0 ? "tpm2" : text.rfind('1', 0) == 0 ? "tpm12" : "none";
    toml << fmt::format("tpm_instance = \"{}\"  # {}\n", kind, tpmPath);
  } else {
    toml << fmt::format("tpm_instance = \"none\"  # {}: {}\n", tpmPath, capture.WhyNot(tpmPath));
  }
  toml << "board_id = 0x42  # default: the board id comes from the embedded controller, which is not read\n";

  toml << "\n# The flash microcode region is not readable from the operating system";
  if (options.microcode.empty()) {
    toml << ": it is left empty.\n";
  } else {
    toml << "; these update files, copied beside the description, are placed in it:\n[microcode]\nfiles = [";
    for (size_t i = 0; i < options.microcode.size(); ++i) {
      const std::string name =
          fmt::format("{}.microcode-{}", stem, fs::path(options.microcode[i]).filename().string());
      const std::vector<uint8_t> update = ReadMicrocodeUpdate(options.microcode[i]);
      files.emplace_back(out.parent_path() / name, std::string(update.begin(), update.end()));
      toml << (i ? ", " : "") << TomlString(name);
    }
    toml << "]\n";
  }

  if (!capture.Notes().empty()) {
    toml << "\n# Not read:\n";
    for (const auto& [what, why] : capture.Notes()) toml << fmt::format("#   {}: {}\n", what, why);
  }
  if (capture.ReadCount() == 0) {
    throw sim::ConfigError(
        fmt::format("capture: nothing could be read below '{}' (no /proc, /sys or /dev sources)",
                    CommentText(options.root)));
  }
  return {toml.str(), files};
}

void AddCaptureCommand(CLI::App& app, const Console& console) {
  auto* command = app.add_subcommand("capture", "Write a platform description of the machine peisim runs on");
  auto options = CommandSettings<CaptureOptions>(*command);
  command->add_option("--out", options->out, "The description to write (TOML)")
      ->required()
      ->type_name("FILE");
  command->add_option("--root", options->root, "Read every source below this folder instead of /")
      ->type_name("DIR");
  command
      ->add_option("--microcode", options->microcode, "Microcode update files to place in the flash region")
      ->type_name("FILE");
  command->callback([options, &console]() {
    std::ostream& out = *console.out;
    std::vector<std::pair<std::string, std::string>> inputs;
    for (const auto& file : options->microcode) inputs.emplace_back("--microcode", file);
    auto [text, files] = BuildCapture(*options);
    std::vector<std::pair<std::string, std::string>> outputs = {{"--out", options->out}};
    for (const auto& [path, bytes] : files) outputs.emplace_back("the file beside --out", path.string());
    RefuseSameFiles(inputs, outputs);
    // Check that the result boots before anything is written.
    sim::PlatformDescription::FromString(text, options->out, fs::path(options->out).parent_path());
    // All or nothing: a full disk while the last file is written leaves none of them behind.
    std::vector<std::pair<std::string, std::string>> written;
    for (auto& [path, bytes] : files) written.emplace_back(path.string(), std::move(bytes));
    written.emplace_back(options->out, text);
    WriteOutputFiles(written);
    out << fmt::format("wrote {} ({} file{} beside it)\n", options->out, files.size(),
                       files.size() == 1 ? "" : "s");
  });
}

}  // namespace peisim
