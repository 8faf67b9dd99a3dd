#pragma once

// The audio-hardware and object-runtime operations of the capture host, with
// the platform's own names, types and argument lists. The process-wide audio
// backend behind them is chosen on first use (see audio_backend.h).
//
// Release rules: whatever a Create or Copy function, an initialiser or a
// property read of a string hands out belongs to the caller, who gives it
// back with CFRelease.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t OSStatus;
typedef uint32_t UInt32;
typedef unsigned char Boolean;
typedef long CFIndex;

typedef uint32_t AudioObjectID;
typedef uint32_t AudioObjectPropertySelector;
typedef uint32_t AudioObjectPropertyScope;
typedef uint32_t AudioObjectPropertyElement;
typedef uint32_t AudioFormatID;
typedef uint32_t AudioFormatFlags;

typedef struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
} AudioObjectPropertyAddress;

typedef struct AudioStreamBasicDescription {
    double mSampleRate;
    AudioFormatID mFormatID;
    AudioFormatFlags mFormatFlags;
    UInt32 mBytesPerPacket;
    UInt32 mFramesPerPacket;
    UInt32 mBytesPerFrame;
    UInt32 mChannelsPerFrame;
    UInt32 mBitsPerChannel;
    UInt32 mReserved;
} AudioStreamBasicDescription;

typedef struct AudioBuffer {
    UInt32 mNumberChannels;
    UInt32 mDataByteSize;
    void* mData;
} AudioBuffer;

typedef struct AudioBufferList {
    UInt32 mNumberBuffers;
    AudioBuffer mBuffers[1];
} AudioBufferList;

typedef struct AudioTimeStamp {
    double mSampleTime;
    uint64_t mHostTime;
    double mRateScalar;
    uint64_t mWordClockTime;
    UInt32 mFlags;
    UInt32 mReserved;
} AudioTimeStamp;

typedef OSStatus (*AudioDeviceIOProc)(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                                      const AudioBufferList* inInputData,
                                      const AudioTimeStamp* inInputTime,
                                      AudioBufferList* outOutputData,
                                      const AudioTimeStamp* inOutputTime, void* inClientData);

// Names one registered I/O procedure of one device; NULL is none.
typedef struct AudioDeviceIOProcRecord* AudioDeviceIOProcID;

#define QUORVEL_FOUR_CC(a, b, c, d)                                                    \
    ((uint32_t)(((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | \
                (uint32_t)(d)))

enum {
    kAudioObjectUnknown = 0,
    kAudioObjectSystemObject = 1,
    kAudioObjectPropertyElementMain = 0,
};

enum {
    kAudioHardwarePropertyDevices = QUORVEL_FOUR_CC('d', 'e', 'v', '#'),
    kAudioHardwarePropertyDefaultOutputDevice = QUORVEL_FOUR_CC('d', 'O', 'u', 't'),
    kAudioHardwarePropertyDefaultInputDevice = QUORVEL_FOUR_CC('d', 'I', 'n', ' '),
    kAudioDevicePropertyStreams = QUORVEL_FOUR_CC('s', 't', 'm', '#'),
    kAudioDevicePropertyDeviceUID = QUORVEL_FOUR_CC('u', 'i', 'd', ' '),
    kAudioObjectPropertyName = QUORVEL_FOUR_CC('l', 'n', 'a', 'm'),
    kAudioDevicePropertyTransportType = QUORVEL_FOUR_CC('t', 'r', 'a', 'n'),
    kAudioTapPropertyFormat = QUORVEL_FOUR_CC('t', 'f', 'm', 't'),
    kAudioTapPropertyUID = QUORVEL_FOUR_CC('t', 'u', 'i', 'd'),
};

enum {
    kAudioObjectPropertyScopeGlobal = QUORVEL_FOUR_CC('g', 'l', 'o', 'b'),
    kAudioObjectPropertyScopeInput = QUORVEL_FOUR_CC('i', 'n', 'p', 't'),
    kAudioObjectPropertyScopeOutput = QUORVEL_FOUR_CC('o', 'u', 't', 'p'),
};

enum {
    kAudioFormatLinearPCM = QUORVEL_FOUR_CC('l', 'p', 'c', 'm'),
    kAudioFormatFlagIsFloat = 1u << 0,
    kAudioFormatFlagIsSignedInteger = 1u << 2,
    kAudioFormatFlagIsPacked = 1u << 3,
};

enum {
    kAudioTimeStampSampleTimeValid = 1u << 0,
    kAudioTimeStampHostTimeValid = 1u << 1,
};

// Transport types a device may report.
enum {
    kAudioDeviceTransportTypeBuiltIn = QUORVEL_FOUR_CC('b', 'l', 't', 'n'),
    kAudioDeviceTransportTypeUSB = QUORVEL_FOUR_CC('u', 's', 'b', ' '),
    kAudioDeviceTransportTypeHDMI = QUORVEL_FOUR_CC('h', 'd', 'm', 'i'),
    kAudioDeviceTransportTypeDisplayPort = QUORVEL_FOUR_CC('d', 'p', 'r', 't'),
    kAudioDeviceTransportTypeAirPlay = QUORVEL_FOUR_CC('a', 'i', 'r', 'p'),
    kAudioDeviceTransportTypeBluetooth = QUORVEL_FOUR_CC('b', 'l', 'u', 'e'),
    kAudioDeviceTransportTypeBluetoothLE = QUORVEL_FOUR_CC('b', 'l', 'e', 'a'),
};

// Statuses.
enum {
    kAudioHardwareNoError = 0,
    kAudio_ParamError = -50,
    kAudioHardwareNotRunningError = QUORVEL_FOUR_CC('s', 't', 'o', 'p'),
    kAudioHardwareUnspecifiedError = QUORVEL_FOUR_CC('w', 'h', 'a', 't'),
    kAudioHardwareUnknownPropertyError = QUORVEL_FOUR_CC('w', 'h', 'o', '?'),
    kAudioHardwareBadPropertySizeError = QUORVEL_FOUR_CC('!', 's', 'i', 'z'),
    kAudioHardwareIllegalOperationError = QUORVEL_FOUR_CC('n', 'o', 'p', 'e'),
    kAudioHardwareBadObjectError = QUORVEL_FOUR_CC('!', 'o', 'b', 'j'),
    kAudioHardwareBadDeviceError = QUORVEL_FOUR_CC('!', 'd', 'e', 'v'),
    kAudioHardwareUnsupportedOperationError = QUORVEL_FOUR_CC('u', 'n', 'o', 'p'),
};

// ---- Object runtime: strings, arrays, dictionaries, booleans, data ----

// Every object of the runtime; the typed references below are views of it.
typedef struct PlatformObject PlatformObject;
typedef const PlatformObject* CFTypeRef;
typedef const PlatformObject* CFStringRef;
typedef const PlatformObject* CFArrayRef;
typedef PlatformObject* CFMutableArrayRef;
typedef const PlatformObject* CFDictionaryRef;
typedef PlatformObject* CFMutableDictionaryRef;
typedef const PlatformObject* CFBooleanRef;
typedef const PlatformObject* CFDataRef;
typedef const void* CFAllocatorRef;
typedef uint32_t CFStringEncoding;

#define kCFAllocatorDefault ((CFAllocatorRef)0)
enum { kCFStringEncodingUTF8 = 0x08000100 };

extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;

CFTypeRef CFRetain(CFTypeRef object);
// NULL is not allowed, as on the original.
void CFRelease(CFTypeRef object);

// NULL when the bytes are not valid UTF-8 or the encoding is not UTF-8.
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text,
                                      CFStringEncoding encoding);
// Length in UTF-16 code units.
CFIndex CFStringGetLength(CFStringRef text);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
// Copies the text with a terminating NUL; false when it does not fit.
Boolean CFStringGetCString(CFStringRef text, char* buffer, CFIndex buffer_size,
                           CFStringEncoding encoding);

// Arrays and dictionaries retain what they hold. The callback arguments are
// accepted for shape and ignored (every value is a runtime object). NULL
// when the object cannot be made.
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                       const void* callbacks);
void CFArrayAppendValue(CFMutableArrayRef array, const void* value);
CFIndex CFArrayGetCount(CFArrayRef array);
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const void* key_callbacks,
                                                 const void* value_callbacks);
// Keys are strings; setting an existing key replaces its value in place.
void CFDictionarySetValue(CFMutableDictionaryRef dictionary, const void* key, const void* value);
CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary);
// The value (not retained), or NULL.
const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key);

CFIndex CFDataGetLength(CFDataRef data);
const uint8_t* CFDataGetBytePtr(CFDataRef data);

// Serialises an array or dictionary of strings, booleans, arrays and
// dictionaries as compact UTF-8 JSON, members in the order they were set.
// NULL when the object cannot be serialised. No options are defined.
CFDataRef NSJSONSerializationCreateDataWithJSONObject(CFTypeRef object, UInt32 options);

// ---- The tap-description class ----

typedef const struct PlatformClass* Class;
typedef PlatformObject CATapDescription;

// The class of that name, or NULL when the runtime has none.
Class objc_getClass(const char* name);
// A new, uninitialised instance; the initialisers below consume it.
CATapDescription* CATapDescriptionAlloc(Class cls);
// A tap of one output device's stream; NULL (and the instance released) when
// the description cannot be initialised.
CATapDescription* CATapDescriptionInitExcludingProcessesAndDeviceUID(CATapDescription* self,
                                                                     CFArrayRef processes,
                                                                     CFStringRef device_uid,
                                                                     CFIndex stream);
// A mono tap of the whole system output.
CATapDescription* CATapDescriptionInitMonoGlobalTapButExcludeProcesses(CATapDescription* self,
                                                                       CFArrayRef processes);
void CATapDescriptionSetPrivate(CATapDescription* self, Boolean value);
void CATapDescriptionSetExclusive(CATapDescription* self, Boolean value);
void CATapDescriptionSetName(CATapDescription* self, CFStringRef name);

// ---- Audio hardware ----

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID,
                                        const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData,
                                        UInt32* outDataSize);
// String properties hand out a retained CFStringRef.
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID,
                                    const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData,
                                    UInt32* ioDataSize, void* outData);

OSStatus AudioHardwareCreateProcessTap(CATapDescription* inDescription, AudioObjectID* outTapID);
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID inTapID);

OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription,
                                            AudioObjectID* outDeviceID);
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID);

// The procedure is called once per cycle on a thread of its own while the
// device runs it.
OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc,
                                   void* inClientData, AudioDeviceIOProcID* outIOProcID);
OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
// Returns after the procedure's last call has returned (unless called from
// the procedure itself, which ends the cycles after it returns).
OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
// Stops the procedure if it runs; no call of it follows the return.
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID);

#ifdef __cplusplus
}
#endif
