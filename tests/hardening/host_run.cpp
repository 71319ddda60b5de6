#include "hardening/host_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>

#include "hardening/heap_counter.h"

namespace mp4demux::test {

namespace {

// The texts a host can see, as the interface documents them ("%d" a number, "%s" a name).
const char* const kMessages[] = {
    "A file is already open",
    "A file is not open",
    "Invalid 0 file size",
    "Invalid MZL file",
    "Invalid file_info_struct paramater",
    "Invalid filename parameter",
    "Invalid info bufstream field",
    "Invalid mp4dmux_parser_settings parameter",
    "Invalid mp4dmux_stream_settings parameter",
    "Invalid parser number",
    "Invalid sample number",
    "Invalid seek sample",
    "Invalid settings parameter",
    "Invalid stream number %d, range is 0 .. %d",
    "Invalid stream number",
    "Invalid stream number, range is 0 .. %d",
    "Invalid stream_info_struct paramater",
    "MZL file not found",
    "Mismatched parser number",
    "No free parser slot could be found",
    "Only one stream is allowed in pull mode",
    "Sleep mode is active",
    "The maximum (%d) number or parsers have been created",
    "Unable to allocate %d bytes for decoder config info",
    "Unable to allocate %d bytes for file buffer",
    "Unable to allocate %d bytes for parser buffer",
    "Unable to allocate %d bytes for parser",
    "Unable to allocate memory for file list",
    "Unable to allocate memory for file name",
    "Unable to allocate memory for the sample index",
    "Unable to attach dummy deliverer to stream %d",
    "Unable to attach mp4 deliverer to stream %d",
    "Unable to copy %d bytes to stream bufstream",
    "Unable to copy %d bytes to units bufstream",
    "Unable to create a bitstream buffer",
    "Unable to create a dummy deliverer",
    "Unable to create a mp4 demuxer instance",
    "Unable to create a splitter buffer",
    "Unable to create an mp4 parser",
    "Unable to create mp4 deliverer",
    "Unable to create pull stream fifo",
    "Unable to create pull units fifo",
    "Unable to find position in file list",
    "Unable to find sample",
    "Unable to get the file size of file %s",
    "Unable to get the file size of the input file",
    "Unable to get the size of the input file",
    "Unable to handle filename length",
    "Unable to open file %s",
    "Unable to open input file",
    "Unable to reset parser",
    "Unknown file type",
};

// The warnings the library gives (through wrn_printf_ex): a file that ends before its samples do.
const char* const kWarnings[] = {
    "stream %d: the file ends inside sample %llu (%llu of %u bytes); %llu samples are missing",
    "stream %d: the file ends before sample %llu; %llu samples are missing",
    "the file's %u movie fragments ('moof') were not read: MP4DMUX_EXT_FRAGMENTS reads them",
};

// With the extensions: why a file or track is refused or skipped ("%s" also the result names).
const char* const kExtensionWarnings[] = {
    "the file is empty",
    "the top-level box at offset %llu cannot be read (%s)",
    "no 'moov' box (not an MP4 file, or cut before its movie box)",
    "a top-level box runs past the end of the file at offset %llu",
    "fragmented file ('moof'): needs MP4DMUX_EXT_FRAGMENTS",
    "the movie holds no samples",
    "the sample tables cannot be read (%s)",
    "track %u: codec '%s' not supported",
    "track %u cannot be read (%s)",
    "no track of the file can be read",
    "track %u is encrypted ('%s', scheme '%s'): skipped",
    "track %u skipped: codec '%s' (object type 0x%s) not supported",
    "track %u skipped: codec '%s' not supported",
};

std::string toPattern(const char* text) {
  std::string out;
  for (const char* p = text; *p != 0; ++p) {
    if (p[0] == '%' && p[1] == 'd') {
      out += "-?[0-9]+";
      ++p;
    } else if (p[0] == '%' && (p[1] == 'u' || (p[1] == 'l' && p[2] == 'l' && p[3] == 'u'))) {
      out += "[0-9]+";
      p += p[1] == 'u' ? 1 : 3;
    } else if (p[0] == '%' && p[1] == 's') {
      out += ".*";
      ++p;
    } else if (std::strchr(".()[]{}*+?^$|\\", *p) != nullptr) {
      out += '\\';
      out += *p;
    } else {
      out += *p;
    }
  }
  return out;
}

// Pushes until 0 or -1 within `limit` pushes; -2 (and a failure) when the limit is reached.
int pushToEnd(mp4dmux_instance* inst, int parser, int limit, int* count) {
  for (int i = 0; i < limit; ++i) {
    const int r = mp4DemuxPush(inst, parser);
    ++*count;
    if (r < -1) ADD_FAILURE() << "mp4DemuxPush returned " << r;
    if (r <= 0) return r;
  }
  ADD_FAILURE() << "no end of data within " << limit << " pushes";
  return -2;
}

int g_tempCounter = 0;

}  // namespace

bool RunResult::hasError(const std::string& text) const {
  return std::find(errors.begin(), errors.end(), text) != errors.end();
}

bool isDocumentedMessage(const std::string& text) {
  for (const char* m : kMessages) {
    if (std::regex_match(text, std::regex(toPattern(m)))) return true;
  }
  return false;
}

bool isDocumentedWarning(const std::string& text, bool extensions) {
  for (const char* m : kWarnings) {
    if (std::regex_match(text, std::regex(toPattern(m)))) return true;
  }
  if (!extensions) return false;
  for (const char* m : kExtensionWarnings) {
    if (std::regex_match(text, std::regex(toPattern(m)))) return true;
  }
  return false;
}

TempFile::TempFile(const std::vector<uint8_t>& bytes) {
  path_ = ::testing::TempDir() + "hardening_" + std::to_string(::getpid()) + "_" + std::to_string(++g_tempCounter) + ".mp4";
  std::FILE* f = std::fopen(path_.c_str(), "wb");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot write " << path_;
    return;
  }
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

TempFile::~TempFile() { std::remove(path_.c_str()); }

mp4dmux_parser_settings allConversions(uint32_t bufferSize) {
  mp4dmux_parser_settings s{};
  s.buffer_size = bufferSize;
  s.adts_headers = 1;
  s.avc_start_codes = 1;
  s.amr_file_header = 1;
  return s;
}

RunResult runHost(const std::vector<uint8_t>& file, const RunOptions& o, const std::string& label) {
  SCOPED_TRACE(label.empty() ? std::string("runHost") : label);
  RunResult r;
  TempFile temp(file);
  const uint64_t size = file.size();
  // Bounds derived from the input: a push consumes at least one byte; everything delivered comes
  // from consumed bytes plus a few bytes of inserted headers per unit; a table or index entry
  // needs file bytes behind it. The fixed parts are the read buffers (2 MiB for reading the
  // header, bufferSize for the parser).
  const int pushLimit = static_cast<int>(size) + 64;
  const uint64_t allocLargest = (uint64_t{4} << 20) + uint64_t{o.bufferSize} + 256 * size;
  const uint64_t allocTotal = (uint64_t{16} << 20) + 4 * uint64_t{o.bufferSize} + 4096 * size;

  HeapCounter::reset();
  {
    TestHost host;
    HostFiles files;
    mp4dmux_settings settings = fileModeSettings();
    settings.extensions = o.extensions;
    if (o.fileCallbacks) {
      const int64_t declared = static_cast<int64_t>(size) + o.fileSizeDelta;
      files.install(settings, static_cast<uint64_t>(std::max<int64_t>(declared, 0)));
      files.readLimit = o.readLimit;
      files.failSeek = o.failSeek;
      files.failRead = o.failRead;
    }
    mp4dmux_instance* inst = host.create(settings);
    if (inst == nullptr) {
      ADD_FAILURE() << "mp4DemuxNew failed";
      return r;
    }
    if (o.failAllocationAt != 0) host.failAllocation(o.failAllocationAt);
    HeapCounter::failNothrowAt(o.failHeapAt);

    r.open = mp4DemuxOpen(inst, nullptr, o.openName.empty() ? temp.path().c_str() : o.openName.c_str());
    r.openReads = files.readCalls;
    r.openBytesRead = files.bytesRead;
    EXPECT_TRUE(r.open == 0 || r.open == 1) << "mp4DemuxOpen gave " << r.open;
    if (r.open == 0) {
      EXPECT_EQ(mp4DemuxGetFileInfo(inst, &r.fileInfo), 0);
      EXPECT_GE(r.fileInfo.num_streams, 1);
      EXPECT_LE(r.fileInfo.num_streams, 64);
      EXPECT_EQ(r.fileInfo.container_code, 7);
      const int n = std::clamp(r.fileInfo.num_streams, 0, 64);
      for (int i = 0; i < n; ++i) {
        stream_info_struct si{};
        EXPECT_EQ(mp4DemuxGetStreamInfo(inst, &si, i), 0);
        r.streams.push_back(si);
      }
      const mp4dmux_parser_settings ps = allConversions(o.bufferSize);
      r.parser = mp4DemuxNewParser(inst, &ps);
      EXPECT_TRUE(r.parser >= 0 && r.parser <= 64) << "mp4DemuxNewParser gave " << r.parser;
      std::vector<std::unique_ptr<CaptureBufstream>> sinks;
      if (r.parser > 0) {
        for (int i = 0; i < n; ++i) {
          sinks.push_back(std::make_unique<CaptureBufstream>());
          sinks.back()->shortBy = o.shortBy;
          mp4dmux_stream_settings ss{};
          ss.stream_number = i;
          ss.info_bs = sinks.back()->bs();
          const int add = mp4DemuxAddStream(inst, r.parser, &ss);
          EXPECT_TRUE(add == 0 || add == 1) << "mp4DemuxAddStream gave " << add;
        }
        int last = 1;
        for (int i = 0; i < pushLimit; ++i) {
          if (static_cast<int>(i) == o.updateAfterPushes) {
            r.updateResult = mp4DemuxUpdateFilesize(inst, r.parser, static_cast<uint64_t>(static_cast<int64_t>(size) + o.updateDelta));
            EXPECT_TRUE(r.updateResult == 0 || r.updateResult == 1);
          }
          last = mp4DemuxPush(inst, r.parser);
          ++r.pushes;
          EXPECT_GE(last, -1) << "mp4DemuxPush gave " << last;
          if (last <= 0) break;
        }
        EXPECT_LE(last, 0) << "no end of data within " << pushLimit << " pushes";
        r.lastPush = last;
        uint64_t delivered = 0;
        size_t unitCount = 0;
        for (auto& s : sinks) {
          // Delivery never goes backwards: the fed window only moves forward; a time is a
          // presentation time (>= 0) or none (-1).
          uint64_t lastWindow = 0;
          for (const unit_info_struct& u : s->units) {
            const uint64_t window = u.window_pos;
            const int64_t pts = u.pts;
            EXPECT_GE(window, lastWindow) << "delivery went backwards";
            EXPECT_GE(pts, -1) << "time out of range";
            lastWindow = window;
          }
          r.bytes.push_back(s->bytes);
          r.units.push_back(s->units);
          delivered += s->bytes.size();
          unitCount += s->units.size();
        }
        // Each sample gives at most three units (configuration, header, data); a sample needs an
        // index entry, and index entries are bounded by the file (see allocLargest).
        EXPECT_LE(delivered, 2 * size + 64 * unitCount + 64) << "more delivered than the file holds";

        if (o.seek) {
          for (int i = 0; i < n; ++i) {
            const uint64_t count = r.streams[static_cast<size_t>(i)].sample_count;
            std::vector<std::pair<uint64_t, bool>> targets;
            if (count > 0) {
              targets = {{0, false}, {count - 1, false}, {count - 1, true}};
              if (count > 2) targets.push_back({count / 2, false});
            }
            targets.push_back({count, false});
            for (auto [sample, toTarget] : targets) {
              SeekOutcome so;
              so.stream = i;
              so.sample = sample;
              so.toTarget = toTarget;
              so.info.parser_number = r.parser;
              so.info.stream_number = i;
              so.info.sample_number = sample;
              so.info.seek_to_target = toTarget ? 1 : 0;
              so.result = mp4DemuxSeek(inst, &so.info);
              EXPECT_TRUE(so.result == 0 || so.result == 1) << "mp4DemuxSeek gave " << so.result;
              if (sample >= count) {
                EXPECT_EQ(so.result, 1) << "seek to sample_count must fail";
              }
              if (so.result == 0) {
                int pushes = 0;
                so.pushAfter = pushToEnd(inst, r.parser, pushLimit, &pushes);
              }
              r.seeks.push_back(so);
            }
          }
        }
      }
      mp4DemuxClose(inst);
    } else {
      // A failed open leaves nothing open.
      file_info_struct fi{};
      EXPECT_EQ(mp4DemuxGetFileInfo(inst, &fi), 1);
    }
    mp4DemuxFree(inst);

    r.errors = host.errors();
    for (const std::string& e : r.errors) EXPECT_TRUE(isDocumentedMessage(e)) << "undocumented message: " << e;
    // A damaged file may say that it ends early, and nothing else.
    for (const std::string& w : host.warnings()) EXPECT_TRUE(isDocumentedWarning(w, o.extensions != 0)) << "undocumented warning: " << w;
    EXPECT_TRUE(host.infos().empty());
    if (r.open == 1 && o.failAllocationAt == 0 && o.failHeapAt == 0 && !o.failSeek && !o.failRead) {
      EXPECT_FALSE(r.errors.empty()) << "a failed open reports a message";
    }
    EXPECT_EQ(host.liveAllocations(), 0u) << "host allocations left after mp4DemuxFree";
    EXPECT_EQ(host.strayFrees(), 0u);
    EXPECT_EQ(files.openHandles(), 0u) << "host files left open";
    for (size_t s : host.requestedSizes()) {
      r.hostLargest = std::max<uint64_t>(r.hostLargest, s);
      r.hostTotal += s;
    }
    r.hostMallocs = host.mallocCalls();
    r.fileOpens = files.openCalls + files.openWCalls;
    r.fileReads = files.readCalls;
    r.openedNames = files.openedNames;
  }
  r.heapLargest = HeapCounter::largest();
  r.heapPeak = HeapCounter::peakLive();
  r.heapRefused = HeapCounter::refused();
  r.heapNothrowCalls = HeapCounter::nothrowCalls();
  HeapCounter::failNothrowAt(0);
  EXPECT_LE(r.hostLargest, allocLargest) << "host allocation beyond what the file can need";
  EXPECT_LE(r.hostTotal, allocTotal) << "host allocations beyond what the file can need";
  EXPECT_LE(r.heapLargest, allocLargest) << "heap allocation beyond what the file can need";
  EXPECT_LE(r.heapPeak, allocTotal) << "heap use beyond what the file can need";
  EXPECT_EQ(r.heapRefused, 0u);
  return r;
}

namespace {

// Pulls until the end record or -1; appends the pieces to `out` when given. -2 at the limit.
int pullToEnd(CaptureBufstream& sink, int limit, std::vector<uint8_t>* out) {
  for (int i = 0; i < limit; ++i) {
    unit_info_struct u{};
    const int r = sink.table.info(&sink.table, 0, MP4DMUX_UNIT_INFO_ID, &u, sizeof(u));
    EXPECT_TRUE(r == 0 || r == -1) << "pull gave " << r;
    if (r != 0) return r;
    if (u.end_of_stream != 0) return 0;
    const uint32_t length = u.length;
    EXPECT_LE(length, 65537u) << "a piece larger than the fifo's pad";
    if (length > 0) {
      EXPECT_NE(u.data, nullptr);
      if (u.data == nullptr) return -2;
      if (out != nullptr) out->insert(out->end(), u.data, u.data + length);
    }
  }
  ADD_FAILURE() << "no end record within " << limit << " pulls";
  return -2;
}

}  // namespace

PullResult runPull(const std::vector<uint8_t>& file, const std::string& label) {
  SCOPED_TRACE(label.empty() ? std::string("runPull") : label);
  PullResult r;
  TempFile temp(file);
  const int limit = 4 * static_cast<int>(file.size()) + 64;
  TestHost host;
  HostFiles files;
  mp4dmux_settings settings = fileModeSettings();
  files.install(settings, file.size());
  mp4dmux_instance* inst = host.create(settings);
  if (inst == nullptr) {
    ADD_FAILURE() << "mp4DemuxNew failed";
    return r;
  }
  r.open = mp4DemuxOpen(inst, nullptr, temp.path().c_str());
  EXPECT_TRUE(r.open == 0 || r.open == 1);
  if (r.open == 0) {
    file_info_struct fi{};
    EXPECT_EQ(mp4DemuxGetFileInfo(inst, &fi), 0);
    for (int i = 0; i < std::clamp(fi.num_streams, 0, 64); ++i) {
      mp4dmux_parser_settings ps = allConversions(65536);
      ps.pull_mode = 1;
      const int parser = mp4DemuxNewParser(inst, &ps);
      r.bytes.emplace_back();
      r.last.push_back(-1);
      if (parser <= 0) continue;
      CaptureBufstream sink;
      mp4dmux_stream_settings ss{};
      ss.stream_number = i;
      ss.info_bs = sink.bs();
      if (mp4DemuxAddStream(inst, parser, &ss) == 0) {
        r.last.back() = pullToEnd(sink, limit, &r.bytes.back());
        seek_info_struct si{};
        si.parser_number = parser;
        si.stream_number = i;
        si.sample_number = 0;
        const int seek = mp4DemuxSeek(inst, &si);
        EXPECT_TRUE(seek == 0 || seek == 1);
        if (seek == 0) pullToEnd(sink, limit, nullptr);
      }
      mp4DemuxFreeParser(inst, parser);
    }
    mp4DemuxClose(inst);
  }
  mp4DemuxFree(inst);
  r.errors = host.errors();
  for (const std::string& e : r.errors) EXPECT_TRUE(isDocumentedMessage(e)) << "undocumented message: " << e;
  EXPECT_EQ(host.liveAllocations(), 0u) << "host allocations left after mp4DemuxFree";
  EXPECT_EQ(host.strayFrees(), 0u);
  EXPECT_EQ(files.openHandles(), 0u);
  return r;
}

}  // namespace mp4demux::test
