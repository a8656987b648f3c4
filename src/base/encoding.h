// Text encodings of binary data: hexadecimal, base64 (standard and URL alphabets, padded or not)
// and base32 (RFC 4648 standard alphabet, padded). Binary data travels in std::string.
//
// Decoders are strict: any character outside the alphabet (whitespace and line breaks included)
// or padding in the wrong place is an error of kind Invalid whose text names the offset. Unused
// low bits in the last character are ignored, as most encoders and decoders do.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace lumect::base {

// Lower-case hexadecimal, two digits per byte.
std::string HexEncode(std::string_view data);
// Accepts upper- and lower-case digits; an odd length or a non-digit is an error.
Result<std::string> HexDecode(std::string_view text);

// One of the four base64 variants.
struct Base64Encoding {
  bool url = false;    // URL and file name alphabet ('-' and '_' for '+' and '/')
  bool padded = true;  // '=' pads the last group to four characters
};
inline constexpr Base64Encoding kBase64Std{false, true};
inline constexpr Base64Encoding kBase64RawStd{false, false};
inline constexpr Base64Encoding kBase64Url{true, true};
inline constexpr Base64Encoding kBase64RawUrl{true, false};

std::string Base64Encode(std::string_view data, Base64Encoding enc = kBase64Std);
// Strict: a padded encoding requires the padding, an unpadded one rejects any '='.
Result<std::string> Base64Decode(std::string_view text, Base64Encoding enc = kBase64Std);
// Takes the text with or without its padding (for values whose producer may have dropped it, as in
// tokens, data URLs and configuration values); padding that is present must still be correct.
// Only the alphabet of enc counts; its padded flag is ignored.
Result<std::string> Base64DecodeLenient(std::string_view text, Base64Encoding enc = kBase64Std);

// RFC 4648 base32, standard alphabet (A-Z, 2-7), padded to groups of eight characters.
std::string Base32Encode(std::string_view data);
// Strict: upper-case alphabet, padding required.
Result<std::string> Base32Decode(std::string_view text);

}  // namespace lumect::base
