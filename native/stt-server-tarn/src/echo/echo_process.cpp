#include "echo/echo_process.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "onnx/onnx_telemetry.h"

namespace quorvel::stt {

namespace {

// About what a run touches at any length of recording: the runtime's
// environment and sessions (~7 MB), the delay estimate's transform plans and
// buffers (~5 MB, freed before the models load) and the blocks of the two
// signals being read, cleaned and written (~3 MB).
constexpr size_t HEAP_RESERVE_BYTES = size_t{16} << 20;
// The largest threshold the C library accepts on 64-bit systems.
constexpr int MMAP_THRESHOLD_BYTES = 32 << 20;
constexpr int TRIM_THRESHOLD_BYTES = 1 << 30;

// Every heap page the run touches costs a page fault the first time, which
// on virtual machines can be 10 us or more: some 4,000 faults for an
// 11-second recording. By default the C library also gives each block of
// 128 KiB or more its own mapping and hands freed memory back, so the same
// faults are paid again. Here large blocks come from the heap, freed memory
// stays there, and the first HEAP_RESERVE_BYTES are populated by one madvise
// call, which costs a small part of faulting the same pages in one by one.
void reserve_heap() {
    mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD_BYTES);
    mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD_BYTES);
    void* block = std::malloc(HEAP_RESERVE_BYTES);
    if (block == nullptr) return;
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<uintptr_t>(block) + HEAP_RESERVE_BYTES) & ~(page - 1);
    // Kernels without MADV_POPULATE_WRITE refuse it; the pages then fault in
    // as usual.
    (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
    // The freed block joins the heap's top and stays there for later blocks.
    std::free(block);
}

}  // namespace

void prepare_echo_process() {
    reserve_heap();
    // With telemetry on, making the runtime's environment and exiting cost
    // tens of milliseconds a run.
    turn_off_onnx_telemetry();
}

}  // namespace quorvel::stt
