// A network folder for tests under Wine, which maps "\\server\share" to the folder
// dosdevices/unc/server/share of its prefix: the share stands in for a real one.
#pragma once

#include <filesystem>
#include <string>

namespace duskmire::test_support {

// Whether this program runs under Wine rather than on Windows itself.
bool under_wine();

class NetworkFolder {
 public:
  // Whether this program runs under Wine, whose mapping it needs.
  static bool available();

  NetworkFolder();  // a fresh share, made the working folder
  ~NetworkFolder();  // the working folder as it was, the share removed with all it holds
  NetworkFolder(const NetworkFolder&) = delete;
  NetworkFolder& operator=(const NetworkFolder&) = delete;

  // "\\duskmire-host\<share>": the name the launcher sees.
  [[nodiscard]] const std::filesystem::path& unc() const { return unc_; }
  // The same folder by its drive name, for the test's own reading.
  [[nodiscard]] const std::filesystem::path& local() const { return local_; }

 private:
  std::filesystem::path unc_;
  std::filesystem::path local_;
  std::wstring working_folder_;
};

}  // namespace duskmire::test_support
