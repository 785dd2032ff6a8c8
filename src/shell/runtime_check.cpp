#include "shell/runtime_check.hpp"

#include <charconv>

namespace duskmire::shell {

std::optional<RuntimeVersion> parse_runtime_version(std::string_view text) {
  RuntimeVersion version;
  const char* cursor = text.data();
  const char* const end = text.data() + text.size();
  for (std::size_t index = 0; index < version.numbers.size(); ++index) {
    if (index > 0) {
      if (cursor == end || *cursor != '.') return std::nullopt;
      ++cursor;
    }
    // from_chars takes neither a sign nor spaces, so "+1" and " 1" fail here as they should.
    if (cursor == end || *cursor < '0' || *cursor > '9') return std::nullopt;
    const auto [next, status] = std::from_chars(cursor, end, version.numbers[index]);
    if (status != std::errc{}) return std::nullopt;
    cursor = next;
  }
  if (cursor != end) return std::nullopt;
  return version;
}

std::string runtime_version_text(const RuntimeVersion& version) {
  std::string text;
  for (std::size_t index = 0; index < version.numbers.size(); ++index) {
    if (index > 0) text += '.';
    text += std::to_string(version.numbers[index]);
  }
  return text;
}

namespace {

// The steps after the user agreed. The file stays behind when a step before the deletion fails,
// so that whoever looks into the failure finds what was fetched.
RuntimeResult<int> install(RuntimePlatform& platform) {
  if (auto created = platform.create_installer_file(); !created.ok()) return created.error();
  if (auto fetched = platform.fetch_installer(); !fetched.ok()) return fetched.error();
  auto status = platform.run_installer();
  if (!status.ok()) return status.error();
  if (auto deleted = platform.delete_installer(); !deleted.ok()) return deleted.error();
  return status.value();
}

void show_error(RuntimePlatform& platform, std::string_view text) {
  platform.show_message(MessagePrompt{.title = std::string(kErrorTitle),
                                      .text = std::string(text),
                                      .buttons = MessageButtons::ok,
                                      .icon = MessageIcon::error});
}

}  // namespace

RuntimeResult<void> check_runtime(RuntimePlatform& platform, const RuntimeRequirement& requirement) {
  const auto minimum = parse_runtime_version(requirement.minimum_version);
  if (!minimum) {
    return RuntimeError{"the required runtime version \"" +
                        std::string(requirement.minimum_version) + "\" is not a version"};
  }

  const auto installed = platform.installed_version();
  if (!installed.ok()) return installed.error();

  std::string_view prompt_text = requirement.missing_text;
  if (const auto& text = installed.value()) {
    const auto version = parse_runtime_version(*text);
    if (!version) {
      return RuntimeError{"cannot read the installed runtime's version \"" + *text + "\""};
    }
    if (*version >= *minimum) return {};
    prompt_text = requirement.outdated_text;
  }

  const MessageChoice choice = platform.show_message(
      MessagePrompt{.title = std::string(kMissingRequirementsTitle),
                    .text = std::string(prompt_text),
                    .buttons = MessageButtons::ok_cancel,
                    .icon = MessageIcon::none});
  if (choice != MessageChoice::ok) return RuntimeError{std::string(requirement.declined_error)};

  const auto status = install(platform);
  if (!status.ok()) {
    show_error(platform, status.error().text);
    return status.error();
  }
  // A failed installer does not stop start-up: the user has been told, and if the runtime is
  // still missing the web view cannot be created, which ends the launcher anyway.
  if (status.value() != 0) show_error(platform, kInstallFailedText);
  return {};
}

}  // namespace duskmire::shell
