/*
 * Builds a module's first firmware from its configuration.
 */
#include "firmware.h"

#include <cstdio>

#include "config.h"

namespace mvsim {

Firmware startingFirmware(const ModuleConfig& c) {
    Firmware f;
    f.version = c.version;
    f.build = c.build;
    f.model = c.model;
    f.features = c.features;
    f.serial = c.serial;
    char serial[12];
    // Serial 0x4D560001 gives "4D560001", used only when usbSerial is unset.
    std::snprintf(serial, sizeof serial, "%08X", c.serial);
    f.usb.vendorId = 0x24FF;
    f.usb.productId = c.model;
    f.usb.serial = c.usbSerial.value_or(serial);
    f.usb.manufacturer = "Moravenix";
    f.usb.product = c.name.empty() ? "Moravenix module" : c.name;
    return f;
}

}  // namespace mvsim
