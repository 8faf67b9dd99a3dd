#include "lib/echo/speaker_echo_removal.h"

namespace quorvel::host {

std::string echo_free_track_path(const std::string& microphone_track_path) {
    return microphone_track_path + ".echo-free.wav";
}

bool remove_speaker_echo(const ActiveSession&, const StderrLineWriter&) { return false; }

}  // namespace quorvel::host
