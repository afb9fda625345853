/*
 * Creates the personality for a new link from the name that the module's current firmware gives.
 * The first entry of kPersonalities with exactly that name builds it, and a name with no entry
 * throws std::logic_error.
 */
#include "personality.h"

#include <stdexcept>
#include <string>

#include "bootrom.h"
#include "deviceprotocol.h"
#include "module.h"

namespace mvsim {
namespace {

// Every personality, by the name a firmware state gives it.
struct PersonalityKind {
    const char* name;
    std::unique_ptr<Personality> (*make)(Link&, Module&, PortContext&);
};

const PersonalityKind kPersonalities[] = {
    {"device",
     [](Link& l, Module& m, PortContext& c) -> std::unique_ptr<Personality> {
         return std::make_unique<DeviceProtocol>(l, m, c);
     }},
    {"boot-rom", makeBootRomPersonality},
};

}  // namespace

std::unique_ptr<Personality> makePersonality(Link& link, Module& module, PortContext& context) {
    const std::string& name = module.firmware().personality;
    for (const auto& k : kPersonalities)
        if (name == k.name) return k.make(link, module, context);
    throw std::logic_error("no personality named " + name);
}

}  // namespace mvsim
