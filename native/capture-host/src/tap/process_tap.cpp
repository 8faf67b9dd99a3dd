/*
 * Creates system-audio taps, reads their stream format and destroys them. Creation builds a
 * description object, picks a device tap or a mono global tap by whether a device UID string could
 * be made, and passes it to Core Audio, whose status goes back unchanged. The tap id is all that
 * links the three calls, so the format has to be read before the tap is destroyed.
 */
#include "tap/platform_ref.h"
#include "tap/tap_functions.h"
#include "tap/tap_statuses.h"

using quorvel::host::PlatformRef;

extern "C" {

OSStatus quorvel_create_process_tap_for_device(const char* device_uid, AudioObjectID* out_tap_id) {
    Class tap_class = objc_getClass("CATapDescription");
    if (tap_class == nullptr) return quorvel::host::TAP_STATUS_UNSUPPORTED;

    // No process is left out.
    PlatformRef processes(CFArrayCreateMutable(kCFAllocatorDefault, 0, nullptr));
    PlatformRef uid;
    if (device_uid != nullptr && device_uid[0] != '\0') {
        uid = PlatformRef(
            CFStringCreateWithCString(kCFAllocatorDefault, device_uid, kCFStringEncodingUTF8));
    }
    CATapDescription* description = CATapDescriptionAlloc(tap_class);
    if (description != nullptr) {
        // The initialiser's result replaces the allocated pointer and can be null, so the owner is
        // set up only after the check below.
        description = uid ? CATapDescriptionInitExcludingProcessesAndDeviceUID(
                                description, processes.get(), uid.get(), 0)
                          : CATapDescriptionInitMonoGlobalTapButExcludeProcesses(description,
                                                                                 processes.get());
    }
    if (description == nullptr) return quorvel::host::TAP_STATUS_UNSUPPORTED;
    // From here the description is released on return, once the create call has finished with it.
    PlatformRef owned_description(description);

    CATapDescriptionSetPrivate(description, true);
    // The process list names the processes to leave out.
    CATapDescriptionSetExclusive(description, true);
    PlatformRef name(CFStringCreateWithCString(kCFAllocatorDefault, "Quorvel System Audio Tap",
                                               kCFStringEncodingUTF8));
    CATapDescriptionSetName(description, name.get());
    return AudioHardwareCreateProcessTap(description, out_tap_id);
}

OSStatus quorvel_destroy_process_tap(AudioObjectID tap_id) {
    if (tap_id == kAudioObjectUnknown) return 0;
    return AudioHardwareDestroyProcessTap(tap_id);
}

OSStatus quorvel_read_tap_format(AudioObjectID tap_id, AudioStreamBasicDescription* out_format) {
    const AudioObjectPropertyAddress address{
        kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    // Tells the call how much room out_format has; the call may write the size back, so this
    // cannot be const.
    UInt32 size = sizeof(AudioStreamBasicDescription);
    return AudioObjectGetPropertyData(tap_id, &address, 0, nullptr, &size, out_format);
}

}  // extern "C"
