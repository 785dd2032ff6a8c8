#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/service_test.hpp"

namespace duskmire::test_support {
namespace {

using Stale = std::optional<std::vector<std::string>>;
using nlohmann::json;

class CheckForUpdates : public ServiceTest {};

TEST_F(CheckForUpdates, ListsMissingAndChangedFilesByTheirManifestKeys) {
  write_file(client_file("up-to-date.txt"), "same");
  write_file(client_file("changed.txt"), "old content");
  write_file(client_file("empty.dat"), "");
  write_file(client_file("data/nested.bin"), "deep");
  serve_manifest({{"url", portal.url("/files")},
                  {"files",
                   {{"up-to-date.txt", zlib_crc_text("same")},
                    {"changed.txt", zlib_crc_text("new content")},
                    {"empty.dat", "00000000"},
                    {"data\\nested.bin", zlib_crc_text("deep")},
                    {"missing/in/folders.txt", zlib_crc_text("x")}}}});

  const Stale stale = app.CheckForUpdates(install_dir);
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(*stale, (std::vector<std::string>{"changed.txt", "missing/in/folders.txt"}));
  EXPECT_EQ(context.events(), std::vector<RecordedEvent>{});
}

TEST_F(CheckForUpdates, ComparesCrcTextsByteForByte) {
  struct Row {
    const char* name;
    std::string content;
    std::string manifest_crc;
    bool stale;
  };
  const Row rows[] = {
      {"lowercase text matches", "client-21", "0cd0f4fb", false},
      {"capital letters never match", "client-21", "0CD0F4FB", true},
      {"missing leading zero never matches", "client-21", "cd0f4fb", true},
      {"empty file matches eight zeros", "", "00000000", false},
      {"empty text never matches", "", "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(client_file("file.bin"), row.content);
    serve_manifest({{"files", {{"file.bin", row.manifest_crc}}}});
    EXPECT_EQ(app.CheckForUpdates(install_dir).has_value(), row.stale);
  }
}

TEST_F(CheckForUpdates, ListsAFolderWhereAFileBelongs) {
  std::filesystem::create_directories(client_file("textures"));
  serve_manifest({{"files", {{"textures", "00000000"}}}});
  EXPECT_EQ(app.CheckForUpdates(install_dir), Stale({"textures"}));
}

TEST_F(CheckForUpdates, AnswersAbsentWhenNothingIsStaleAndCreatesTheFolder) {
  serve_manifest({{"url", "http://d.example"}, {"files", json::object()}});

  EXPECT_EQ(app.CheckForUpdates(install_dir), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(install_dir));
  if (const auto bits = permission_bits(install_dir)) {
    EXPECT_EQ(*bits, 0755 & ~creation_mask());  // Windows has no permission bits
  }
  EXPECT_EQ(context.events(), std::vector<RecordedEvent>{});
}

TEST_F(CheckForUpdates, UsesAManifestWhateverTheReplyStatus) {
  portal.set(kManifestPath, json_reply(json{{"files", {{"a.txt", "00000000"}}}}.dump(), 500));
  EXPECT_EQ(app.CheckForUpdates(install_dir), Stale({"a.txt"}));
}

TEST_F(CheckForUpdates, TreatsAFolderThatCannotBeMadeAsHoldingNothing) {
  write_file(temp / "blocker", "a file where the client folder should be");
  serve_manifest({{"files", {{"a.txt", "00000000"}}}});
  EXPECT_EQ(app.CheckForUpdates((temp / "blocker" / "client_files").string()), Stale({"a.txt"}));
}

// A portal that cannot be reached at all is a row of the fault matrix (fault_matrix_test.cpp).
TEST_F(CheckForUpdates, ReportsAFailedCheckThenAnswersAbsent) {
  struct Row {
    const char* name;
    Reply reply;
    const char* error;
  };
  const Row rows[] = {
      {"404 text page", text_reply("404 page not found", 404), "Invalid JSON from server."},
      {"a files value is a number", json_reply(R"({"files": {"a.txt": 5}})"), "Invalid JSON from server."},
      {"manifest is an array", json_reply(R"([])"), "Invalid JSON from server."},
      {"manifest cut short", [] {
         Reply cut = json_reply(R"({"files": {"a.txt": "00000000"}})");
         cut.cut_after = 12;
         return cut;
       }(), "Invalid JSON from server."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingContext row_context;
    app::App service(app::endpoints_for(portal.base()));
    service.startup(row_context);
    portal.set(kManifestPath, row.reply);

    EXPECT_EQ(service.CheckForUpdates(install_dir), std::nullopt);
    EXPECT_EQ(row_context.events(), (std::vector<RecordedEvent>{{"updateError", row.error}}));
  }
}

}  // namespace
}  // namespace duskmire::test_support
