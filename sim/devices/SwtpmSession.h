// A private software TPM (swtpm) for one boot: started in a temporary directory of its own, reached over a
// UNIX socket that carries raw TPM command and response bytes, and stopped (its directory removed) when the
// session ends, on every path. It never listens on a network port.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace sim {

class SwtpmError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SwtpmSession {
 public:
  enum class Family { Tpm12, Tpm20 };
  // The files of a TPM's state directory (name, bytes), as swtpm keeps it between runs.
  using SavedState = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

  // Starts swtpm, from `saved` when it is not empty, and waits (bounded) until its command socket accepts a
  // connection. Throws SwtpmError.
  explicit SwtpmSession(Family family,
                        const std::filesystem::path& parent = std::filesystem::temp_directory_path(),
                        const SavedState& saved = {});
  ~SwtpmSession();
  SwtpmSession(const SwtpmSession&) = delete;
  SwtpmSession& operator=(const SwtpmSession&) = delete;

  // The swtpm program on PATH, if there is one.
  static std::optional<std::filesystem::path> FindProgram();

  // Sends one command and returns the whole response (its length taken from the response header).
  std::vector<uint8_t> Execute(const std::vector<uint8_t>& command);
  // The TPM's state as it stands after the last answer (swtpm stores its NV before answering).
  SavedState SaveState() const;

  Family GetFamily() const { return family_; }
  // The guardian process, parent of swtpm.
  pid_t Pid() const { return pid_; }
  const std::filesystem::path& Directory() const { return directory_; }
  uint32_t Commands() const { return commands_; }

 private:
  void Stop() noexcept;
  std::string LogTail() const;
  void SendAll(const uint8_t* bytes, size_t length);
  void ReceiveExactly(uint8_t* bytes, size_t length);

  Family family_;
  std::filesystem::path directory_;
  pid_t pid_ = -1;
  int socket_ = -1;
  int lifeline_ = -1;  // write end of the guardian's pipe
  uint32_t commands_ = 0;
};

}  // namespace sim
