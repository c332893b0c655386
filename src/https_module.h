// The one symbol that the HTTPS client module exports, named here for the module and the loader
// alike: the program reaches src/https.cpp only through it, once the module is loaded.
#pragma once

#include <string>

#include "https.h"
#include "version.h"

extern "C" {

// Does what rulechat::https::post does, leaving what came of it in `outcome`.
[[gnu::visibility("default")]] void rulechat_https_post(const rulechat::https::Request& request,
                                                        rulechat::https::Outcome& outcome);
}

namespace rulechat::https {

// The entry point's name and its type.
inline constexpr char kModuleEntry[] = "rulechat_https_post";
// The entry point's symbol version, as https_module.map.in gives it: the build's version.
inline std::string moduleEntryVersion() { return std::string("RULECHAT_") + kVersion; }
using ModuleEntry = decltype(&rulechat_https_post);

}  // namespace rulechat::https
