/*
 * Builds update files, describes a file as the updater would read it, parses the tool's version
 * and size words, and reads whole files with a length limit. build_update_file and
 * describe_update_file share one trailer layout: two version bytes, then image_checksum with
 * CHECKSUM_SEED over everything before it, high byte first. A file built here therefore describes
 * as checksum_good. Each read goes through a buffer one byte longer than the limit, so an
 * over-long file is detected without reading all of it.
 */
#include "tools/pack.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "image/regular_file.hpp"

namespace kestrune::pack {

BuildOutcome build_update_file(std::span<const std::uint8_t> image, FirmwareVersion version,
                               std::vector<std::uint8_t>& file) {
    // Cleared first, so a refused image leaves `file` empty rather than holding an earlier call's
    // bytes.
    file.clear();
    if (image.size() > MAX_IMAGE_LENGTH) {
        return BuildOutcome::image_too_large;
    }
    file.reserve(image.size() + TRAILER_SIZE);
    file.assign(image.begin(), image.end());
    file.push_back(version.major_number);
    file.push_back(version.minor_number);
    // The checksum covers the image and both version bytes. A 100000-byte image gives a checksum
    // over 100002 bytes and a file of 100004. The cast fits because the image is at most
    // MAX_IMAGE_LENGTH.
    const std::uint16_t checksum =
        image_checksum(file.data(), static_cast<std::uint32_t>(file.size()), CHECKSUM_SEED);
    file.push_back(static_cast<std::uint8_t>(checksum >> 8));
    file.push_back(static_cast<std::uint8_t>(checksum & 0xFF));
    return BuildOutcome::built;
}

std::vector<std::uint8_t> sample_image(std::uint32_t size) {
    // xorshift32 from a fixed start; the top byte of each state is one image byte.
    std::uint32_t state = 0x2545F491;
    std::vector<std::uint8_t> image(size);
    for (std::uint8_t& byte : image) {
        // With shifts 13, 17 and 5 the step maps a nonzero state to a nonzero state, so the
        // sequence never sticks at zero. A size of 0 gives an empty image.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return image;
}

UpdateFileDescription describe_update_file(std::span<const std::uint8_t> file) {
    UpdateFileDescription description;
    // Like the updater, only the first IMAGE_CAPACITY bytes count, and cut_short records that more
    // were given.
    description.cut_short = file.size() > IMAGE_CAPACITY;
    const auto length =
        static_cast<std::uint32_t>(std::min<std::size_t>(file.size(), IMAGE_CAPACITY));
    description.read_length = length;
    description.has_trailer = length >= TRAILER_SIZE;
    // With too few bytes for a trailer, only read_length and cut_short are set, and checksum_good
    // stays false.
    if (!description.has_trailer) {
        return description;
    }
    description.image_length = length - TRAILER_SIZE;
    // The two bytes just before the checksum: in a 100004-byte file, bytes 100000 and 100001.
    description.version = {file[length - 4], file[length - 3]};
    description.stored_checksum = stored_checksum(file.data(), length);
    // Recomputed over all but the last two bytes, exactly the span that build_update_file
    // checksummed.
    description.computed_checksum = image_checksum(file.data(), length - 2, CHECKSUM_SEED);
    description.checksum_good = description.stored_checksum == description.computed_checksum;
    return description;
}

namespace {

// value is written only on success, so a failed parse leaves the caller's value as it was.
bool parse_decimal(std::string_view text, std::uint32_t limit, std::uint32_t& value) {
    // Digits only: no sign, no blanks, no base prefix.
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    std::uint32_t parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // from_chars reports too many digits as out of range. Leading zeros are accepted, so "007" is
    // 7.
    if (error != std::errc{} || end != text.data() + text.size() || parsed > limit) {
        return false;
    }
    value = parsed;
    return true;
}

}  // namespace

bool parse_version(std::string_view text, FirmwareVersion& version) {
    // The split is at the first '.': "1.2.3" fails because "2.3" is not all digits, and "1." fails
    // on the empty minor. "2.15" gives {2, 15}.
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos) {
        return false;
    }
    std::uint32_t major_number = 0;
    std::uint32_t minor_number = 0;
    if (!parse_decimal(text.substr(0, dot), 255, major_number) ||
        !parse_decimal(text.substr(dot + 1), 255, minor_number)) {
        return false;
    }
    // Both numbers are at most 255, so the casts are exact.
    version = {static_cast<std::uint8_t>(major_number), static_cast<std::uint8_t>(minor_number)};
    return true;
}

bool parse_size(std::string_view text, std::uint32_t limit, std::uint32_t& size) {
    return parse_decimal(text, limit, size);
}

ReadOutcome read_file_bytes(const std::string& path, std::uint32_t limit,
                            std::vector<std::uint8_t>& bytes, std::error_code& error) {
    // One byte more than the limit tells a file that is too long.
    bytes.assign(std::size_t{limit} + 1, 0);
    std::uint32_t length = 0;
    switch (read_regular_file(path.c_str(), bytes, length, error)) {
        case FileRead::read:
            // A length above limit means the extra byte was filled too, and the file is reported
            // as too long.
            bytes.resize(length);
            return length > limit ? ReadOutcome::longer_than_limit : ReadOutcome::read;
        case FileRead::not_regular:
            bytes.clear();
            return ReadOutcome::not_regular_file;
        case FileRead::cannot_open:
        // Both failures fall through to the end, which empties bytes.
        case FileRead::read_failed:
            break;
    }
    bytes.clear();
    return ReadOutcome::cannot_read;
}

ReadOutcome read_file_bytes(const std::string& path, std::uint32_t limit,
                            std::vector<std::uint8_t>& bytes) {
    // For callers that need only the outcome: the system's reason is dropped.
    std::error_code ignored;
    return read_file_bytes(path, limit, bytes, ignored);
}

}  // namespace kestrune::pack
