// A host calling the exports again from inside a delivery: from its bufstream's copy and info
// during a push, and from its file read callback while the pull routine fills the fifos. The calls
// that would release or move what is running are refused with their message and failure result;
// the others work as they do outside. Either way the delivery in progress goes on to its end with
// exactly the bytes and unit descriptions of an undisturbed run, and nothing is left allocated.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "mp4demux.h"
#include "support/test_data.h"
#include "support/test_host.h"

namespace mp4demux::test {
namespace {

using Strings = std::vector<std::string>;

// A host bufstream that records what it receives and runs a hook once, from inside the first
// copy or the first info call.
struct HookBufstream {
  bufstream_struct table;  // first member: the library passes this pointer back
  std::vector<uint8_t> bytes;
  std::vector<unit_info_struct> units;
  std::function<void()> onCopy;
  std::function<void()> onInfo;

  HookBufstream() {
    std::memset(&table, 0, sizeof table);
    table.copy = &HookBufstream::copy;
    table.info = &HookBufstream::info;
  }
  static HookBufstream& of(bufstream_struct* bs) { return *reinterpret_cast<HookBufstream*>(bs); }
  static uint32_t copy(bufstream_struct* bs, uint8_t* p, uint32_t n) {
    HookBufstream& self = of(bs);
    self.bytes.insert(self.bytes.end(), p, p + n);
    if (self.onCopy) std::exchange(self.onCopy, nullptr)();
    return n;
  }
  static int info(bufstream_struct* bs, uint32_t, uint32_t id, void* data, uint32_t size) {
    HookBufstream& self = of(bs);
    if (id == MP4DMUX_UNIT_INFO_ID && size == sizeof(unit_info_struct)) {
      unit_info_struct u;
      std::memcpy(&u, data, sizeof u);
      self.units.push_back(u);
    }
    if (self.onInfo) std::exchange(self.onInfo, nullptr)();
    return 0;
  }
};

// Host file callbacks over real files whose read runs a hook once, before it reads.
struct HookFiles {
  std::map<int, std::FILE*> files;
  int next = 1;
  std::function<void()> onRead;

  void install(mp4dmux_settings& s, uint64_t size) {
    s.use_file_callbacks = 1;
    s.file_open = &HookFiles::open;
    s.file_open_w = &HookFiles::openW;
    s.file_seek = &HookFiles::seek;
    s.file_read = &HookFiles::read;
    s.file_close = &HookFiles::close;
    s.file_context = this;
    s.file_size = size;
  }
  ~HookFiles() {
    for (auto& [handle, f] : files) std::fclose(f);
  }
  static HookFiles& of(void* ctx) { return *static_cast<HookFiles*>(ctx); }
  static int open(void* ctx, const char* name) {
    std::FILE* f = std::fopen(name, "rb");
    if (f == nullptr) return -1;
    HookFiles& self = of(ctx);
    self.files[self.next] = f;
    return self.next++;
  }
  static int openW(void* ctx, const uint16_t* name) { return open(ctx, fromUtf16(name).c_str()); }
  static int seek(void* ctx, int handle, uint32_t low, uint32_t high) {
    auto it = of(ctx).files.find(handle);
    if (it == of(ctx).files.end()) return -1;
    const auto pos = static_cast<off_t>((uint64_t{high} << 32) | low);
    return fseeko(it->second, pos, SEEK_SET) == 0 ? 0 : -1;
  }
  static int read(void* ctx, int handle, uint8_t* dst, uint32_t count) {
    HookFiles& self = of(ctx);
    if (self.onRead) std::exchange(self.onRead, nullptr)();
    auto it = self.files.find(handle);
    if (it == self.files.end()) return -1;
    return static_cast<int>(std::fread(dst, 1, count, it->second));
  }
  static void close(void* ctx, int handle) {
    auto it = of(ctx).files.find(handle);
    if (it == of(ctx).files.end()) return;
    std::fclose(it->second);
    of(ctx).files.erase(it);
  }
};

enum class Inside { kCopy, kInfo, kPullFill };

const char* nameOf(Inside inside) {
  switch (inside) {
    case Inside::kCopy:
      return "copy";
    case Inside::kInfo:
      return "info";
    case Inside::kPullFill:
      return "pull fill";
  }
  return "?";
}

constexpr int kFedStream = 1;  // the AAC stream of h264_aac.mp4: the one being delivered
constexpr int kOtherStream = 0;

// One instance on h264_aac.mp4 read through HookFiles, with three parsers: P pushes the fed stream
// into a HookBufstream, Q pulls the fed stream, R pushes the other stream and is never fed unless
// a call below feeds it. The running parser is P inside copy and info, Q inside the pull fill.
class Reentry {
 public:
  explicit Reentry(Inside inside) : inside_(inside) {
    path_ = dataPath("h264_aac.mp4");
    mp4dmux_settings settings = fileModeSettings();
    files_.install(settings, readFile(path_).size());
    instance_ = host_.create(settings);
    EXPECT_NE(instance_, nullptr);
    EXPECT_EQ(mp4DemuxOpen(instance_, nullptr, path_.c_str()), 0);
    const mp4dmux_parser_settings push{};
    mp4dmux_parser_settings pull{};
    pull.pull_mode = 1;
    p_ = mp4DemuxNewParser(instance_, &push);
    q_ = mp4DemuxNewParser(instance_, &pull);
    r_ = mp4DemuxNewParser(instance_, &push);
    mp4dmux_stream_settings s{kFedStream, &pushed_.table};
    EXPECT_EQ(mp4DemuxAddStream(instance_, p_, &s), 0);
    EXPECT_EQ(addCapture(instance_, q_, kFedStream, pulled_), 0);
    EXPECT_EQ(addCapture(instance_, r_, kOtherStream, other_), 0);
    host_.clearMessages();
  }
  ~Reentry() {
    if (instance_ != nullptr) mp4DemuxFree(instance_);
    EXPECT_EQ(host_.liveAllocations(), 0u);
    EXPECT_EQ(host_.strayFrees(), 0u);
  }

  // Delivers the fed stream to its end through the running parser, running `call` once from
  // inside; the messages reported by that call and its result go to `messages` and `result`.
  void run(const std::function<int(Reentry&)>& call, Strings* messages, int* result) {
    auto hook = [this, call, messages, result] {
      const Strings before = host_.errors();
      *result = call(*this);
      messages->assign(host_.errors().begin() + static_cast<std::ptrdiff_t>(before.size()),
                       host_.errors().end());
    };
    switch (inside_) {
      case Inside::kCopy:
        pushed_.onCopy = hook;
        break;
      case Inside::kInfo:
        pushed_.onInfo = hook;
        break;
      case Inside::kPullFill:
        files_.onRead = hook;
        break;
    }
    if (inside_ == Inside::kPullFill) {
      pullToEnd();
    } else {
      int r = 1;
      for (int i = 0; i < 100000 && r > 0; ++i) r = mp4DemuxPush(instance_, p_);
      EXPECT_EQ(r, 0) << "the push after the call";
    }
  }

  // What the running parser delivered: bytes, then every unit description (pull mode without its
  // data pointer).
  std::vector<uint8_t> delivered() const {
    std::vector<uint8_t> out = inside_ == Inside::kPullFill ? pulledBytes_ : pushed_.bytes;
    for (unit_info_struct u : inside_ == Inside::kPullFill ? pulledUnits_ : pushed_.units) {
      u.data = nullptr;
      const auto* b = reinterpret_cast<const uint8_t*>(&u);
      out.insert(out.end(), b, b + sizeof u);
    }
    return out;
  }

  mp4dmux_instance* instance() const { return instance_; }
  int running() const { return inside_ == Inside::kPullFill ? q_ : p_; }
  int other() const { return r_; }
  bufstream_struct* pullTable() { return pulled_.bs(); }
  bufstream_struct* spareTable() { return spare_.bs(); }
  const std::string& path() const { return path_; }
  const Strings& errors() const { return host_.errors(); }

 private:
  void pullToEnd() {
    for (int i = 0; i < 100000; ++i) {
      unit_info_struct u;
      ASSERT_EQ(pulled_.table.info(pulled_.bs(), 0, MP4DMUX_UNIT_INFO_ID, &u, sizeof u), 0) << "pull " << i;
      if (u.end_of_stream) return;
      pulledBytes_.insert(pulledBytes_.end(), u.data, u.data + u.length);
      pulledUnits_.push_back(u);
    }
    ADD_FAILURE() << "no end record";
  }

  Inside inside_;
  std::string path_;
  TestHost host_;
  HookFiles files_;
  mp4dmux_instance* instance_ = nullptr;
  int p_ = 0, q_ = 0, r_ = 0;
  HookBufstream pushed_;
  CaptureBufstream pulled_, other_, spare_;
  std::vector<uint8_t> pulledBytes_;
  std::vector<unit_info_struct> pulledUnits_;
};

struct CallCase {
  const char* name;
  std::function<int(Reentry&)> call;  // the export's result (void exports: 0)
  int result;
  Strings messages;  // reported by the call itself
};

int seek(Reentry& t, int parser, int stream) {
  seek_info_struct s{};
  s.parser_number = parser;
  s.stream_number = stream;
  s.sample_number = 3;
  return mp4DemuxSeek(t.instance(), &s);
}

int addSpare(Reentry& t, int parser, int stream) {
  mp4dmux_stream_settings s{stream, t.spareTable()};
  return mp4DemuxAddStream(t.instance(), parser, &s);
}

int removeStream(Reentry& t, int parser, int stream) {
  mp4dmux_stream_settings s{stream, nullptr};
  return mp4DemuxRemoveStream(t.instance(), parser, &s);
}

const std::vector<CallCase>& callCases() {
  static const std::vector<CallCase> cases = {
      // Whatever would free or move the instance, its file or any reading.
      {"Free",
       [](Reentry& t) {
         mp4DemuxFree(t.instance());
         return 0;
       },
       0,
       {"Unable to free the instance from inside a delivery"}},
      {"Close",
       [](Reentry& t) {
         mp4DemuxClose(t.instance());
         return 0;
       },
       0,
       {"Unable to close the file from inside a delivery"}},
      {"Open",
       [](Reentry& t) { return mp4DemuxOpen(t.instance(), nullptr, t.path().c_str()); },
       1,
       {"Unable to open a file from inside a delivery"}},
      {"OpenW",
       [](Reentry& t) { return mp4DemuxOpenW(t.instance(), nullptr, toUtf16(t.path()).data()); },
       1,
       {"Unable to open a file from inside a delivery"}},
      {"PushRunning",
       [](Reentry& t) { return mp4DemuxPush(t.instance(), t.running()); },
       -1,
       {"Unable to push from inside a delivery"}},
      {"PushOther",
       [](Reentry& t) { return mp4DemuxPush(t.instance(), t.other()); },
       -1,
       {"Unable to push from inside a delivery"}},
      {"Pull",
       [](Reentry& t) {
         unit_info_struct u;
         return t.pullTable()->info(t.pullTable(), 0, MP4DMUX_UNIT_INFO_ID, &u, sizeof u);
       },
       -1,
       {"Unable to pull from inside a delivery"}},
      {"SeekRunning",
       [](Reentry& t) { return seek(t, t.running(), kFedStream); },
       1,
       {"Unable to seek from inside a delivery"}},
      {"SeekOther",
       [](Reentry& t) { return seek(t, t.other(), kOtherStream); },
       1,
       {"Unable to seek from inside a delivery"}},
      // The parser being fed and its streams.
      {"FreeParserRunning",
       [](Reentry& t) {
         mp4DemuxFreeParser(t.instance(), t.running());
         return 0;
       },
       0,
       {"Unable to free a parser from inside a delivery"}},
      {"RemoveStreamRunning",
       [](Reentry& t) { return removeStream(t, t.running(), kFedStream); },
       1,
       {"Unable to remove a stream from inside a delivery"}},
      {"AddStreamRunning",
       [](Reentry& t) { return addSpare(t, t.running(), kOtherStream); },
       1,
       {"Unable to add a stream from inside a delivery"}},
      {"SleepRunning",
       [](Reentry& t) { return mp4DemuxSleepParser(t.instance(), t.running()); },
       1,
       {"Unable to put a parser to sleep from inside a delivery"}},
      // Other parsers and everything that changes nothing the delivery uses.
      {"FreeParserOther",
       [](Reentry& t) {
         mp4DemuxFreeParser(t.instance(), t.other());
         return 0;
       },
       0,
       {}},
      {"RemoveStreamOther", [](Reentry& t) { return removeStream(t, t.other(), kOtherStream); }, 0, {}},
      {"AddStreamOther", [](Reentry& t) { return addSpare(t, t.other(), kFedStream); }, 0, {}},
      {"SleepAndWakeOther",
       [](Reentry& t) {
         return mp4DemuxSleepParser(t.instance(), t.other()) + mp4DemuxWakeParser(t.instance(), t.other());
       },
       0,
       {}},
      {"WakeRunning", [](Reentry& t) { return mp4DemuxWakeParser(t.instance(), t.running()); }, 0, {}},
      {"NewParser",
       [](Reentry& t) {
         const mp4dmux_parser_settings s{};
         return mp4DemuxNewParser(t.instance(), &s) > 0 ? 0 : 1;
       },
       0,
       {}},
      {"GetFileInfo",
       [](Reentry& t) {
         file_info_struct fi;
         return mp4DemuxGetFileInfo(t.instance(), &fi) + (fi.num_streams == 2 ? 0 : 10);
       },
       0,
       {}},
      {"GetStreamInfo",
       [](Reentry& t) {
         stream_info_struct si;
         return mp4DemuxGetStreamInfo(t.instance(), &si, kFedStream) + (si.stream_type == 33 ? 0 : 10);
       },
       0,
       {}},
      {"UpdateFilesize",
       [](Reentry& t) {
         return mp4DemuxUpdateFilesize(t.instance(), t.running(), readFile(t.path()).size());
       },
       0,
       {}},
      {"SetFirstSplitRead",
       [](Reentry& t) { return mp4DemuxSetFirstSplitRead(t.instance(), t.running(), nullptr); },
       0,
       {}},
      {"NewAndFreeAnotherInstance",
       [](Reentry&) {
         TestHost other;
         const mp4dmux_settings s = fileModeSettings();
         mp4dmux_instance* second = other.create(s);
         if (second == nullptr) return 1;
         mp4DemuxFree(second);
         return other.liveAllocations() == 0 ? 0 : 1;
       },
       0,
       {}},
  };
  return cases;
}

class ReentryTest : public ::testing::TestWithParam<std::tuple<Inside, size_t>> {};

TEST_P(ReentryTest, CallFromInsideADelivery) {
  const Inside inside = std::get<0>(GetParam());
  const CallCase& c = callCases()[std::get<1>(GetParam())];
  SCOPED_TRACE(std::string(c.name) + " inside " + nameOf(inside));

  std::vector<uint8_t> undisturbed;
  {
    Reentry reference(inside);
    Strings messages;
    int result = 0;
    reference.run([](Reentry&) { return 0; }, &messages, &result);
    undisturbed = reference.delivered();
    EXPECT_TRUE(reference.errors().empty());
  }
  ASSERT_FALSE(undisturbed.empty());

  Reentry t(inside);
  Strings messages;
  int result = 12345;
  t.run(c.call, &messages, &result);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(messages, c.messages);
  EXPECT_TRUE(t.delivered() == undisturbed) << "the delivery in progress changed";
  EXPECT_EQ(t.errors(), c.messages) << "messages of the whole run";
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<Inside, size_t>>& info) {
  const Inside inside = std::get<0>(info.param);
  const char* where = inside == Inside::kCopy ? "Copy" : inside == Inside::kInfo ? "Info" : "PullFill";
  return std::string(callCases()[std::get<1>(info.param)].name) + "Inside" + where;
}

INSTANTIATE_TEST_SUITE_P(EveryExport, ReentryTest,
                         ::testing::Combine(::testing::Values(Inside::kCopy, Inside::kInfo,
                                                              Inside::kPullFill),
                                            ::testing::Range<size_t>(0, callCases().size())),
                         caseName);

}  // namespace
}  // namespace mp4demux::test
