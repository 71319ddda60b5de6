// The texts the exports report through the host's err_printf_ex, kept in one place. They are part
// of the interface hosts see (and match on): spelling, including "paramater" and "number or
// parsers", is kept exactly.
#pragma once

namespace mp4demux::msg {

// Instance and common checks.
inline constexpr char kInvalidSettings[] = "Invalid settings parameter";
inline constexpr char kSplitterBuffer[] = "Unable to create a splitter buffer";
inline constexpr char kDummyDeliverer[] = "Unable to create a dummy deliverer";
inline constexpr char kNotOpen[] = "A file is not open";
inline constexpr char kInvalidParser[] = "Invalid parser number";

// Catalogue queries.
inline constexpr char kInvalidFileInfo[] = "Invalid file_info_struct paramater";
inline constexpr char kInvalidStreamInfo[] = "Invalid stream_info_struct paramater";
inline constexpr char kStreamRange[] = "Invalid stream number %d, range is 0 .. %d";

// Opening.
inline constexpr char kAlreadyOpen[] = "A file is already open";
inline constexpr char kInvalidFilename[] = "Invalid filename parameter";
inline constexpr char kFilenameLength[] = "Unable to handle filename length";
inline constexpr char kFileListMemory[] = "Unable to allocate memory for file list";
inline constexpr char kFileNameMemory[] = "Unable to allocate memory for file name";
inline constexpr char kFileSizeNamed[] = "Unable to get the file size of file %s";
inline constexpr char kFileSizeWide[] = "Unable to get the file size of the input file";
inline constexpr char kCreateDemuxer[] = "Unable to create a mp4 demuxer instance";
inline constexpr char kUnknownFileType[] = "Unknown file type";
inline constexpr char kDecoderConfig[] = "Unable to allocate %d bytes for decoder config info";

// Split lists.
inline constexpr char kMzlNotFound[] = "MZL file not found";
inline constexpr char kMzlInvalid[] = "Invalid MZL file";

// Parser reading state.
inline constexpr char kParserBufferRecord[] = "Unable to allocate %d bytes for parser buffer";
inline constexpr char kFileBuffer[] = "Unable to allocate %d bytes for file buffer";
inline constexpr char kBitstreamBuffer[] = "Unable to create a bitstream buffer";
inline constexpr char kOpenInput[] = "Unable to open input file";
inline constexpr char kOpenNamed[] = "Unable to open file %s";
inline constexpr char kPositionNotInList[] = "Unable to find position in file list";
inline constexpr char kResetParser[] = "Unable to reset parser";

// Parser slots.
inline constexpr char kInvalidParserSettings[] = "Invalid mp4dmux_parser_settings parameter";
inline constexpr char kMaxParsers[] = "The maximum (%d) number or parsers have been created";
inline constexpr char kNoFreeSlot[] = "No free parser slot could be found";
inline constexpr char kParserRecord[] = "Unable to allocate %d bytes for parser";
inline constexpr char kCreateEngineParser[] = "Unable to create an mp4 parser";
inline constexpr char kMismatchedParser[] = "Mismatched parser number";
inline constexpr char kPullStreamFifo[] = "Unable to create pull stream fifo";
inline constexpr char kPullUnitsFifo[] = "Unable to create pull units fifo";
inline constexpr char kAttachDummy[] = "Unable to attach dummy deliverer to stream %d";

// Streams and deliverers.
inline constexpr char kInvalidStreamSettings[] = "Invalid mp4dmux_stream_settings parameter";
inline constexpr char kStreamRangeNoNumber[] = "Invalid stream number, range is 0 .. %d";
inline constexpr char kOnePullStream[] = "Only one stream is allowed in pull mode";
inline constexpr char kInvalidInfoBs[] = "Invalid info bufstream field";
inline constexpr char kCreateDeliverer[] = "Unable to create mp4 deliverer";
inline constexpr char kAttachDeliverer[] = "Unable to attach mp4 deliverer to stream %d";
inline constexpr char kCopyStream[] = "Unable to copy %d bytes to stream bufstream";
inline constexpr char kCopyUnits[] = "Unable to copy %d bytes to units bufstream";

// Data flow.
inline constexpr char kSleeping[] = "Sleep mode is active";
inline constexpr char kZeroFileSize[] = "Invalid 0 file size";
inline constexpr char kInputFileSize[] = "Unable to get the size of the input file";

// Warnings.
inline constexpr char kEndsInsideSample[] =
    "stream %d: the file ends inside sample %llu (%llu of %u bytes); %llu samples are missing";
inline constexpr char kEndsBeforeSample[] =
    "stream %d: the file ends before sample %llu; %llu samples are missing";

// Seeking.
inline constexpr char kInvalidStreamNumber[] = "Invalid stream number";
inline constexpr char kInvalidSeekSample[] = "Invalid seek sample";
inline constexpr char kInvalidSampleNumber[] = "Invalid sample number";
inline constexpr char kSampleNotFound[] = "Unable to find sample";
// The sample index is made at a parser's first push, pull or seek.
inline constexpr char kSampleIndexMemory[] = "Unable to allocate memory for the sample index";

// Calls from inside a push or a pull (the host's bufstream, file and message callbacks), refused
// because they would release or move what is running: the instance, its file, any reading, and
// the parser being fed with its streams.
inline constexpr char kFreeInDelivery[] = "Unable to free the instance from inside a delivery";
inline constexpr char kCloseInDelivery[] = "Unable to close the file from inside a delivery";
inline constexpr char kOpenInDelivery[] = "Unable to open a file from inside a delivery";
inline constexpr char kFreeParserInDelivery[] = "Unable to free a parser from inside a delivery";
inline constexpr char kAddStreamInDelivery[] = "Unable to add a stream from inside a delivery";
inline constexpr char kRemoveStreamInDelivery[] = "Unable to remove a stream from inside a delivery";
inline constexpr char kSleepInDelivery[] = "Unable to put a parser to sleep from inside a delivery";
inline constexpr char kPushInDelivery[] = "Unable to push from inside a delivery";
inline constexpr char kPullInDelivery[] = "Unable to pull from inside a delivery";
inline constexpr char kSeekInDelivery[] = "Unable to seek from inside a delivery";
inline constexpr char kReadUnitsInDelivery[] = "Unable to read units from inside a delivery";

// Batch reading (mp4DemuxReadUnits).
inline constexpr char kReadUnitsNeedsTracks[] = "Reading units in batches needs the tracks extension";
inline constexpr char kReadUnitsPullMode[] = "Unable to read units in batches from a pull-mode parser";
inline constexpr char kReadUnitsNoRecords[] = "Invalid unit record array";
inline constexpr char kReadUnitsNoBuffer[] = "Invalid unit buffer";
inline constexpr char kUnitTooLarge[] = "stream %d: unit of %u bytes does not fit in the %u-byte buffer";
inline constexpr char kUnitBatchMemory[] = "Unable to allocate %u bytes for the unit batch";

}  // namespace mp4demux::msg
