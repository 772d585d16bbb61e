/*
 * Tests how the asset finder chooses files. It builds candidate lists from a SearchRoots value and
 * checks their order, and how they shrink when roots are unset. It checks how FirstMatch with
 * IsRegularFile picks a file from a real temporary tree, how the public finders run from the
 * process's actual current directory, and how paths are quoted for logs. RootsIn, Rel and P turn
 * roots and expected literals into relative paths with the platform's separators, so the lists can
 * be compared directly.
 */
#include "core/assets/asset_finder.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/assets/path_text.h"
#include "tests/support/test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::WriteFileBytes;

// Parent folders are made first, so a nested candidate needs one call. Only the existence of a
// regular file matters, not its content.
void Touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  WriteFileBytes(file, "x");
}

// Switches the current directory for one test.
class ScopedCurrentDir {
 public:
  // The current directory belongs to the whole process. The destructor puts it back even when an
  // ASSERT ends the test early.
  explicit ScopedCurrentDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCurrentDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// cwd = <root>/app/run, exe = <root>/bin, special folders below <root>.
assets::SearchRoots RootsIn(const fs::path& root, bool withExe = true) {
  assets::SearchRoots roots;
  roots.currentDir = root / "app" / "run";
  // Leaving exeDir unset drops every candidate under the executable's folder, which
  // ExecutableDirLeftOutWhenUnknown counts.
  if (withExe) roots.exeDir = root / "bin";
  roots.roamingAppData = root / "roaming";
  roots.programFiles = root / "pf";
  return roots;
}

// lexically_relative works only on the text, so the root "r" never has to exist.
std::vector<fs::path> Rel(const fs::path& root, const std::vector<fs::path>& list) {
  std::vector<fs::path> out;
  for (const auto& p : list) out.push_back(p.lexically_relative(root));
  return out;
}

// make_preferred turns "/" into the platform separator, so literals written with "/" compare equal
// to built paths on Windows.
std::vector<fs::path> P(std::initializer_list<const char*> items) {
  std::vector<fs::path> out;
  for (const char* item : items) out.push_back(fs::path(item).make_preferred());
  return out;
}

TEST(CandidateLists, TunnelListInOrder) {
  const fs::path root = fs::path("r").make_preferred();
  // Four entries come from the current directory and its parent "app", then five under the
  // executable's folder "bin".
  EXPECT_EQ(Rel(root, assets::TunnelCandidates(RootsIn(root), "tun2socks.exe")),
            P({"app/run/tun2socks.exe", "app/run/xray/tun2socks.exe", "app/run/windows/xray/tun2socks.exe",
               "app/xray/tun2socks.exe", "bin/tun2socks.exe", "bin/xray/tun2socks.exe",
               "bin/data/flutter_assets/tun2socks.exe", "bin/data/flutter_assets/xray/tun2socks.exe",
               "bin/data/flutter_assets/windows/xray/tun2socks.exe"}));
}

TEST(CandidateLists, WintunListPrefersXrayFolder) {
  const fs::path root("r");
  // For wintun, the xray subfolder comes before the folder itself, the reverse of the tunnel list.
  EXPECT_EQ(Rel(root, assets::WintunCandidates(RootsIn(root))),
            P({"app/run/xray/wintun.dll", "app/run/wintun.dll", "app/xray/wintun.dll", "bin/xray/wintun.dll",
               "bin/wintun.dll", "bin/data/flutter_assets/xray/wintun.dll"}));
}

TEST(CandidateLists, ProxyListInOrder) {
  const fs::path root("r");
  const auto list = Rel(root, assets::ProxyCandidates(RootsIn(root)));
  // The roaming and pf entries sit between the current-directory entries and the executable-folder
  // entries.
  EXPECT_EQ(list, P({"app/run/xray.exe",
                     "app/run/xray/xray.exe",
                     "app/run/windows/xray/xray.exe",
                     "app/run/example/windows/xray/xray.exe",
                     "app/xray.exe",
                     "app/xray/xray.exe",
                     "app/windows/xray/xray.exe",
                     "roaming/tessarine/xray.exe",
                     "pf/Xray/xray.exe",
                     "bin/xray.exe",
                     "bin/xray/xray.exe",
                     "bin/data/flutter_assets/xray.exe",
                     "bin/data/flutter_assets/xray/xray.exe",
                     "bin/data/flutter_assets/assets/xray.exe",
                     "bin/data/flutter_assets/assets/xray/xray.exe",
                     "bin/data/flutter_assets/windows/xray/xray.exe",
                     "bin/data/flutter_assets/windows/runner/xray/xray.exe",
                     "bin/windows/xray/xray.exe"}));
}

TEST(CandidateLists, AssetsDirListInOrder) {
  const fs::path root("r");
  // The first candidate is the folder of the given xray.exe, "x", and then the current directory.
  EXPECT_EQ(Rel(root, assets::AssetsDirCandidates(RootsIn(root), root / "x" / "xray.exe")),
            P({"x", "app/run", "bin/data/flutter_assets", "bin/data/flutter_assets/assets",
               "bin/data/flutter_assets/xray", "bin/data/flutter_assets/assets/xray",
               "bin/data/flutter_assets/windows/xray"}));
}

TEST(CandidateLists, ExecutableDirLeftOutWhenUnknown) {
  const fs::path root("r");
  auto roots = RootsIn(root, false);
  // Without exeDir, tunnel goes from 9 to 4, wintun from 6 to 3, proxy from 18 to 9 and the assets
  // folders from 7 to 2.
  EXPECT_EQ(assets::TunnelCandidates(roots, "xray.exe").size(), 4u);
  EXPECT_EQ(assets::WintunCandidates(roots).size(), 3u);
  EXPECT_EQ(assets::ProxyCandidates(roots).size(), 9u);
  EXPECT_EQ(assets::AssetsDirCandidates(roots, root / "xray.exe").size(), 2u);
  roots.roamingAppData.reset();
  roots.programFiles.reset();
  // Clearing the two special folders removes their two proxy entries: 9 becomes 7.
  EXPECT_EQ(assets::ProxyCandidates(roots).size(), 7u);
}

TEST(Qualifies, OnlyRegularFiles) {
  TempFolder tmp("assets-q");
  Touch(tmp.path() / "file.exe");
  fs::create_directories(tmp.path() / "xray.exe");
  EXPECT_TRUE(assets::IsRegularFile(tmp.path() / "file.exe"));
  EXPECT_FALSE(assets::IsRegularFile(tmp.path() / "xray.exe"));
  EXPECT_FALSE(assets::IsRegularFile(tmp.path() / "missing.exe"));
  // Exists accepts a folder, while IsRegularFile rejects it.
  EXPECT_TRUE(assets::Exists(tmp.path() / "xray.exe"));
}

TEST(Finders, CurrentDirectoryBeatsExecutableFolder) {
  TempFolder tmp("assets-cwd");
  const auto roots = RootsIn(tmp.path());
  fs::create_directories(roots.currentDir);
  Touch(*roots.exeDir / "xray" / "xray.exe");
  Touch(roots.currentDir / "xray.exe");
  // Both files exist, and the current directory comes earlier in both the tunnel and proxy lists.
  EXPECT_EQ(assets::FirstMatch(assets::TunnelCandidates(roots, "xray.exe"), assets::IsRegularFile),
            roots.currentDir / "xray.exe");
  EXPECT_EQ(assets::FirstMatch(assets::ProxyCandidates(roots), assets::IsRegularFile), roots.currentDir / "xray.exe");
}

TEST(Finders, FolderNamedLikeTheFileIsSkipped) {
  TempFolder tmp("assets-dir");
  const auto roots = RootsIn(tmp.path());
  fs::create_directories(roots.currentDir / "xray.exe");
  fs::create_directories(roots.currentDir / "xray" / "wintun.dll");
  Touch(*roots.exeDir / "xray" / "xray.exe");
  Touch(roots.currentDir / "wintun.dll");
  // The folders named like the files are skipped. Tunnel falls to bin/xray/xray.exe, and wintun to
  // the second entry, app/run/wintun.dll.
  EXPECT_EQ(assets::FirstMatch(assets::TunnelCandidates(roots, "xray.exe"), assets::IsRegularFile),
            *roots.exeDir / "xray" / "xray.exe");
  EXPECT_EQ(assets::FirstMatch(assets::WintunCandidates(roots), assets::IsRegularFile),
            roots.currentDir / "wintun.dll");
}

TEST(Finders, NothingQualifies) {
  TempFolder tmp("assets-none");
  const auto roots = RootsIn(tmp.path());
  // With no file made, FirstMatch returns an empty result instead of a path.
  EXPECT_FALSE(assets::FirstMatch(assets::ProxyCandidates(roots), assets::IsRegularFile));
}

// The public finders against the real current directory of the process.
TEST(Finders, PublicFindersUseCurrentDirectory) {
  TempFolder tmp("assets-real");
  const fs::path run = tmp.path() / "run";
  fs::create_directories(run);
  ScopedCurrentDir cwd(run);
  // Nothing at the current-directory candidates (the executable's folder holds no such file).
  EXPECT_TRUE(FindWintunDll().empty());
  EXPECT_FALSE(FindTun2Socks());

  Touch(run / "wintun.dll");
  Touch(run / "xray" / "wintun.dll");
  Touch(run / "xray" / "xray.exe");
  Touch(run / "xray.exe");
  // The file sits at run's parent/xray, the place that the pattern app/xray covers.
  Touch(tmp.path() / "xray" / "tun2socks.exe");
  Touch(run / "geoip.dat");

  // The two lists differ in order: wintun prefers xray\, xray prefers the folder itself.
  EXPECT_TRUE(fs::equivalent(FindWintunDll(), run / "xray" / "wintun.dll"));
  auto xray = FindXrayForTunnel();
  ASSERT_TRUE(xray);
  // xray.exe exists both in run and in run/xray. Both the tunnel and the proxy list put the folder
  // itself first.
  EXPECT_TRUE(fs::equivalent(*xray, run / "xray.exe"));
  auto proxyXray = FindXrayForProxy();
  ASSERT_TRUE(proxyXray);
  EXPECT_TRUE(fs::equivalent(*proxyXray, run / "xray.exe"));
  auto tun = FindTun2Socks();
  ASSERT_TRUE(tun);
  EXPECT_TRUE(fs::equivalent(*tun, tmp.path() / "xray" / "tun2socks.exe"));

  // geoip.dat: the xray.exe folder first, then the current directory.
  auto assetsDir = FindXrayAssetsDir(run / "xray" / "xray.exe");
  ASSERT_TRUE(assetsDir);
  EXPECT_TRUE(fs::equivalent(*assetsDir, run));
  fs::create_directories(run / "xray" / "geoip.dat");  // any kind of entry counts
  // Once the xray.exe folder holds a geoip.dat entry, it wins over the current directory.
  EXPECT_TRUE(fs::equivalent(*FindXrayAssetsDir(run / "xray" / "xray.exe"), run / "xray"));
}

TEST(PathText, QuotedFormEscapesBackslashesAndQuotes) {
  EXPECT_EQ(QuotedPathForLog(fs::path("plain")), "\"plain\"");
  // Each backslash and quote gets a backslash: a\b"c becomes "a\\b\"c".
  EXPECT_EQ(QuotedPathForLog(fs::path("a\\b\"c")), "\"a\\\\b\\\"c\"");
}

}  // namespace
}  // namespace corvane
