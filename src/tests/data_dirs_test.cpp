/*
 * Tests how a private folder is made, using real entries in a temporary directory. A table
 * prepares one kind of entry per case, calls make_private_folder on it, and compares the error
 * text and the mode left behind. Further tests cover missing parents, an unusable parent and
 * unusual umasks. The fixture gives each test a new root and a known umask, and puts the old umask
 * back afterwards.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "main/data_dirs.hpp"

namespace {

// Uses lstat, so a symbolic link is reported itself and not its target. The mask 07777 drops the
// file type but keeps the set-id and sticky bits, which lets the "set-group-id" case see that
// 02700 became 0700.
std::optional<mode_t> mode_of(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

class PrivateFolder : public ::testing::Test {
protected:
  void SetUp() override {
    // Fixed so that modes given to mkdir and open do not depend on the umask the tests were
    // started with.
    old_umask_ = umask(022);
    char tmpl[] = "/tmp/vemla-data-dirs.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    umask(old_umask_);
    EXPECT_EQ(std::system(("rm -rf '" + root_ + "'").c_str()), 0);
  }
  std::string root_;
  mode_t old_umask_ = 022;
};

TEST_F(PrivateFolder, IsMadeOrTightenedOrLeftAloneWithTheReason) {
  // A user that is not us, for the folder of another owner; only root can
  // give a folder away.
  const passwd* nobody = getpwnam("nobody");
  const bool can_give_away = geteuid() == 0 && nobody != nullptr;

  struct Case {
    const char* name;
    std::function<void(const std::string& path)> prepare;
    const char* error;  // nullptr: made private
    std::optional<mode_t> mode;  // of the entry afterwards, not following a link
    bool needs_root = false;
  } cases[] = {
      {"absent", [](const std::string&) {}, nullptr, 0700},
      {"open to all", [](const std::string& p) { mkdir(p.c_str(), 0755); chmod(p.c_str(), 0755); }, nullptr, 0700},
      {"group only", [](const std::string& p) { mkdir(p.c_str(), 0750); chmod(p.c_str(), 0750); }, nullptr, 0700},
      {"set-group-id", [](const std::string& p) { mkdir(p.c_str(), 0700); chmod(p.c_str(), 02700); }, nullptr, 0700},
      {"private already", [](const std::string& p) { mkdir(p.c_str(), 0700); }, nullptr, 0700},
      // Owner bits are the user's own choice.
      {"owner read-only", [](const std::string& p) { mkdir(p.c_str(), 0500); chmod(p.c_str(), 0500); }, nullptr, 0500},
      {"symbolic link to a folder",
       [this](const std::string& p) {
         mkdir((root_ + "/elsewhere").c_str(), 0755);
         chmod((root_ + "/elsewhere").c_str(), 0755);
         ASSERT_EQ(symlink((root_ + "/elsewhere").c_str(), p.c_str()), 0);
       },
       "it is a symbolic link", 0777},
      {"dangling symbolic link",
       [](const std::string& p) { ASSERT_EQ(symlink("/nonexistent/vemla", p.c_str()), 0); },
       "it is a symbolic link", 0777},
      {"a file", [](const std::string& p) { close(open(p.c_str(), O_CREAT | O_WRONLY, 0644)); },
       "it is not a folder", 0644},
      {"another user's",
       [nobody](const std::string& p) {
         mkdir(p.c_str(), 0755);
         chmod(p.c_str(), 0755);
         ASSERT_EQ(chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
       },
       "it belongs to another user", 0755, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !can_give_away) {
      std::printf("skipped \"%s\": not root\n", c.name);
      continue;
    }
    // The case's index names its parent folder, so the third case works in root_/2 and cases
    // cannot disturb each other.
    const std::string path = root_ + "/" + std::to_string(&c - cases) + "/io.vemla.test";
    // The parent must exist first, because the prepare functions create only the last part of the
    // path.
    mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
    c.prepare(path);
    auto made = vemla::make_private_folder(path);
    if (c.error) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), c.error);
    } else {
      EXPECT_TRUE(made) << made.error();
    }
    // Checked after refusals too: an entry that was turned down must keep its mode, such as 0644
    // for the file. The 0777 expected for links is what Linux reports for any symbolic link.
    EXPECT_EQ(mode_of(path), c.mode);
  }
  // The link's target was not touched either.
  EXPECT_EQ(mode_of(root_ + "/elsewhere"), 0755u);
}

TEST_F(PrivateFolder, MissingParentsAreMadePrivateAndAnUnusableParentIsNamed) {
  // Two levels are missing here, and both must come out as private as the folder itself.
  const std::string path = root_ + "/share/deeper/io.vemla.test";
  ASSERT_TRUE(vemla::make_private_folder(path));
  EXPECT_EQ(mode_of(root_ + "/share"), 0700u);
  EXPECT_EQ(mode_of(root_ + "/share/deeper"), 0700u);
  EXPECT_EQ(mode_of(path), 0700u);

  // A parent that is an existing folder keeps its mode.
  chmod(root_.c_str(), 0755);
  ASSERT_TRUE(vemla::make_private_folder(root_ + "/io.vemla.test"));
  EXPECT_EQ(mode_of(root_), 0755u);

  // A regular file in the parent's place makes creation fail, and the message must say that the
  // parent was the obstacle.
  close(open((root_ + "/file").c_str(), O_CREAT | O_WRONLY, 0644));
  auto made = vemla::make_private_folder(root_ + "/file/io.vemla.test");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "cannot create its parent: Not a directory");
  EXPECT_FALSE(vemla::make_private_folder(""));
}

TEST_F(PrivateFolder, AFreshFolderIsPrivateWhateverTheUmask) {
  // The mask 0277 is the telling one: a plain mkdir with 0700 would leave 0500 under it, so the
  // mode has to be set in a way the umask cannot reduce.
  for (mode_t mask : {0000, 0022, 0077, 0277}) {
    SCOPED_TRACE(mask);
    umask(mask);
    // The number is written in decimal, so 0022 gives "umask-18"; each mask still gets a folder
    // that did not exist before.
    const std::string path = root_ + "/umask-" + std::to_string(mask);
    EXPECT_TRUE(vemla::make_private_folder(path));
    EXPECT_EQ(mode_of(path), 0700u);
  }
}

} // namespace
