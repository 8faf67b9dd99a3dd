/*
 * Makes random version 4 UUIDs from the kernel's generator, writes them in lowercase hyphenated
 * form and checks text for that form. format_uuid_v4 forces the version and variant bits, and
 * is_uuid_v4_text looks for them at characters 14 and 19.
 */
#include "quorvel/common/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace quorvel::common {

std::string format_uuid_v4(std::array<uint8_t, 16> bytes) {
    // Byte 6 keeps its low four bits and byte 8 its low six, so FF becomes 4F and BF.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(HEX[bytes[i] >> 4]);
        out.push_back(HEX[bytes[i] & 0x0F]);
    }
    return out;
}

std::string new_uuid_v4() {
    std::array<uint8_t, 16> bytes{};
    size_t filled = 0;
    // getrandom may be interrupted by a signal or return fewer bytes than asked, so each round
    // goes on after what is already filled.
    while (filled < bytes.size()) {
        const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Identifiers that are not random would silently collide; there is
            // no sound way on without the kernel's source.
            std::fputs("Error: the kernel random source is unavailable\n", stderr);
            std::abort();
        }
        filled += static_cast<size_t>(got);
    }
    return format_uuid_v4(bytes);
}

bool is_uuid_v4_text(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    // The variant bits 10 and two free bits leave 8, 9, a or b.
    return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

}  // namespace quorvel::common
