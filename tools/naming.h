// Names of the files the tool writes.
#pragma once

#include <string>

namespace mp4tool {

// The path without its extension ("dir/movie.mp4" -> "dir/movie").
std::string stemOf(const std::string& path);

// The extension of an extracted stream: what players expect for the default conversions, with
// ".raw" added where the samples as stored are not that format (length-prefixed AVC, AAC without
// headers, AMR without its magic).
std::string streamExtension(const char* codecExtension, bool rawDiffers, bool raw);

// True when `path` is an existing folder or ends with '/'.
bool isFolder(const std::string& path);

// The stem of `input` placed in `folder` ("out", "dir/movie.mp4" -> "out/movie").
std::string stemInFolder(const std::string& folder, const std::string& input);

// "STEM.EXT", or "STEM.N.EXT" when several streams are written.
std::string streamFileName(const std::string& stem, int stream, const std::string& extension, bool numbered);

}  // namespace mp4tool
