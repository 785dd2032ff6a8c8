// What the client folder does alike on every system; each system's own half is in
// client_folder_posix.cpp and client_folder_windows.cpp.
#include <string>

#include "update/native_file.hpp"

namespace duskmire::update::native {

const std::error_category& folder_category() {
  static const class : public std::error_category {
   public:
    [[nodiscard]] const char* name() const noexcept override { return "client folder"; }
    [[nodiscard]] std::string message(int) const override {
      return "a link that another user made lies on the way";
    }
  } category;
  return category;
}

std::error_code walk_files(const std::filesystem::path& folder, bool pass_over_unreadable, const FileVisitor& visit) {
  std::error_code error;
  const ClientFolder opened = ClientFolder::open(folder, error);
  if (error) return error;
  return opened.walk_files(pass_over_unreadable, [&](const std::filesystem::path& relative, std::string_view name) {
    visit(folder / relative, name);
  });
}

}  // namespace duskmire::update::native
