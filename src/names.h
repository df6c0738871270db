// The names the module and its class are known by, spelled once for every file.
#pragma once

// Literals, so that the fixed strings built from them are joined at compile time.
#define PM_MODULE_NAME "portrait_main"
#define PM_CLASS_NAME "VantelPortraitMain"

namespace pm {

inline constexpr const char* module_name = PM_MODULE_NAME;
inline constexpr const char* class_name = PM_CLASS_NAME;

}  // namespace pm
