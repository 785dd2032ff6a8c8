#include "manifest/delta_indexes.hpp"

#include <algorithm>
#include <charconv>

#include "update/address.hpp"
#include "update/client_path.hpp"
#include "update/file_hash.hpp"
#include "update/native_file.hpp"
#include "update/sha256.hpp"

namespace duskmire::manifest_tool {

namespace fs = std::filesystem;
namespace delta = update::delta;

namespace {

constexpr std::string_view kIndexSuffix = ".dmci";
constexpr std::string_view kBlocksSuffix = ".blocks";  // after the index's name, as launchers look for it
constexpr std::string_view kStagedSuffix = ".new";

std::string utf8_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

fs::path with_suffix(fs::path path, std::string_view suffix) {
  path += update::path_from_utf8(suffix);
  return path;
}

std::span<const unsigned char> as_bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// The file whole, when it has at most `limit` bytes; nothing and `error` otherwise (file_too_large
// past the limit).
std::optional<std::string> read_bounded(const fs::path& path, std::uint64_t limit, std::error_code& error) {
  update::native::InputFile file = update::native::InputFile::open(path, error);
  if (error) return std::nullopt;
  std::string bytes;
  std::string piece(std::size_t{1} << 20, '\0');
  for (;;) {
    const std::size_t count =
        file.read({reinterpret_cast<unsigned char*>(piece.data()), piece.size()}, error);
    if (error) return std::nullopt;
    if (count == 0) return bytes;
    if (bytes.size() + count > limit) {
      error = std::make_error_code(std::errc::file_too_large);
      return std::nullopt;
    }
    bytes.append(piece, 0, count);
  }
}

// What a file of ours begins with: an index, or block hashes.
bool is_our_file(const fs::path& path) {
  std::error_code error;
  update::native::InputFile file = update::native::InputFile::open(path, error);
  if (error) return false;
  unsigned char magic[4] = {};
  std::size_t have = 0;
  while (have < sizeof magic) {
    const std::size_t count = file.read({magic + have, sizeof magic - have}, error);
    if (error || count == 0) break;
    have += count;
  }
  const std::string_view text(reinterpret_cast<const char*>(magic), have);
  if (text == "DMCI" || text == "DMCB") return true;
  // A name this tool stages under, left empty by a run that was stopped before it wrote.
  return have == 0 && !error && utf8_of(path.filename()).ends_with(kStagedSuffix);
}

// The process number in a staged name, "NAME.<number>.new".
std::optional<unsigned long> staging_process(const fs::path& path) {
  std::string name = utf8_of(path.filename());
  if (!name.ends_with(kStagedSuffix)) return std::nullopt;
  name.resize(name.size() - kStagedSuffix.size());
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  unsigned long number = 0;
  const auto [end, failed] = std::from_chars(name.data() + dot + 1, name.data() + name.size(), number);
  if (failed != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return number;
}

std::error_code make_folders(const fs::path& folder) {
  if (update::native::is_folder(folder)) return {};
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (const std::error_code error = make_folders(folder.parent_path())) return error;
  }
  const std::error_code error = update::native::make_folder(folder, 0755);
  if (error == std::errc::file_exists && update::native::is_folder(folder)) return {};
  return error;
}

// Writes `bytes` into a new file at `path`; a leftover of an earlier run of the same process
// number is replaced.
std::error_code write_new_file(const fs::path& path, std::string_view bytes) {
  std::error_code error;
  if (fs::exists(fs::symlink_status(path, error))) update::native::remove_file(path);
  update::native::OutputFile file = update::native::OutputFile::create_new(path, error);
  if (error) return error;
  const bool written = file.write_all(as_bytes(bytes));
  if (!file.close() || !written) return std::make_error_code(std::errc::io_error);
  return {};
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
unsigned hex_value(char c) {
  return c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// The file a reference relative to the manifest names below the manifest's folder; nothing for
// a reference verify cannot follow on the disk (an absolute address, a path from the server's
// root, a query or fragment, an encoded "/" or NUL).
std::optional<fs::path> local_index_path(const fs::path& manifest_file, std::string_view reference) {
  if (update::is_http_address(reference) || reference.starts_with('/') ||
      reference.find_first_of("?#") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string decoded;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    if (reference[i] != '%') {
      decoded += reference[i];
      continue;
    }
    if (i + 2 >= reference.size() || !is_hex(reference[i + 1]) || !is_hex(reference[i + 2])) return std::nullopt;
    const char byte = static_cast<char>(hex_value(reference[i + 1]) * 16 + hex_value(reference[i + 2]));
    if (byte == '/' || byte == '\0') return std::nullopt;
    decoded += byte;
    i += 2;
  }
  return (manifest_file.parent_path() / update::path_from_utf8(decoded)).lexically_normal();
}

}  // namespace

std::optional<IndexedDigest> digest_and_index(const fs::path& path, const delta::IndexFormat& format, bool with_sha256,
                                              unsigned workers, std::error_code& error) {
  update::native::InputFile file = update::native::InputFile::open(path, error);
  if (error) return std::nullopt;
  std::optional<update::Sha256> sha256;
  if (with_sha256) sha256.emplace();
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  // The manifest's hashes are taken from the bytes as the chunker reads them: one read for all.
  auto indexed = delta::index_source(
      format,
      [&](std::span<unsigned char> into, std::error_code& read_error) {
        const std::size_t count = file.read(into, read_error);
        if (read_error) return std::size_t{0};
        const std::span<const unsigned char> piece = into.first(count);
        crc = update::crc32_update(crc, piece);
        if (sha256) sha256->update(piece);
        size += count;
        return count;
      },
      error, workers);
  if (!indexed) return std::nullopt;
  return IndexedDigest{
      .digest = {.size = size, .sha256 = sha256 ? sha256->text() : std::string(), .crc = update::crc_text(crc)},
      .indexed = std::move(*indexed)};
}

fs::path delta_folder_of(const fs::path& manifest) { return with_suffix(manifest, ".delta"); }

fs::path index_path_of(const fs::path& delta_folder, std::string_view key) {
  // As the launcher places a key below its client folder: "/" and "\" between names.
  const auto relative = update::client_file_relative(std::string(key) + std::string(kIndexSuffix));
  return relative ? delta_folder / *relative : fs::path();
}

std::string index_reference(const fs::path& manifest, std::string_view key) {
  const auto relative = update::client_file_relative(std::string(key) + std::string(kIndexSuffix));
  if (!relative) return {};
  const std::string path = utf8_of(delta_folder_of(manifest).filename()) + "/" + [&] {
    const std::u8string text = relative->generic_u8string();
    return std::string(text.begin(), text.end());
  }();
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string reference;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
        c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      reference += c;
    } else {
      reference += '%';
      reference += kHex[byte >> 4];
      reference += kHex[byte & 0xf];
    }
  }
  return reference;
}

std::optional<std::string> delta_folder_problem(const fs::path& folder) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(folder, error);
  if (!fs::exists(status)) return std::nullopt;
  const std::string refusal = utf8_of(folder) + " exists and is not a folder of chunk indexes";
  const std::string ending = "; duskmire-manifest writes over nothing else (remove it first, if it really is to go)";
  if (!fs::is_directory(status)) return refusal + ending;
  std::optional<std::string> problem;
  error = update::native::walk_files(folder, false, [&](const fs::path& path, std::string_view) {
    if (!problem && !is_our_file(path)) problem = refusal + " (it holds " + utf8_of(path) + ")" + ending;
  });
  if (!problem && error) problem = "cannot read " + utf8_of(folder) + ": " + error.message();
  return problem;
}

DeltaWriter::DeltaWriter(fs::path manifest) : manifest_(std::move(manifest)), folder_(delta_folder_of(manifest_)) {}

DeltaWriter::~DeltaWriter() {
  for (std::size_t i = installed_; i < staged_.size(); ++i) update::native::remove_file(staged_[i].first);
}

std::optional<update::DeltaEntry> DeltaWriter::stage(const std::string& key, const delta::IndexedFile& indexed,
                                                     std::string& problem) {
  const fs::path index_path = index_path_of(folder_, key);
  const std::string reference = index_reference(manifest_, key);
  if (index_path.empty() || reference.empty()) {
    problem = "cannot name a chunk index for " + key;
    return std::nullopt;
  }
  const std::string index = delta::write_index(indexed.index);
  const std::string suffix = "." + std::to_string(update::native::process_number()) + std::string(kStagedSuffix);
  const fs::path blocks_path = with_suffix(index_path, kBlocksSuffix);
  if (const std::error_code error = make_folders(index_path.parent_path())) {
    problem = "cannot make the folder " + utf8_of(index_path.parent_path()) + " for the chunk index of " + key + ": " +
              error.message();
    return std::nullopt;
  }
  for (const auto& [path, bytes] : {std::pair{index_path, std::string_view(index)},
                                    std::pair{blocks_path, std::string_view(indexed.blocks)}}) {
    const fs::path staged = with_suffix(path, suffix);
    if (const std::error_code error = write_new_file(staged, bytes)) {
      update::native::remove_file(staged);
      problem = "cannot write " + utf8_of(staged) + ": " + error.message();
      return std::nullopt;
    }
    staged_.emplace_back(staged, path);
  }
  return update::DeltaEntry{.index = reference, .sha256 = update::hex_text(update::Sha256::of(as_bytes(index))),
                            .size = index.size()};
}

std::string DeltaWriter::install() {
  for (; installed_ < staged_.size(); ++installed_) {
    const auto& [staged, final_path] = staged_[installed_];
    if (const std::error_code error = update::native::replace_file(staged, final_path)) {
      return "cannot put " + utf8_of(final_path) + " in place: " + error.message();
    }
  }
  return {};
}

void DeltaWriter::remove_stale() {
  if (!update::native::is_folder(folder_)) return;
  std::vector<fs::path> current;
  for (const auto& entry : staged_) current.push_back(entry.second.lexically_normal());
  std::sort(current.begin(), current.end());
  std::vector<fs::path> stale;
  static_cast<void>(update::native::walk_files(folder_, true, [&](const fs::path& path, std::string_view) {
    if (std::binary_search(current.begin(), current.end(), path.lexically_normal())) return;
    // Staged by a run that still goes on: its own to put in place or remove.
    if (const auto process = staging_process(path); process && update::native::process_is_running(*process)) return;
    if (is_our_file(path)) stale.push_back(path);
  }));
  for (const fs::path& path : stale) update::native::remove_file(path);
  // Folders left empty, the deepest first.
  std::vector<fs::path> folders;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder_, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    if (it->is_directory(error) && !it->is_symlink(error)) folders.push_back(it->path());
  }
  std::sort(folders.begin(), folders.end(),
            [](const fs::path& a, const fs::path& b) { return a.native().size() > b.native().size(); });
  for (const fs::path& folder : folders) {
    std::error_code not_empty;
    if (fs::is_empty(folder, not_empty) && !not_empty) fs::remove(folder, not_empty);
  }
}

IndexVerdict check_index(const fs::path& client_folder, const fs::path& manifest_file, const std::string& key,
                         const update::DeltaEntry& entry) {
  IndexVerdict verdict;
  const auto index_path = local_index_path(manifest_file, entry.index);
  if (!index_path) {
    verdict.elsewhere = true;
    return verdict;
  }
  const auto say = [&](std::string problem) { verdict.problems.push_back(std::move(problem)); };
  std::error_code error;
  // One byte more than the manifest names, to tell a longer index.
  const auto bytes = read_bounded(*index_path, entry.size + 1, error);
  if (!bytes) {
    if (error == std::errc::file_too_large) {
      say("its chunk index " + utf8_of(*index_path) + " is larger than the " + std::to_string(entry.size) +
          " bytes the manifest names");
    } else {
      say("its chunk index " + utf8_of(*index_path) + " is missing or unreadable (" + error.message() + ")");
    }
    return verdict;
  }
  if (bytes->size() != entry.size) {
    say("its chunk index is " + std::to_string(bytes->size()) + " bytes, not the " + std::to_string(entry.size) +
        " the manifest names");
    return verdict;
  }
  if (update::hex_text(update::Sha256::of(as_bytes(*bytes))) != entry.sha256) {
    say("its chunk index's SHA-256 differs from the manifest's");
    return verdict;
  }
  delta::IndexReading reading = delta::read_index(*bytes, entry.size);
  if (!reading.index) {
    say("its chunk index is unreadable: " + reading.error);
    return verdict;
  }
  const delta::ChunkIndex& index = *reading.index;
  const auto file_path = update::client_file_path(client_folder, key);
  if (!file_path) return verdict;  // the launcher passes such a key over, and its index with it
  std::optional<std::string> blocks;
  fs::path blocks_path = with_suffix(*index_path, kBlocksSuffix);
  if (index.block_size != 0) {
    const std::uint64_t length = delta::kBlocksHeaderSize + delta::first_blocks(index).back() * index.block_hash_bytes;
    blocks = read_bounded(blocks_path, length, error);
    if (!blocks) {
      say("its block hashes " + utf8_of(blocks_path) + " are missing or unreadable (" + error.message() + ")");
    } else if (std::string why = delta::check_blocks(*blocks, index); !why.empty()) {
      say("its block hashes " + utf8_of(blocks_path) + " are not its index's: " + why);
      blocks.reset();
    }
  }
  // The file, read once, cut as the index says it was.
  const auto made = digest_and_index(*file_path, delta::format_of(index), false, 1, error);
  if (!made) {
    say("its file is missing or unreadable (" + error.message() + "), so its chunk index describes nothing");
    return verdict;
  }
  if (made->digest.size != index.file_size) {
    say("its chunk index is for a file of " + std::to_string(index.file_size) + " bytes, not this one's " +
        std::to_string(made->digest.size));
    return verdict;
  }
  const auto& want = index.chunks;
  const auto& have = made->indexed.index.chunks;
  const auto differs = std::mismatch(want.begin(), want.end(), have.begin(), have.end());
  if (differs.first != want.end() || differs.second != have.end()) {
    const auto chunk = static_cast<std::size_t>(differs.first - want.begin());
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < chunk; ++i) offset += want[i].length;
    say("its chunk index does not describe the file: chunk " + std::to_string(chunk) + " (at byte " +
        std::to_string(offset) + ") differs");
    return verdict;
  }
  if (blocks && *blocks != made->indexed.blocks) {
    say("its block hashes " + utf8_of(blocks_path) + " do not describe the file");
  }
  return verdict;
}

}  // namespace duskmire::manifest_tool
