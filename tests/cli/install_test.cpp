// The package as a user gets it from `cmake --install`: the fixture cmake/stage_install.cmake
// installs the build into <root>/prefix, and once more into a folder it then renames <root>/moved,
// so that anything found through an absolute path of the first place is gone for the second.
// Both must hold the library, header and package files named by the project version, run the tool
// with their own copy of the library, and give a C host the flags that build it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_data.h"

namespace {

namespace fs = std::filesystem;
using mp4demux::test::dataPath;
using mp4demux::test::readPackets;
using mp4demux::test::readStreams;

const std::string kVersion = MD_PROJECT_VERSION;
const std::string kRoot = MD_INSTALL_ROOT;  // "" when the install folders are absolute paths

struct Layout {
  const char* name;
  std::string prefix;
  bool moved;  // pkg-config must then be told to find the prefix from the file's own place
};

std::vector<Layout> layouts() { return {{"installed", kRoot + "/prefix", false}, {"moved", kRoot + "/moved", true}}; }

std::string libDir(const Layout& l) { return l.prefix + "/" MD_INSTALL_LIBDIR; }
std::string includeDir(const Layout& l) { return l.prefix + "/" MD_INSTALL_INCLUDEDIR; }
std::string toolPath(const Layout& l) { return l.prefix + "/" MD_INSTALL_BINDIR "/mp4demux"; }

std::string versionMajor() { return kVersion.substr(0, kVersion.find('.')); }

std::string scratchDir() {
  static const std::string dir = [] {
    char templ[] = "/tmp/mp4demux-install-XXXXXX";
    const char* made = mkdtemp(templ);
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// A shell command line with the library search path of the test's own environment removed, so that
// only what the installation itself records can find the library.
Outcome run(const std::string& command) {
  const std::string errPath = scratchDir() + "/stderr.txt";
  const std::string line = "env -u LD_LIBRARY_PATH -u PKG_CONFIG_SYSROOT_DIR " + command + " 2> " + quote(errPath);
  Outcome r;
  std::FILE* p = popen(line.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int raw = pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.err = slurp(errPath);
  return r;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// pkg-config run on the layout's own .pc file only.
Outcome pkgConfig(const Layout& l, const std::string& args) {
  return run("PKG_CONFIG_PATH=" + quote(libDir(l) + "/pkgconfig") + " " + quote(MD_PKG_CONFIG) +
             (l.moved ? " --define-prefix " : " ") + args + " mp4demux");
}

class InstalledLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kRoot.empty()) GTEST_SKIP() << "install folders are absolute paths: no test prefix can hold them";
  }
};

TEST_F(InstalledLayout, HoldsTheFilesNamedByTheProjectVersion) {
  const std::string header = slurp(MD_SOURCE_DIR "/include/mp4demux.h");
  ASSERT_FALSE(header.empty());
  for (const Layout& l : layouts()) {
    SCOPED_TRACE(l.name);
    const std::string real = "libmp4demux.so." + kVersion;
    const std::string soname = "libmp4demux.so." + versionMajor();
    EXPECT_TRUE(fs::is_regular_file(libDir(l) + "/" + real)) << real;
    ASSERT_TRUE(fs::is_symlink(libDir(l) + "/" + soname)) << soname;
    EXPECT_EQ(fs::read_symlink(libDir(l) + "/" + soname), real);
    ASSERT_TRUE(fs::is_symlink(libDir(l) + "/libmp4demux.so"));
    EXPECT_EQ(fs::read_symlink(libDir(l) + "/libmp4demux.so"), soname);
    EXPECT_EQ(slurp(includeDir(l) + "/mp4demux.h"), header);
    EXPECT_TRUE(fs::is_regular_file(libDir(l) + "/cmake/mp4demux/mp4demuxConfig.cmake"));
    EXPECT_NE(slurp(libDir(l) + "/cmake/mp4demux/mp4demuxConfigVersion.cmake")
                  .find("set(PACKAGE_VERSION \"" + kVersion + "\")"),
              std::string::npos);
    EXPECT_NE(slurp(libDir(l) + "/pkgconfig/mp4demux.pc").find("\nVersion: " + kVersion + "\n"), std::string::npos);
  }
}

// The dynamic loader's trace names the library the tool really ran with: it must be the
// layout's own copy (not the build tree's, nor the one of the place the moved copy came from).
TEST_F(InstalledLayout, ToolRunsWithItsOwnCopyOfTheLibrary) {
  const std::string sample = MD_SOURCE_DIR "/samples/sample.mp4";
  const Outcome reference = run(quote(MD_BUILD_TOOL_PATH) + " info " + quote(sample));
  ASSERT_EQ(reference.status, 0) << reference.err;
  ASSERT_FALSE(reference.out.empty());
  const std::regex loaded(R"(calling init: (\S*libmp4demux\.so\S*))");
  for (const Layout& l : layouts()) {
    SCOPED_TRACE(l.name);
    const Outcome version = run("LD_DEBUG=libs " + quote(toolPath(l)) + " --version");
    ASSERT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, "mp4demux " + kVersion + "\n");
    std::vector<std::string> libraries;
    for (auto it = std::sregex_iterator(version.err.begin(), version.err.end(), loaded); it != std::sregex_iterator();
         ++it) {
      libraries.push_back((*it)[1]);
    }
    ASSERT_EQ(libraries.size(), 1u) << version.err;
    std::error_code ec;
    EXPECT_TRUE(fs::equivalent(libraries[0], libDir(l) + "/libmp4demux.so." + versionMajor(), ec))
        << libraries[0] << " " << ec.message();

    const Outcome info = run(quote(toolPath(l)) + " info " + quote(sample));
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out, reference.out);
  }
}

TEST_F(InstalledLayout, PkgConfigGivesPlainPathsAndTheProjectVersion) {
  if (std::string(MD_PKG_CONFIG).empty()) GTEST_SKIP() << "no pkg-config";
  for (const Layout& l : layouts()) {
    SCOPED_TRACE(l.name);
    const Outcome flags = pkgConfig(l, "--cflags --libs");
    ASSERT_EQ(flags.status, 0) << flags.err;
    EXPECT_EQ(trimmed(flags.out), "-I" + includeDir(l) + " -L" + libDir(l) + " -lmp4demux");
    const Outcome version = pkgConfig(l, "--modversion");
    ASSERT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(trimmed(version.out), kVersion);
  }
}

// A C99 host compiled against each layout with pkg-config's flags delivers every stream of a file
// in full: stream count, sample counts and bytes as ffprobe lists them.
TEST_F(InstalledLayout, CHostBuiltWithPkgConfigFlagsDemuxesAFile) {
  if (std::string(MD_PKG_CONFIG).empty()) GTEST_SKIP() << "no pkg-config";
  const char* file = "h264_aac.mp4";
  const auto probe = readStreams(file);
  const auto packets = readPackets(file);
  ASSERT_FALSE(probe.streams.empty());
  std::ostringstream expected;
  expected << "streams " << probe.streams.size() << "\n";
  for (size_t i = 0; i < probe.streams.size(); ++i) {
    ASSERT_TRUE(probe.streams[i].nbFrames.has_value());
    uint64_t bytes = 0;
    for (const auto& p : packets) {
      if (p.streamIndex == static_cast<int>(i)) bytes += p.size;
    }
    expected << "stream " << i << " samples " << *probe.streams[i].nbFrames << " bytes " << bytes << "\n";
  }
  for (const Layout& l : layouts()) {
    SCOPED_TRACE(l.name);
    const Outcome cflags = pkgConfig(l, "--cflags");
    const Outcome libs = pkgConfig(l, "--libs");
    ASSERT_EQ(cflags.status, 0) << cflags.err;
    ASSERT_EQ(libs.status, 0) << libs.err;
    const std::string host = scratchDir() + "/host-" + l.name;
    const Outcome build = run(quote(MD_C_COMPILER) + " " MD_HOST_C_FLAGS " -std=c99 -Wall -Wextra -Wpedantic -Werror " +
                          trimmed(cflags.out) + " " + quote(MD_SOURCE_DIR "/tests/cli/installed_host.c") + " -o " +
                          quote(host) + " " + trimmed(libs.out) + " -Wl,-rpath," + quote(libDir(l)));
    ASSERT_EQ(build.status, 0) << build.err;
    const Outcome demux = run(quote(host) + " " + quote(dataPath(file)));
    ASSERT_EQ(demux.status, 0) << demux.err;
    EXPECT_EQ(demux.out, expected.str());
  }
}

}  // namespace
