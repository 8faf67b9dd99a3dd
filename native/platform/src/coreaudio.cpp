// The audio-hardware calls of coreaudio.h, each handed to the process-wide
// backend after its pointers are checked.

#include "quorvel/platform/coreaudio.h"

#include "platform_object.h"
#include "quorvel/platform/audio_backend.h"

using quorvel::platform::system_backend;

extern "C" {

// The two qualifier arguments are unnamed and dropped, so a qualifier has no effect on the answer.
// The backend writes the size through the reference.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID,
                                        const AudioObjectPropertyAddress* inAddress, UInt32,
                                        const void*, UInt32* outDataSize) {
    if (inAddress == nullptr || outDataSize == nullptr) return kAudio_ParamError;
    return system_backend()->get_property_data_size(inObjectID, *inAddress, *outDataSize);
}

// `ioDataSize` works both ways: on entry it holds the room in `outData`, and the backend gets it
// by reference to put the size of the value there. With room for 10 bytes and three ids to give,
// put_id_list() copies two 4-byte ids and sets it to 8.
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID,
                                    const AudioObjectPropertyAddress* inAddress, UInt32,
                                    const void*, UInt32* ioDataSize, void* outData) {
    if (inAddress == nullptr || ioDataSize == nullptr || outData == nullptr) {
        return kAudio_ParamError;
    }
    return system_backend()->get_property_data(inObjectID, *inAddress, *ioDataSize, outData);
}

OSStatus AudioHardwareCreateProcessTap(CATapDescription* inDescription, AudioObjectID* outTapID) {
    // The null tests come first because the third one reads through the pointer. The kind has to
    // be tested because strings, arrays and tap descriptions share one struct, so the pointer's
    // type alone does not prove that `tap` was filled in.
    if (inDescription == nullptr || outTapID == nullptr ||
        inDescription->kind != PlatformObject::Kind::TapDescription) {
        return kAudio_ParamError;
    }
    // The backend sees the plain settings inside the object, not the object, and no reference is
    // taken here.
    return system_backend()->create_process_tap(inDescription->tap, *outTapID);
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID inTapID) {
    return system_backend()->destroy_process_tap(inTapID);
}

OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription,
                                            AudioObjectID* outDeviceID) {
    if (inDescription == nullptr || outDeviceID == nullptr) return kAudio_ParamError;
    return system_backend()->create_aggregate_device(inDescription, *outDeviceID);
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID) {
    return system_backend()->destroy_aggregate_device(inDeviceID);
}

OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc,
                                   void* inClientData, AudioDeviceIOProcID* outIOProcID) {
    // `inClientData` may be null: it is passed on untouched, for the procedure to receive as its
    // last argument.
    if (inProc == nullptr || outIOProcID == nullptr) return kAudio_ParamError;
    return system_backend()->create_io_proc_id(inDevice, inProc, inClientData, *outIOProcID);
}

// Both arguments are plain handles with nothing to check here; one that matches no device or
// procedure is for the backend to answer through the status.
OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
    return system_backend()->device_start(inDevice, inProcID);
}

OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
    return system_backend()->device_stop(inDevice, inProcID);
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID) {
    return system_backend()->destroy_io_proc_id(inDevice, inIOProcID);
}

}  // extern "C"
