// The download's temporary files on the real file system: resumable names tied to a key and a
// version, the record beside them read strictly, and claims that keep two downloads from writing
// one temporary.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/files.hpp"
#include "update/delta_file.hpp"
#include "update/native_file.hpp"
#include "update/temporaries.hpp"

namespace duskmire::update {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

TEST(ResumableNames, DependOnTheFileAndTheVersionOnly_AndStayShortBesideTheTarget) {
  const std::string version = expected_version("0badf00d", {}, {});
  const ResumableNames names = resumable_names(fs::path("maps") / "world.otbm", version);
  EXPECT_EQ(names.part.parent_path(), fs::path("maps"));
  EXPECT_EQ(names.record.parent_path(), fs::path("maps"));
  const std::string part = names.part.filename().string();
  EXPECT_TRUE(part.starts_with(".duskmire-resume-")) << part;
  EXPECT_TRUE(part.ends_with(".part")) << part;
  EXPECT_EQ(part.size(), std::string(".duskmire-resume-").size() + 32 + std::string(".part").size());
  EXPECT_EQ(names.record.filename().string(), part.substr(0, part.size() - 5) + ".state");

  EXPECT_EQ(resumable_names(fs::path("maps") / "world.otbm", version).part, names.part) << "the same every run";
  EXPECT_NE(resumable_names(fs::path("maps") / "world.otbm", expected_version("0badf00e", {}, {})).part, names.part);
  EXPECT_NE(resumable_names(fs::path("maps") / "other.otbm", version).part.filename(), names.part.filename());
  const std::string long_name(250, 'L');
  EXPECT_EQ(resumable_names(long_name, version).part.native().size(), part.size()) << "it does not grow with the name";
  EXPECT_EQ(expected_version("0badf00d", std::string(64, 'a'), 42), "sha256 " + std::string(64, 'a') + " size 42");
}

class ResumeRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code error;
    folder = native::ClientFolder::open(temp.path(), error);
    ASSERT_FALSE(error) << error.message();
  }
  TempDir temp;
  native::ClientFolder folder;
};

TEST_F(ResumeRecords, AreReadAsWritten) {
  const ResumeRecord written{.version = "sha256 " + std::string(64, 'b') + " size 9000",
                             .validator = "\"5f3a-2328\"",
                             .length = 4096,
                             .complete = false};
  ASSERT_FALSE(write_resume_record(folder, "game.state", written));
  const auto read = read_resume_record(folder, "game.state");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->version, written.version);
  EXPECT_EQ(read->validator, written.validator);
  EXPECT_EQ(read->length, 4096u);
  EXPECT_FALSE(read->complete);

  // Written again over the first, whole: nothing else is left in the folder.
  ASSERT_FALSE(write_resume_record(folder, "game.state", {.version = "crc 0badf00d", .length = 9000, .complete = true}));
  const auto again = read_resume_record(folder, "game.state");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->validator, "");
  EXPECT_TRUE(again->complete);
  EXPECT_EQ(test_support::list_tree(temp.path()), std::vector<std::string>{"game.state"});

  // A validator no server sends is not kept.
  ASSERT_FALSE(write_resume_record(folder, "game.state", {.version = "crc 0badf00d", .validator = "a\nlength 1"}));
  EXPECT_EQ(read_resume_record(folder, "game.state")->validator, "");
}

TEST_F(ResumeRecords, AnythingElseIsNoRecord) {
  const std::string good = "duskmire-resume 1\nversion crc 0badf00d\nvalidator \"x\"\nlength 10\ncomplete 0\n";
  const struct {
    const char* name;
    std::string text;
  } rows[] = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 1)},
      {"another form", "duskmire-resume 2" + good.substr(17)},
      {"a line missing", "duskmire-resume 1\nversion crc 0badf00d\nlength 10\ncomplete 0\n"},
      {"a line more", good + "extra 1\n"},
      {"lines in another order", "duskmire-resume 1\nvalidator \"x\"\nversion crc 0badf00d\nlength 10\ncomplete 0\n"},
      {"a length that is no number", "duskmire-resume 1\nversion crc 0badf00d\nvalidator \"x\"\nlength 1O\ncomplete 0\n"},
      {"a length too large", "duskmire-resume 1\nversion crc 0badf00d\nvalidator \"x\"\nlength 99999999999999999999\ncomplete 0\n"},
      {"complete neither 0 nor 1", "duskmire-resume 1\nversion crc 0badf00d\nvalidator \"x\"\nlength 10\ncomplete yes\n"},
      {"a control character", "duskmire-resume 1\nversion crc 0badf00d\nvalidator \"\x01\"\nlength 10\ncomplete 0\n"},
      {"over 4 KiB", "duskmire-resume 1\nversion crc 0badf00d\nvalidator \"" + std::string(5000, 'v') +
                         "\"\nlength 10\ncomplete 0\n"},
  };
  write_file(temp / "good.state", good);
  ASSERT_TRUE(read_resume_record(folder, "good.state"));
  for (const auto& row : rows) {
    write_file(temp / "bad.state", row.text);
    EXPECT_FALSE(read_resume_record(folder, "bad.state")) << row.name;
  }
  EXPECT_FALSE(read_resume_record(folder, "missing.state"));
}

TEST_F(ResumeRecords, AClaimedTemporaryIsTheClaimantsAlone) {
  std::error_code error;
  native::TemporaryClaim first = folder.claim(".duskmire-resume-a.part", true, error);
  ASSERT_TRUE(first.held()) << error.message();
  // Another download, in this process or another launcher, finds it claimed; so does the cleanup.
  const native::TemporaryClaim second = folder.claim(".duskmire-resume-a.part", true, error);
  EXPECT_FALSE(second.held());
  EXPECT_EQ(error, std::errc::device_or_resource_busy) << error.message();

  delta::AssemblyFile file = folder.open_claimed(".duskmire-resume-a.part", first, error);
  ASSERT_TRUE(file.is_open()) << error.message();
  const std::string bytes = "the new file's start";
  EXPECT_FALSE(file.write_at(0, {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}));
  EXPECT_FALSE(file.close());
  // Renamed into its target's place while claimed: the name is free for a new temporary at once,
  // and the claim does not follow the file into the target.
  EXPECT_FALSE(folder.replace_file(".duskmire-resume-a.part", "game.dat", std::chrono::milliseconds(0)));
  EXPECT_EQ(read_file(temp / "game.dat"), bytes);
  const native::TemporaryClaim next = folder.claim(".duskmire-resume-a.part", true, error);
  EXPECT_TRUE(next.held()) << error.message();
  // A file put in the claimed name's place is not the claimed file, and is not opened as it.
  write_file(temp / "b.part", "");
  native::TemporaryClaim held_b = folder.claim("b.part", false, error);
  ASSERT_TRUE(held_b.held()) << error.message();
  write_file(temp / "c.part", "someone else's");
  // (A system that renames over an open file only with POSIX semantics, such as Wine, refuses.)
  if (!folder.replace_file("c.part", "b.part", std::chrono::milliseconds(0))) {
    EXPECT_FALSE(folder.open_claimed("b.part", held_b, error).is_open());
    EXPECT_TRUE(error) << "no error for a name that leads to another file";
    EXPECT_EQ(read_file(temp / "b.part"), "someone else's");
  }

  first.release();
  held_b.release();
  EXPECT_TRUE(folder.claim("b.part", false, error).held()) << error.message();
  EXPECT_FALSE(folder.claim("missing.part", false, error).held());
  EXPECT_EQ(error, std::errc::no_such_file_or_directory) << error.message();
  EXPECT_FALSE(fs::exists(temp / "missing.part")) << "a claim that may not create makes nothing";
}

}  // namespace
}  // namespace duskmire::update
