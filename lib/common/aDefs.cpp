#include "aDefs.h"

namespace {
struct ModelRow {
    uint32_t model;
    const char* name;
};

// Models 6-12 were never assigned.
const ModelRow kModels[] = {
    {4, "MVX-USBStem"},
    {5, "MVX-EtherStem"},
    {13, "MVX-MTM-IOSerial"},
    {14, "MVX-MTM-PM1"},
    {15, "MVX-MTM-EtherStem"},
    {16, "MVX-MTM-USBStem"},
    {17, "MVX-USBHub2x4"},
    {18, "MVX-MTM-Relay"},
    {19, "MVX-USBHub3p"},
    {20, "MVX-MTM-DAQ1"},
    {21, "MVX-USBCSwitch"},
    {22, "MVX-MTM-DAQ2"},
    {23, "MVX-MTM-Load1"},
    {24, "MVX-USBHub3c"},
    {25, "MVX-USBExt3c"},
    {26, "MVX-PD-Logger"},
    {27, "MVX-USBHub3c-HS"},
};
}  // namespace

const char* aDefs_GetModelName(uint32_t model) {
    for (const ModelRow& row : kModels)
        if (row.model == model) return row.name;
    return "Unknown";
}
