// SHA-256 (FIPS 180-4) of bytes in memory: the digest a manifest gives for an
// update file, so that a page can tell the file it fetched is the one
// described.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace kestrune::pack {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);

// The digest as 64 lower-case hexadecimal digits.
std::string hex_digits(const Sha256Digest& digest);

}  // namespace kestrune::pack
