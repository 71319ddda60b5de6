// What the tool says when a file cannot be used, and its exit status: every line names the file
// and the reason (the system's, the library's or the tool's own check), exit 1; a wrong command
// line, exit 2.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "cli/tool_run.h"
#include "mp4demux.h"
#include "support/test_data.h"

namespace {

using mp4demux::test::dataPath;
using mp4demux::test::readFile;
using namespace mp4demux::test::cli;

// Every command that reads a file, with the arguments it needs besides the file.
struct CommandLine {
  const char* name;
  std::vector<std::string> extra;
};

std::vector<CommandLine> fileCommands() {
  const std::string out = scratchDir() + "/errors-out";
  return {{"info", {}},
          {"boxes", {}},
          {"packets", {}},
          {"units", {}},
          {"extract", {"-s", "0", "-o", out}},
          {"seek", {"-s", "0", "--sample", "0"}},
          {"plot", {"-o", out + ".svg"}}};
}

ToolRun runOn(const CommandLine& c, const std::string& file, const std::string& prefix = "") {
  std::vector<std::string> args = {c.name, file};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  return tool(args, prefix);
}

TEST(CliErrors, TheSystemsReasonNamesTheFileForEveryCommand) {
  const std::string missing = scratchDir() + "/no-such-file.mp4";
  const std::string directory = scratchDir() + "/a-directory.mp4";
  const std::string empty = scratchDir() + "/empty.mp4";
  ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
  writeBytes(empty, {});
  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {missing, "No such file or directory"},
      {directory, "Is a directory"},
      {empty, "the file is empty"},
  };
  for (const CommandLine& c : fileCommands()) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + k.path);
      const ToolRun r = runOn(c, k.path);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "mp4demux: " + k.path + ": " + k.reason + "\n");
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST(CliErrors, AFileThatCannotBeReadSaysPermissionDenied) {
  // The file lies in a folder others may enter, so that only the file's own mode refuses.
  const std::string folder = scratchDir() + "/locked";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(chmod(scratchDir().c_str(), 0755), 0);
  const std::string path = folder + "/locked.mp4";
  writeBytes(path, readFile(dataPath("h264_aac.mp4")));
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  // Root reads every file whatever its mode: run the tool as an unprivileged user instead.
  std::string prefix;
  if (geteuid() == 0) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "running as root without setpriv to drop privileges";
    prefix = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups";
    const ToolRun probe = tool({"--version"}, prefix);
    if (probe.status != 0) GTEST_SKIP() << "the tool does not start as user 65534: " << probe.err;
  }
  for (const CommandLine& c : fileCommands()) {
    SCOPED_TRACE(c.name);
    const ToolRun r = runOn(c, path, prefix);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mp4demux: " + path + ": Permission denied\n");
  }
}

TEST(CliErrors, TheLibrarysRefusalNamesTheFile) {
  // An elementary stream is not an MP4 file; the library says why, then its prescribed message.
  const std::string file = dataPath("mpeg4.m4v");
  const ToolRun r = tool({"info", file});
  EXPECT_EQ(r.status, 1);
  std::string expected;
#ifdef MP4DMUX_EXT_ALL
  expected += "mp4demux: " + file + ": no 'moov' box (not an MP4 file, or cut before its movie box)\n";
#endif
  expected += "mp4demux: " + file + ": Unknown file type\n";
  EXPECT_EQ(r.err, expected);

  // Random bytes: whatever the reason, every line names the file and the last is the refusal.
  std::mt19937 random(18);
  std::vector<uint8_t> noise(4096);
  for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
  const std::string noisy = scratchDir() + "/noise.mp4";
  writeBytes(noisy, noise);
  for (const CommandLine& c : fileCommands()) {
    if (std::string(c.name) == "boxes") continue;  // lists any file; see boxes_test.cpp
    SCOPED_TRACE(c.name);
    const ToolRun n = runOn(c, noisy);
    EXPECT_EQ(n.status, 1);
    const auto lines = linesOf(n.err);
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) EXPECT_EQ(line.rfind("mp4demux: " + noisy + ": ", 0), 0u) << line;
    EXPECT_EQ(lines.back(), "mp4demux: " + noisy + ": Unknown file type");
  }
}

// A file cut short: what there is gets written, the samples missing are reported, exit 1.
TEST(CliErrors, ATruncatedFileIsWrittenAsFarAsItGoesAndFails) {
  const std::vector<uint8_t> whole = readFile(dataPath("h264_aac.mp4"));
  const std::string stem = scratchDir() + "/whole";
  ASSERT_EQ(tool({"extract", dataPath("h264_aac.mp4"), "-s", "all", "-o", stem}).status, 0);
  const std::vector<uint8_t> fullVideo = readFile(stem + ".0.h264");
  const std::vector<uint8_t> fullAudio = readFile(stem + ".1.aac");
  // At 20000 bytes 17 video samples lie wholly beyond the end, and 33 audio samples with one more
  // cut (ffprobe's positions and sizes); 100 bytes short, only the last audio sample is cut.
  for (const size_t cut : {size_t{20000}, whole.size() - 100}) {
    SCOPED_TRACE(cut);
    const std::string file = scratchDir() + "/cut" + std::to_string(cut) + ".mp4";
    writeBytes(file, std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(cut)));
    const std::string out = scratchDir() + "/cut" + std::to_string(cut);
    const ToolRun r = tool({"extract", file, "-s", "all", "-o", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("mp4demux: " + file + ": stream 1: the file ends"), std::string::npos) << r.err;
    const std::vector<uint8_t> video = readFile(out + ".0.h264");
    const std::vector<uint8_t> audio = readFile(out + ".1.aac");
    // What was written is the start of the whole file's streams.
    ASSERT_LE(video.size(), fullVideo.size());
    EXPECT_TRUE(std::equal(video.begin(), video.end(), fullVideo.begin()));
    ASSERT_LT(audio.size(), fullAudio.size());
    EXPECT_TRUE(std::equal(audio.begin(), audio.end(), fullAudio.begin()));
    EXPECT_EQ(tool({"units", file}).status, 1);
    EXPECT_EQ(tool({"extract", file, "-s", "1", "--raw", "-o", out + ".raw"}).status, 1);
  }
  const std::string cut = scratchDir() + "/cut20000.mp4";
  const ToolRun r = tool({"extract", cut, "-s", "all", "-o", scratchDir() + "/again"});
  EXPECT_NE(r.err.find("stream 0: the file ends"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("17 samples are missing"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("34 samples are missing"), std::string::npos) << r.err;
}

TEST(CliErrors, UsageErrorsExitWithTwoAndSayWhatIsWrong) {
  const std::string file = dataPath("h264_aac.mp4");
  const std::string out = scratchDir() + "/usage-out";
  struct Case {
    std::vector<std::string> args;
    const char* message;  // the first line of stderr, after "mp4demux: "
  };
  const Case cases[] = {
      {{}, "no command given"},
      {{"frobnicate", file}, "unknown command: frobnicate"},
      {{"info"}, "no input file given"},
      {{"info", file, "--colour"}, "unknown option: --colour"},
      {{"info", file, "--adts"}, "--adts does not apply to this command"},
      {{"info", file, "other.mp4"}, "unexpected argument: other.mp4"},
      {{"extract", file}, "extract needs -s N, --track ID or -s all"},
      {{"extract", file, "-s", "0", "--adts", "-o", out}, "--adts applies to AAC streams only; stream 0 is H.264"},
      {{"extract", file, "-s", "1", "--annexb", "-o", out}, "--annexb applies to H.264 and HEVC streams only; stream 1 is AAC"},
      {{"extract", file, "-s", "all", "--amr-header", "-o", out},
       "--amr-header applies to AMR streams only; none of the chosen streams is one"},
      {{"extract", file, "-s", "1", "--raw", "--adts", "-o", out}, "--adts and --raw exclude each other"},
      {{"extract", file, "-s", "all", "-o", "-"}, "standard output takes one stream (2 chosen)"},
      {{"extract", file, "-s", "0", "-s", "1", "-o", "-"}, "standard output takes one stream (2 chosen)"},
      {{"extract", file, "-s", "2", "-o", out}, "no stream 2 (the file has 2)"},
      {{"extract", file, "--track", "7", "-o", out}, "no track with id 7 (the streams' tracks: 1, 2)"},
      {{"extract", file, "-s", "x"}, "-s needs a stream number or 'all', not 'x'"},
      {{"extract", file, "-s", "0", "--from", "1:75"}, "--from needs a time in seconds, not '1:75'"},
      {{"extract", file, "-s", "0", "--from", "1.5", "--to", "1"}, "--to must come after --from"},
      {{"extract", file, "-s", "0", "--from", "1", "--from-sample", "3"},
       "--from-sample and --from exclude each other"},
      {{"extract", file, "-s", "0", "--at-target"}, "--at-target needs --from-sample"},
      {{"extract", file, "-s", "all", "--from-sample", "3", "-o", out}, "--from-sample needs a single stream"},
      {{"units", file, "--csv", "--json"}, "--csv and --json exclude each other"},
      {{"seek", file, "--sample", "3"}, "seek needs one -s N or --track ID"},
      {{"seek", file, "-s", "0"}, "seek needs --sample K"},
      {{"plot", file}, "plot needs -o OUT.svg"},
      {{"boxes", file, "-s", "0"}, "--stream does not apply to this command"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const ToolRun r = tool(c.args);
    EXPECT_EQ(r.status, 2);
    const auto lines = linesOf(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], std::string("mp4demux: ") + c.message);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
