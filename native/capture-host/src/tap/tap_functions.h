#pragma once

// The process-tap, aggregate-device and output-device functions, exported
// with C linkage from the program that links them. They keep no state: every
// object they create belongs to the caller, who destroys it with the
// matching function.

#include "quorvel/platform/coreaudio.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QUORVEL_TAP_EXPORT __attribute__((visibility("default")))

// A tap of the output device with that UID, or with a null or empty UID (or
// one that is not UTF-8) a mono tap of the whole system output. On 0 the
// out id holds the new tap.
QUORVEL_TAP_EXPORT OSStatus quorvel_create_process_tap_for_device(const char* device_uid,
                                                                  AudioObjectID* out_tap_id);
// 0 without any call for id 0.
QUORVEL_TAP_EXPORT OSStatus quorvel_destroy_process_tap(AudioObjectID tap_id);
QUORVEL_TAP_EXPORT OSStatus quorvel_read_tap_format(AudioObjectID tap_id,
                                                    AudioStreamBasicDescription* out_format);
// A private aggregate device whose input is the tap.
QUORVEL_TAP_EXPORT OSStatus quorvel_create_aggregate_device(AudioObjectID tap_id,
                                                            AudioObjectID* out_device_id);
// 0 without any call for id 0.
QUORVEL_TAP_EXPORT OSStatus quorvel_destroy_aggregate_device(AudioObjectID device_id);
// A JSON array of the output devices, "[]" on every failure; the caller
// frees it with quorvel_free_c_string. NULL only when even "[]" cannot be
// allocated.
QUORVEL_TAP_EXPORT char* quorvel_copy_output_devices_json(void);
// NULL is ignored.
QUORVEL_TAP_EXPORT void quorvel_free_c_string(char* text);

#ifdef __cplusplus
}
#endif
