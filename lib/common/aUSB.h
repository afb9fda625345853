// USB transport to modules: a user-space back end over libusb and a kernel-driver back
// end over the device node "/dev/moravenix.%08X", plus the shared libusb context.
#pragma once
#include <libusb-1.0/libusb.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "aError.h"

constexpr uint16_t kMoravenixVendorID = 0x24FF;

// A USB device is a module when its vendor is 0x24FF and bit 15 of its product is clear.
bool mvusb_is_module(uint16_t vendorID, uint16_t productID);
// The module's model number: the low byte of its product ID.
uint8_t mvusb_module_model(uint16_t productID);

// The shared libusb context, created on first use; null when libusb cannot start.
libusb_context* Moravenix_libusb_context();
aErr Moravenix_libusb_init();
// Ends the shared context; the next use creates a fresh one.
void Moravenix_libusb_exit();

enum mvusbState : uint8_t {
    kMvusbCreated = 1,
    kMvusbClosed = 2,
    kMvusbOpening = 3,
    kMvusbOpen = 4,
    kMvusbFailed = 5,
};

typedef struct mvusb mvusb;

bool mvusb_is_kernel_driver_installed(uint32_t serialNumber);
// A new transport in state 1 (user-space when userSpace is 1), or null.
mvusb* mvusb_create_usb(int userSpace);
aErr mvusb_destroy(mvusb** transport);

aErr mvusb_open_moravenix_device(mvusb* transport, const char* serialText);
aErr mvusb_open_moravenix_USBlib_device(mvusb* transport, const char* serialText);
aErr mvusb_open_moravenix_kernel_device(mvusb* transport, const char* serialText);

aErr mvusb_write_to_device(mvusb* transport, const uint8_t* data, size_t count);
aErr mvusb_write_to_USBlib_device(mvusb* transport, const uint8_t* data, size_t count);
aErr mvusb_write_to_kernel_device(mvusb* transport, const uint8_t* data, size_t count);

aErr mvusb_get_from_device(mvusb* transport, uint8_t* byte);
aErr mvusb_get_from_USBlib_device(mvusb* transport, uint8_t* byte);
aErr mvusb_get_from_kernel_device(mvusb* transport, uint8_t* byte);

aErr mvusb_close_moravenix_device(mvusb* transport);
aErr mvusb_close_moravenix_USBlib_device(mvusb* transport);
aErr mvusb_close_moravenix_kernel_device(mvusb* transport);

// The transport's state (0 when there is none).
uint8_t mvusb_get_state(const mvusb* transport);

// The libusb calls the transport makes.
struct mvusbLibusb {
    int (*init)(libusb_context** context);
    void (*exit)(libusb_context* context);
    ssize_t (*get_device_list)(libusb_context* context, libusb_device*** list);
    void (*free_device_list)(libusb_device** list, int unrefDevices);
    int (*get_device_descriptor)(libusb_device* device, libusb_device_descriptor* descriptor);
    int (*open)(libusb_device* device, libusb_device_handle** handle);
    void (*close)(libusb_device_handle* handle);
    int (*get_string_descriptor_ascii)(libusb_device_handle* handle, uint8_t index, unsigned char* data, int length);
    int (*get_config_descriptor)(libusb_device* device, uint8_t index, libusb_config_descriptor** config);
    void (*free_config_descriptor)(libusb_config_descriptor* config);
    int (*get_max_packet_size)(libusb_device* device, unsigned char endpoint);
    int (*claim_interface)(libusb_device_handle* handle, int interfaceNumber);
    int (*release_interface)(libusb_device_handle* handle, int interfaceNumber);
    int (*bulk_transfer)(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data, int length,
                         int* transferred, unsigned int timeout);
    int (*clear_halt)(libusb_device_handle* handle, unsigned char endpoint);
};
// The libusb calls in use (USB discovery enumerates through the same ones), and the prefix
// of the kernel driver's device nodes ("/dev/moravenix."). Process-wide; tests replace them
// for a scope (ScopedSetting) to run the transport without hardware.
extern const mvusbLibusb* mvusbCalls;
extern const char* mvusbNodePrefix;
