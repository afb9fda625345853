#include "aDefs.h"

namespace {
struct ModelRow {
    uint32_t model;
    const char* name;
};

// Models 6-12 were never assigned. Names fit the 12-character model column of the device table.
const ModelRow kModels[] = {
    {4, "USBStem"},      {5, "EtherStem"},    {13, "MTM-IOSerial"}, {14, "MTM-PM1"},  {15, "MTM-EthStem"},
    {16, "MTM-USBStem"}, {17, "USBHub2x4"},   {18, "MTM-Relay"},    {19, "USBHub3p"}, {20, "MTM-DAQ1"},
    {21, "USBCSwitch"},  {22, "MTM-DAQ2"},    {23, "MTM-Load1"},    {24, "USBHub3c"}, {25, "USBExt3c"},
    {26, "PD-Logger"},   {27, "USBHub3c-HS"},
};
}  // namespace

const char* aDefs_GetModelName(uint32_t model) {
    for (const ModelRow& row : kModels)
        if (row.model == model) return row.name;
    return "Unknown";
}
