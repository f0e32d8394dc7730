// Erasing the main firmware's flash and sending the image block by block.
#pragma once

#include <array>
#include <cstdint>

#include "image/update_image.hpp"
#include "protocol/exchange.hpp"

namespace kestrune {

inline constexpr std::array<std::uint8_t, 8> ERASE_COMMAND{0x7E, 0x04, 0xB9, 0xD2,
                                                           0x66, 0xC1, 0x3F, 0x80};
inline constexpr std::uint8_t ERASE_ACCEPTED = 0x0F;
inline constexpr std::uint8_t ERASE_FINISHED = 0xF0;
inline constexpr std::uint32_t ERASE_TIMEOUT_MS = 5000;
inline constexpr std::uint8_t VERDICT_ECHO_GOOD = 0x01;
inline constexpr std::uint8_t VERDICT_ECHO_BAD = 0xFF;
inline constexpr std::uint8_t BLOCK_ACCEPTED = 0x80;
inline constexpr std::uint32_t FAILURE_LIMIT = 20;

// The last block runs on past the file into the zeros the image keeps after it.
static_assert(IMAGE_PADDING == BLOCK_SIZE, "the image's padding must hold one block");

struct TransferState {
    std::uint32_t offset = 0;
    std::uint32_t failures = 0;  // refusals over the whole run, never reset
    std::uint32_t progress_offset = 0;
    std::uint32_t sent_blocks = 0;      // blocks begun in this transfer, resent ones included
    std::uint32_t accepted_blocks = 0;  // blocks the device accepted in this transfer
    std::array<std::uint8_t, BLOCK_SIZE> echo{};
};

// Whoever runs the transfer watches it through this: told of every block as it
// ends, and asked after each whether to stop. The updater shows the progress
// row and tests for a key; another front end may do otherwise. The transfer
// itself never reaches the user.
class TransferWatcher {
  public:
    virtual ~TransferWatcher() = default;

    // After every block, accepted or refused, that does not end the transfer
    // as failed: the offset of the last block taken (0 while none is) and the
    // image's length, which is larger.
    virtual void block_done(std::uint32_t progress_offset, std::uint32_t image_length) = 0;

    // Asked right after block_done; true ends the transfer as aborted.
    virtual bool stop_requested() = 0;
};

enum class EraseOutcome { erased, failed };
enum class TransferOutcome { completed, aborted, failed };

// `answer` is the one answer byte shared by the erase and the block answers.
EraseOutcome erase_flash(ExchangeState& exchange, std::uint8_t& answer);

TransferOutcome transfer_image(ExchangeState& exchange, const UpdateImage& image,
                               TransferState& state, std::uint8_t& answer,
                               TransferWatcher& watcher);

}  // namespace kestrune
