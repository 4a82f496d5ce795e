#include "platform/version.h"

namespace platform {

const char* EngineVersion() {
  return ZEPHYR_ENGINE_VERSION;
}

}  // namespace platform
