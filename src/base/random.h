// Randomness from the kernel's cryptographic source, and random identifiers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumect::base {

// n bytes from getrandom(2). The kernel source does not fail once seeded; if it ever does, this
// throws std::system_error, as no caller could go on safely without randomness.
std::string RandomBytes(size_t n);
// nBytes random bytes as lower-case hexadecimal (2 * nBytes characters).
std::string RandomHex(size_t nBytes);
// A random (version 4, RFC 9562 variant) UUID as lower-case 8-4-4-4-12 text.
std::string NewUUID();
// Whether text is a UUID in the 8-4-4-4-12 hexadecimal form (either case, any version).
bool IsUUID(std::string_view text);

}  // namespace lumect::base
