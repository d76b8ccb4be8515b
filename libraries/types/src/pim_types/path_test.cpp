/*
 * Tests PathBuf's bilrost encoding and decode errors, its component-wise equality with a matching
 * hash, and the rejection of equal paths in decoded sets. Also tests the caching, copying and
 * concurrent first use of the lazily built native path.
 */
#include "pim_types/path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bilrost/codec.h"
#include "bilrost/testing/hex.h"

namespace pim_types::path {
namespace {

using bilrost::DecodeErrorKind;
using bilrost::FieldName;
using bilrost::testing::from_hex;
using bilrost::testing::to_hex;

// The unordered_set relies on std::hash and operator==, so decoding into it exercises component
// equality. The optional field shows how a present PathBuf is encoded.
struct PathSet {
  std::unordered_set<PathBuf> files;
  std::optional<PathBuf> maybe;
  static constexpr auto bilrost_schema() {
    return bilrost::message("PathSet",
                            bilrost::field<1>("files", &PathSet::files),
                            bilrost::field<2>("maybe", &PathSet::maybe));
  }
};

TEST(PathBufTest, EncodesItsText) {
  EXPECT_EQ(to_hex(bilrost::encode(PathBuf("a"))), "05 01 61");
  // A default PathBuf encodes to nothing at all.
  EXPECT_EQ(to_hex(bilrost::encode(PathBuf())), "");
  // Unlike the bare empty PathBuf above, an empty PathBuf held in a present optional still
  // produces bytes.
  PathSet present_empty;
  present_empty.maybe.emplace();
  EXPECT_EQ(to_hex(bilrost::encode(present_empty)), "09 00");
}

TEST(PathBufTest, DecodesAndReportsErrors) {
  auto decoded = bilrost::decode<PathBuf>(from_hex("05 03 61 2F 62"));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->path_str(), "a/b");

  struct Case {
    std::string hex;
    DecodeErrorKind kind;
  };
  // One failing input per error kind; each failure must be reported against PathBuf.path_str.
  const Case cases[] = {
      {"05 02 C3 28", DecodeErrorKind::InvalidValue},
      {"04 01", DecodeErrorKind::WrongWireType},
      {"05 01 61 01 01 62", DecodeErrorKind::UnexpectedlyRepeated},
      {"05 02 61", DecodeErrorKind::Truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    auto failed = bilrost::decode<PathBuf>(from_hex(c.hex));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().description, c.kind);
    EXPECT_EQ(failed.error().stack, (std::vector<FieldName>{{"PathBuf", "path_str"}}));
  }
}

TEST(PathBufTest, EqualityAndHashFollowComponents) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  // Includes pairs that differ only in a leading "./", a leading "/", a ".." or the position of a
  // separator, all of which component equality must keep apart.
  const Case cases[] = {
      {"a/b", "a/b", true},
      {"a//b", "a/b", true},
      {"a/b/", "a/b", true},
      {"a/./b", "a/b", true},
      {"/a", "//a", true},
      {"/./a", "/a", true},
      {"./a", "././a", true},
      {".", "./", true},
      {"", "", true},
      {"./a", "a", false},
      {"/a", "a", false},
      {"a/../b", "b", false},
      {"a/..", "a", false},
      {"ab/c", "a/bc", false},
      {"a", "", false},
      {"a/b", "./a/b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    PathBuf a(c.a);
    PathBuf b(c.b);
    // Both orders are checked because equality must be symmetric.
    EXPECT_EQ(a == b, c.equal);
    EXPECT_EQ(b == a, c.equal);
    // Hashes are compared only for equal pairs, since unequal paths may still collide.
    if (c.equal) {
      EXPECT_EQ(a.hash(), b.hash());
    }
  }
}

TEST(PathBufTest, SetsRejectEqualPaths) {
  // a/b then a//b: the second is the same path.
  auto duplicate = bilrost::decode<PathSet>(from_hex("05 05 05 03 61 2F 62 01 06 05 04 61 2F 2F 62"));
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error().description, DecodeErrorKind::UnexpectedlyRepeated);
  EXPECT_EQ(duplicate.error().stack, (std::vector<FieldName>{{"PathSet", "files"}}));

  // a/b and ./a/b are two paths.
  auto two = bilrost::decode<PathSet>(from_hex("05 05 05 03 61 2F 62 01 07 05 05 2E 2F 61 2F 62"));
  ASSERT_TRUE(two.ok()) << two.error().to_string();
  EXPECT_EQ(two->files.size(), 2u);

  // A bad element inside the set reports the innermost field first, then the set field that held
  // it.
  auto bad_element = bilrost::decode<PathSet>(from_hex("05 03 05 01 FF"));
  ASSERT_FALSE(bad_element.ok());
  EXPECT_EQ(bad_element.error().stack,
            (std::vector<FieldName>{{"PathBuf", "path_str"}, {"PathSet", "files"}}));
}

TEST(PathBufTest, NativePathIsBuiltOnceOnFirstUse) {
  PathBuf path("dir/\"x\"");
  // Construction alone does not build the native path, so the cell still shows as unbuilt.
  EXPECT_EQ(bilrost::debug_text(path),
            "PathBuf { path_str: \"dir/\\\"x\\\"\", path_buf: OnceLock(<uninit>) }");
  const std::filesystem::path& first = path.get_std();
  EXPECT_EQ(first.native(), "dir/\"x\"");
  // The second call returns the same address, so the path was built once and cached in the cell.
  EXPECT_EQ(&path.get_std(), &first);
  EXPECT_EQ(&*path, &first);
  EXPECT_EQ(bilrost::debug_text(path),
            "PathBuf { path_str: \"dir/\\\"x\\\"\", path_buf: OnceLock(\"dir/\\\"x\\\"\") }");

  PathBuf copy = path;
  // A copy made after the build carries the built path, so its debug text matches the original's.
  EXPECT_EQ(bilrost::debug_text(copy), bilrost::debug_text(path));
  PathBuf moved = std::move(copy);
  EXPECT_EQ(moved.get_std().native(), "dir/\"x\"");
  EXPECT_EQ(bilrost::debug_text(PathBuf()), "PathBuf { path_str: \"\", path_buf: OnceLock(<uninit>) }");
}

TEST(PathBufTest, ConcurrentFirstUseSeesOnePath) {
  PathBuf path("some/long/path/name");
  // Eight threads race the first get_std; all must get the same object, which shows a single
  // build.
  std::vector<const std::filesystem::path*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = &path.get_std(); });
  }
  for (std::thread& t : threads) t.join();
  for (const auto* p : seen) {
    EXPECT_EQ(p, seen.front());
    EXPECT_EQ(p->native(), "some/long/path/name");
  }
}

}  // namespace
}  // namespace pim_types::path
