// The options that change how boxes are read, one record per reader. The record travels with the
// ByteStream the boxes are read from (ByteStream::readOptions), so every box of one file sees the
// options of that file's open and two readers never share one.
#pragma once

namespace mp4demux {

struct BoxReadOptions {
  // 'avcC': the frame rate found in the sequence parameter set is reported as found; false halves
  // it.
  bool keepAvcFrameRate = true;
  // 'avcC': the configuration bytes are the parameter sets with start codes (Annex B) and an
  // 'h264' entry with 'avcC' is reported as 'avc1'; false gives each set after its 16-bit length
  // and keeps the entry's format.
  bool avcConfigStartCodes = false;
  // 'sdtp': a 32-bit entry count precedes the table; false takes one entry per byte up to the end
  // of the box.
  bool sdtpHasCount = false;
  // 'stsz': a sample count of 0 is a track without samples (an initialisation segment); false
  // refuses it.
  bool emptySampleTables = false;
  // 'moov': its 'mvex' (the fragments' sample defaults) is read; false passes it over.
  bool fragments = false;
};

}  // namespace mp4demux
