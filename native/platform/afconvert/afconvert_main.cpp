// afconvert: the two conversions the capture host runs, and nothing else.
//   afconvert -f MPG3 -d .mp3 IN.wav OUT.mp3
//   afconvert -f WAVE -d LEI16@48000 -c 1 IN.mp3 OUT.wav
#include <cstdio>
#include <string>
#include <vector>

#include "conversions.h"

namespace {

constexpr const char* USAGE =
    "usage: afconvert -f MPG3 -d .mp3 INPUT.wav OUTPUT.mp3\n"
    "       afconvert -f WAVE -d LEI16@48000 -c 1 INPUT.mp3 OUTPUT.wav\n";
constexpr uint32_t DECODE_RATE = 48000;
constexpr int EXIT_USAGE = 2;

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    using Args = std::vector<std::string>;
    quorvel::common::Status status;
    if (args.size() == 6 &&
        Args(args.begin(), args.begin() + 4) == Args{"-f", "MPG3", "-d", ".mp3"}) {
        status = quorvel::platform::encode_wav_to_mp3(args[4], args[5]);
    } else if (args.size() == 8 && Args(args.begin(), args.begin() + 6) ==
                                       Args{"-f", "WAVE", "-d", "LEI16@48000", "-c", "1"}) {
        status = quorvel::platform::decode_mp3_to_wav(args[6], args[7], DECODE_RATE);
    } else {
        std::fputs(USAGE, stderr);
        return EXIT_USAGE;
    }
    if (!status.ok()) {
        std::fprintf(stderr, "afconvert: %s\n", status.error().chain_text().c_str());
        return 1;
    }
    return 0;
}
