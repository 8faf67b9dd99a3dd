#pragma once

#include "quorvel/platform/coreaudio.h"

namespace quorvel::host {

// The statuses the tap functions produce themselves.
// 'unop': no tap-description class, or the description cannot be initialised.
inline constexpr OSStatus TAP_STATUS_UNSUPPORTED = kAudioHardwareUnsupportedOperationError;
// '!obj': the tap's UID reads as empty.
inline constexpr OSStatus TAP_STATUS_BAD_OBJECT = kAudioHardwareBadObjectError;
// 'what': an object of the aggregate-device description cannot be made.
inline constexpr OSStatus TAP_STATUS_UNSPECIFIED = kAudioHardwareUnspecifiedError;

static_assert(TAP_STATUS_UNSUPPORTED == 1970171760);
static_assert(TAP_STATUS_BAD_OBJECT == 560947818);
static_assert(TAP_STATUS_UNSPECIFIED == 2003329396);

}  // namespace quorvel::host
