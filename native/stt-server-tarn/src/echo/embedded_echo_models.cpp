/*
 * Assembles two model files into read-only data and hands each out as a byte span. The asm block
 * sets labels around each file's bytes, the extern declarations make those labels visible to C++,
 * and the two functions pair them up, so no file is opened at run time.
 */
#include "echo/echo_model.h"

// The committed model files are assembled into read-only data of this
// object; CMake passes their absolute paths (QUORVEL_ECHO_MASK_MODEL_PATH,
// QUORVEL_ECHO_TIME_MODEL_PATH) and rebuilds this file when they change.
#if !defined(QUORVEL_ECHO_MASK_MODEL_PATH) || !defined(QUORVEL_ECHO_TIME_MODEL_PATH)
#error "the echo model paths must be defined by the build"
#endif

// Both arguments must be string literals, since they are pasted into the assembler text. The end
// label follows the last byte with no padding, so end minus begin is the exact file size.
#define QUORVEL_ECHO_EMBED(name, path) \
    "    .globl " name                 \
    "_begin\n"                         \
    "    .hidden " name                \
    "_begin\n"                         \
    "    .globl " name                 \
    "_end\n"                           \
    "    .hidden " name                \
    "_end\n"                           \
    "    .balign 16\n" name            \
    "_begin:\n"                        \
    "    .incbin \"" path "\"\n" name "_end:\n"

asm(".pushsection .rodata.quorvel_echo_models, \"a\", @progbits\n" QUORVEL_ECHO_EMBED(
    "quorvel_echo_mask_model", QUORVEL_ECHO_MASK_MODEL_PATH)
        QUORVEL_ECHO_EMBED("quorvel_echo_time_model",
                           QUORVEL_ECHO_TIME_MODEL_PATH) ".popsection\n");

extern "C" {
// Unmangled array names match the labels, and the array's address is the data itself.
extern const uint8_t quorvel_echo_mask_model_begin[];
extern const uint8_t quorvel_echo_mask_model_end[];
extern const uint8_t quorvel_echo_time_model_begin[];
extern const uint8_t quorvel_echo_time_model_end[];
}

namespace quorvel::stt {

std::span<const uint8_t> embedded_echo_mask_model() {
    return {quorvel_echo_mask_model_begin, quorvel_echo_mask_model_end};
}

std::span<const uint8_t> embedded_echo_time_model() {
    return {quorvel_echo_time_model_begin, quorvel_echo_time_model_end};
}

}  // namespace quorvel::stt
