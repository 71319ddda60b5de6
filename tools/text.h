// Text forms of what the tool prints: JSON strings, XML text, four-character codes.
#pragma once

#include <cstdint>
#include <string>

namespace mp4tool {

// A JSON string literal of UTF-8 text (quotes, backslashes and control characters escaped).
std::string jsonString(const std::string& s);
// Text for an XML attribute or element.
std::string xmlText(const std::string& s);
// A four-character code as text: printable ASCII as it is, every other byte as \xNN.
std::string fourccText(const std::string& code);
// The same as a JSON string: every byte outside printable ASCII as \u00NN, so that any code gives
// valid JSON.
std::string fourccJson(const std::string& code);
// A number without trailing zeros ("25", "29.97", "0.5").
std::string shortNumber(double v);

}  // namespace mp4tool
