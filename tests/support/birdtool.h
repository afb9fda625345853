// Packs BIRD files for tests and benchmarks with the authoring tool (tools/birdtool.py) from
// a manifest (its format at the top of the tool). MV_PYTHON names the Python interpreter.
#pragma once
#include <string>

#include "program.h"

// Writes the BIRD file `out`; status 0 when the tool made it.
inline ProgramRun RunBirdtoolPack(const std::string& out, const std::string& manifest) {
    ProgramOptions options;
    options.input = manifest;
    return RunProgram({MV_PYTHON, MV_SOURCE_DIR "/tools/birdtool.py", "pack", "-", "-o", out}, options);
}
