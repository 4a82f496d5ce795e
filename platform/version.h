// The engine's version: the project's release, the same for every program it builds.
#pragma once

namespace platform {

// "0.1.0"
const char* EngineVersion();

}  // namespace platform
