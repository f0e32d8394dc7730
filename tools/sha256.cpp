/*
 * Computes the SHA-256 digest of a whole byte span in one call and renders it as hexadecimal text.
 * sha256 passes each full 64-byte block of the input to compress. It then builds a padded tail of
 * one or two blocks in a local buffer and compresses that too. compress updates the eight-word
 * hash state in place, so blocks must reach it in input order. hex_digits only formats a finished
 * digest and shares no state with the rest.
 */
#include "tools/sha256.hpp"

#include <bit>

namespace kestrune::pack {

namespace {

constexpr std::array<std::uint32_t, 64> ROUND_CONSTANTS = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::array<std::uint32_t, 8> INITIAL_HASH = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

constexpr std::size_t BLOCK_BYTES = 64;

// One 512-bit block into the hash value.
void compress(std::array<std::uint32_t, 8>& hash, const std::uint8_t* block) {
    std::array<std::uint32_t, 64> schedule{};
    // The first 16 schedule words are the block itself, read four bytes at a time, high byte
    // first.
    for (std::size_t t = 0; t < 16; ++t) {
        schedule[t] = std::uint32_t{block[4 * t]} << 24 | std::uint32_t{block[4 * t + 1]} << 16 |
                      std::uint32_t{block[4 * t + 2]} << 8 | std::uint32_t{block[4 * t + 3]};
    }
    // Each later word mixes four earlier ones; every sum wraps modulo 2^32 because the values are
    // unsigned 32-bit.
    for (std::size_t t = 16; t < 64; ++t) {
        const std::uint32_t w15 = schedule[t - 15];
        const std::uint32_t w2 = schedule[t - 2];
        const std::uint32_t sigma0 = std::rotr(w15, 7) ^ std::rotr(w15, 18) ^ (w15 >> 3);
        const std::uint32_t sigma1 = std::rotr(w2, 17) ^ std::rotr(w2, 19) ^ (w2 >> 10);
        schedule[t] = sigma1 + schedule[t - 7] + sigma0 + schedule[t - 16];
    }
    // Works on copies, so that the block's result can be added to the old state once all 64 rounds
    // are done.
    std::uint32_t a = hash[0], b = hash[1], c = hash[2], d = hash[3];
    std::uint32_t e = hash[4], f = hash[5], g = hash[6], h = hash[7];
    for (std::size_t t = 0; t < 64; ++t) {
        const std::uint32_t sum1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
        const std::uint32_t choice = (e & f) ^ (~e & g);
        const std::uint32_t first = h + sum1 + choice + ROUND_CONSTANTS[t] + schedule[t];
        const std::uint32_t sum0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
        const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        const std::uint32_t second = sum0 + majority;
        // Shifts the eight working variables one place; only a and e take newly computed values.
        h = g;
        g = f;
        f = e;
        e = d + first;
        d = c;
        c = b;
        b = a;
        a = first + second;
    }
    // Adding to the state instead of replacing it chains this block onto every earlier one.
    hash[0] += a;
    hash[1] += b;
    hash[2] += c;
    hash[3] += d;
    hash[4] += e;
    hash[5] += f;
    hash[6] += g;
    hash[7] += h;
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    std::array<std::uint32_t, 8> hash = INITIAL_HASH;
    // Only whole blocks are hashed straight from the input; 130 bytes, for example, give 2 blocks
    // and a rest of 2.
    const std::size_t whole_blocks = bytes.size() / BLOCK_BYTES;
    for (std::size_t block = 0; block < whole_blocks; ++block) {
        compress(hash, bytes.data() + block * BLOCK_BYTES);
    }
    // The rest, the bit 1, zeros, and the length in bits as 64 bits, high
    // byte first: one block, or two when the rest leaves no room.
    std::array<std::uint8_t, 2 * BLOCK_BYTES> tail{};
    const std::size_t rest = bytes.size() - whole_blocks * BLOCK_BYTES;
    for (std::size_t at = 0; at < rest; ++at) {
        tail[at] = bytes[whole_blocks * BLOCK_BYTES + at];
    }
    // rest is at most 63, so the 0x80 marker always falls inside the first tail block.
    tail[rest] = 0x80;
    // The length takes the last 8 bytes of a block. A rest of 55 leaves room for 0x80 and the
    // length in one block; a rest of 56 needs two blocks, 128 tail bytes.
    const std::size_t tail_bytes = rest < BLOCK_BYTES - 8 ? BLOCK_BYTES : 2 * BLOCK_BYTES;
    // Counts the whole input in bits, not just the rest, and does so in 64 bits.
    const std::uint64_t bit_length = static_cast<std::uint64_t>(bytes.size()) * 8;
    for (std::size_t at = 0; at < 8; ++at) {
        // When at is 0, the lowest byte goes into the last byte of the tail, so the length ends up
        // high byte first.
        tail[tail_bytes - 1 - at] = static_cast<std::uint8_t>(bit_length >> (8 * at));
    }
    for (std::size_t at = 0; at < tail_bytes; at += BLOCK_BYTES) {
        compress(hash, tail.data() + at);
    }
    Sha256Digest digest{};
    // Each state word is written out high byte first, so 0x12345678 gives the bytes 12 34 56 78.
    for (std::size_t word = 0; word < hash.size(); ++word) {
        for (std::size_t at = 0; at < 4; ++at) {
            digest[4 * word + at] = static_cast<std::uint8_t>(hash[word] >> (24 - 8 * at));
        }
    }
    return digest;
}

std::string hex_digits(const Sha256Digest& digest) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : digest) {
        // Writes the high nibble first, so byte 0x3c becomes "3c"; the 32 bytes give 64
        // characters.
        text += DIGITS[byte >> 4];
        text += DIGITS[byte & 0xF];
    }
    return text;
}

}  // namespace kestrune::pack
