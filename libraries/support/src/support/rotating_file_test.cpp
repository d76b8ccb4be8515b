#include "support/rotating_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace support::logging {
namespace {

namespace fs = std::filesystem;

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vz-rotating-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ / "service.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void put(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_))
      names.insert(entry.path().filename().string());
    return names;
  }
  fs::path old() const { return path_.string() + ".1"; }

  fs::path dir_;
  fs::path path_;
};

TEST_F(RotatingFileTest, AppendsBelowTheLimit) {
  RotatingFile file(path_, 10);
  file.append("abc\n");
  file.append("defghi");  // exactly at the limit: no rotation yet
  EXPECT_EQ(read(path_), "abc\ndefghi");
  EXPECT_EQ(entries(), (std::set<std::string>{"service.log"}));
}

TEST_F(RotatingFileTest, FillsToTheLimitThenRotates) {
  RotatingFile file(path_, 10);
  file.append("0123456");
  file.append("789abcd\n");
  EXPECT_EQ(read(old()), "0123456789");
  EXPECT_EQ(read(path_), "abcd\n");

  // A second rotation replaces the old file: there is only ever one.
  file.append("efghij");
  EXPECT_EQ(read(old()), "abcd\nefghi");
  EXPECT_EQ(read(path_), "j");
  EXPECT_EQ(entries(), (std::set<std::string>{"service.log", "service.log.1"}));
}

TEST_F(RotatingFileTest, WriteAtFullFileRotatesFirst) {
  RotatingFile file(path_, 4);
  file.append("abcd");
  file.append("e");
  EXPECT_EQ(read(old()), "abcd");
  EXPECT_EQ(read(path_), "e");
}

TEST_F(RotatingFileTest, RecordLongerThanTheLimitKeepsSplitting) {
  RotatingFile file(path_, 4);
  file.append("0123456789");
  EXPECT_EQ(read(old()), "4567");
  EXPECT_EQ(read(path_), "89");
  EXPECT_EQ(entries(), (std::set<std::string>{"service.log", "service.log.1"}));
}

TEST_F(RotatingFileTest, RestartAppendsAndCountsExistingBytes) {
  put(path_, "12345");
  {
    RotatingFile file(path_, 10);
    file.append("abc");
  }
  EXPECT_EQ(read(path_), "12345abc");
  RotatingFile file(path_, 10);
  file.append("defg");
  EXPECT_EQ(read(old()), "12345abcde");
  EXPECT_EQ(read(path_), "fg");
}

TEST_F(RotatingFileTest, ExistingFileOverTheLimitRotatesOnFirstWrite) {
  put(path_, "0123456789ABC");
  RotatingFile file(path_, 10);
  file.append("x");
  EXPECT_EQ(read(old()), "0123456789ABC");
  EXPECT_EQ(read(path_), "x");
}

TEST_F(RotatingFileTest, CreatedWithMode0666BeforeUmask) {
  mode_t previous = ::umask(022);
  { RotatingFile file(path_, 10); }
  ::umask(previous);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(RotatingFileTest, UnopenableFileDropsSilentlyAndRecoversAtRotation) {
  path_ = dir_ / "later" / "service.log";
  RotatingFile file(path_, 10);
  file.append("abcdef\n");  // dropped, counted: 7
  file.append("ghijk\n");   // crosses the limit: rotation retries, the directory is still missing
  fs::create_directory(dir_ / "later");
  file.append("12345");  // counted 3 + 5 = 8: no rotation, still dropped
  EXPECT_FALSE(fs::exists(path_));
  file.append("6789\n");  // crosses the limit: rotation opens the file
  EXPECT_EQ(read(path_), "89\n");
  EXPECT_FALSE(fs::exists(old()));
  file.append("more");
  EXPECT_EQ(read(path_), "89\nmore");
}

TEST_F(RotatingFileTest, PathThatIsADirectoryIsMovedAsideAtRotation) {
  fs::create_directory(path_);
  RotatingFile file(path_, 4);
  file.append("abc");  // dropped
  file.append("defg");
  EXPECT_TRUE(fs::is_directory(old()));
  EXPECT_EQ(read(path_), "efg");
}

TEST_F(RotatingFileTest, RecordsThroughTheOutputInterface) {
  RotatingFile file(path_, 100);
  Output& output = file;
  output.write(Record{Level::Info, "t", "m"}, "line one\n");
  EXPECT_EQ(read(path_), "line one\n");
  EXPECT_FALSE(output.is_terminal());
}

TEST_F(RotatingFileTest, LogDirectoryCreatedRecursivelyWithMode0777BeforeUmask) {
  fs::path directory = dir_ / "var" / "log";
  mode_t previous = ::umask(0);
  auto result = create_log_directory(directory);
  ::umask(previous);
  ASSERT_TRUE(result.ok()) << result.error().chain();
  struct stat st {};
  ASSERT_EQ(::stat(directory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  ASSERT_EQ(::stat((dir_ / "var").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);

  EXPECT_TRUE(create_log_directory(directory).ok());  // an existing directory is fine
}

// The cause is the error of the mkdir that failed, as the system reported it.
TEST_F(RotatingFileTest, LogDirectoryFailureCarriesTheErrorOfTheCreation) {
  put(dir_ / "file", "x");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  struct Case {
    fs::path directory;
    std::string cause;
  };
  const std::vector<Case> cases = {
      // A regular file where the directory should be: its mkdir says the name exists.
      {dir_ / "file", "File exists (os error 17)"},
      // A dangling symbolic link there: the mkdir says the name exists, while a look at the name
      // afterwards would find nothing behind it.
      {dir_ / "dangling", "File exists (os error 17)"},
      // A regular file where an ancestor should be.
      {dir_ / "file" / "log", "Not a directory (os error 20)"},
      {dir_ / "file" / "var" / "log", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory.string());
    auto result = create_log_directory(c.directory);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().report(), "failed to create vizive-zezo log directory " +
                                           c.directory.string() + "\n\nCaused by:\n    " + c.cause);
  }
  EXPECT_EQ(read(dir_ / "file"), "x");
}

}  // namespace
}  // namespace support::logging
